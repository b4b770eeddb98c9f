// The server's JSON API as the console uses it: the session cookie goes with every call, and
// every call that changes something carries the session's CSRF token.

import {hasText, t} from './i18n.js';

let csrfToken = null;
let unauthorizedHandler = () => {};
// When the server last heard from this console: each call keeps the session from idling out.
let lastCall = Date.now();

export function lastCallAt() {
  return lastCall;
}

export function setCsrf(token) {
  csrfToken = token || null;
}

// Called on any 401 except the login attempt itself: the session is gone (expired, logged out
// elsewhere, or ended by a change to the account).
export function onUnauthorized(handler) {
  unauthorizedHandler = handler;
}

export class ApiError extends Error {
  constructor(status, message, retryAfter = null, code = null) {
    super(message);
    this.status = status;
    this.retryAfter = retryAfter;
    this.code = code;
  }
}

// The server's English text, or the console's own words for it when the answer has a code the
// console knows ("apiError.<code>", filled from the answer's "params").
function answerText(data, status) {
  if (data && typeof data.code === 'string' && hasText(`apiError.${data.code}`)) {
    const params = data.params && typeof data.params === 'object' ? data.params : {};
    return t(`apiError.${data.code}`, params);
  }
  if (data && typeof data.error === 'string' && data.error) return data.error;
  return t('error.status', {status});
}

const SAFE_METHODS = new Set(['GET', 'HEAD']);

// Resolves to the parsed JSON answer (null for an empty one); rejects with an ApiError whose
// message is the answer's text in the console's language when its code is known, else the
// server's "error" text.
export async function api(method, path, body, {loginAttempt = false} = {}) {
  const headers = {Accept: 'application/json'};
  const init = {method, headers, credentials: 'same-origin', cache: 'no-store'};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (!SAFE_METHODS.has(method) && csrfToken) headers['X-CSRF-Token'] = csrfToken;

  let response;
  try {
    response = await fetch(path, init);
    lastCall = Date.now();
  } catch {
    throw new ApiError(0, t('error.network'));
  }

  let data = null;
  const type = response.headers.get('Content-Type') || '';
  if (type.includes('json')) {
    try {
      data = await response.json();
    } catch {
      data = null;
    }
  }

  if (response.ok) return data;
  if (response.status === 401 && !loginAttempt) unauthorizedHandler();
  const retry = Number.parseInt(response.headers.get('Retry-After') || '', 10);
  const code = data && typeof data.code === 'string' ? data.code : null;
  throw new ApiError(response.status, answerText(data, response.status),
                     Number.isFinite(retry) ? retry : null, code);
}

export const get = (path) => api('GET', path);
export const post = (path, body) => api('POST', path, body);
export const put = (path, body) => api('PUT', path, body);
export const patch = (path, body) => api('PATCH', path, body);
export const del = (path) => api('DELETE', path);

// Path segment for a name typed by a person (group and account names may hold anything but "/").
export const seg = (name) => encodeURIComponent(name);

// Builds a query string from the entries that have a value.
export function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}
