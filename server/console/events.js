// One stream of server-sent events for the whole console, shared by the header and the views.
//   'alerts'        {ids: [...]}            these alerts changed: refetch them
//   'workstations'  {online: N, known: M}   the online count changed
//   'link'          true | false            the stream is up or down
//   'resync'        (nothing)               the stream came back, or the server lost track of
//                                           what changed: events may have been missed

const listeners = new Map();
let source = null;
let missedEvents = false;
let retryTimer = null;
let linkUp = false;
let lastWorkstations = null;
// The figure stays fresh from its arrival on a live stream until the stream drops; the stream
// sends the figure first each time it opens, so the next one is fresh again.
let figureFresh = false;
let sessionCheck = async () => {};

const RETRY_MS = 5000;

function emit(type, data) {
  for (const listener of [...(listeners.get(type) || [])]) {
    try {
      listener(data);
    } catch (error) {
      console.error(error);
    }
  }
}

function setLink(up) {
  if (up === linkUp) return;
  linkUp = up;
  if (!up) figureFresh = false;
  emit('link', up);
}

function parse(event) {
  try {
    return JSON.parse(event.data);
  } catch {
    return null;
  }
}

function open() {
  source = new EventSource('/api/v1/events');
  source.addEventListener('open', () => {
    setLink(true);
    if (missedEvents) {
      missedEvents = false;
      emit('resync');
    }
  });
  source.addEventListener('error', () => {
    setLink(false);
    missedEvents = true;
    // CONNECTING: the browser retries by itself. CLOSED: it gave up (the answer was not a
    // stream, e.g. a 401 once the session ended); find out whether the session is still there
    // (a 401 sends the user to the login view) and try again a little later.
    if (source && source.readyState === EventSource.CLOSED) {
      source = null;
      retryTimer = setTimeout(async () => {
        retryTimer = null;
        try {
          await sessionCheck();
        } catch {
          // The network is down too: keep trying.
        }
        if (active) open();
      }, RETRY_MS);
    }
  });
  source.addEventListener('alerts', (event) => {
    const data = parse(event);
    if (data && Array.isArray(data.ids)) emit('alerts', data);
  });
  source.addEventListener('resync', () => emit('resync'));
  source.addEventListener('workstations', (event) => {
    const data = parse(event);
    if (data && Number.isFinite(data.online)) {
      lastWorkstations = {...data, at: new Date()};
      figureFresh = linkUp;
      emit('workstations', data);
    }
  });
}

let active = false;

export function startEvents(checkSession) {
  if (active) return;
  active = true;
  sessionCheck = checkSession;
  missedEvents = false;
  open();
}

export function stopEvents() {
  active = false;
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  if (source) source.close();
  source = null;
  lastWorkstations = null;
  setLink(false);
}

export function subscribe(type, listener) {
  if (!listeners.has(type)) listeners.set(type, new Set());
  listeners.get(type).add(listener);
  return () => listeners.get(type).delete(listener);
}

export function workstationCounts() {
  return lastWorkstations;
}

// Whether the figure of workstationCounts() is the server's current one; when false, its `at`
// says when it was last known.
export function isFigureFresh() {
  return figureFresh && lastWorkstations !== null;
}

export function isLinkUp() {
  return linkUp;
}
