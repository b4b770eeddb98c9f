// Pieces the views share: page titles, notices, dialogs, state badges, coalesced refetching.

import {h, clear, append} from './dom.js';
import {t, formatDate} from './i18n.js';

export function pageTitle(text, ...actions) {
  return h('div', {class: 'page-head'},
    h('h1', {class: 'page-title', tabindex: '-1', text}),
    actions.length ? h('div', {class: 'page-actions'}, actions) : null);
}

// kind: 'error' (announced at once), 'warning', 'info', 'success'.
export function notice(kind, ...content) {
  return h('div', {class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status'}, content);
}

// A notice area whose content a view replaces; empty, it takes no room.
export function messageArea(id) {
  const el = h('div', {class: 'message-area', id});
  return {
    el,
    show(kind, ...content) {
      clear(el);
      el.appendChild(notice(kind, ...content));
    },
    clear() {
      clear(el);
    },
  };
}

// byStatus: the console's own words for answers whose meaning the status alone gives (the
// server's texts are English); any other answer shows the server's text.
export function errorText(error, byStatus = {}) {
  if (error && Object.hasOwn(byStatus, error.status)) return byStatus[error.status];
  return error && error.message ? error.message : String(error);
}

export function dateCell(iso, options) {
  const text = formatDate(iso, options);
  return iso ? h('time', {dateTime: iso, text}) : text;
}

export function alertStateBadge(alert) {
  return h('span', {class: `badge badge-${alert.state}`, text: t(`alert.state.${alert.state}`)});
}

export function recipientStateBadge(state) {
  return h('span', {class: `badge badge-r-${state}`, text: t(`recipient.state.${state}`)});
}

// The dialogs open now, so that leaving a view closes them.
const openDialogs = new Set();

export function closeAllDialogs() {
  for (const dialog of [...openDialogs]) dialog.close();
}

function showDialog(dialog) {
  document.body.appendChild(dialog);
  openDialogs.add(dialog);
  dialog.addEventListener('close', () => {
    openDialogs.delete(dialog);
    dialog.remove();
  });
  dialog.showModal();
  const first = dialog.querySelector('input:not([disabled]):not([readonly]):not([type=hidden]), select, textarea, button:not([disabled])');
  if (first) first.focus();
}

// A yes/no question. Resolves true only when the OK button is pressed; Escape and the other
// button resolve false. ids: #confirm-dialog, #confirm-ok, #confirm-cancel unless given.
export function confirmDialog({title, message = null, details = null, ok, cancel = null, danger = false, id = 'confirm'}) {
  return new Promise((resolve) => {
    let answer = false;
    const titleId = `${id}-title`;
    const dialog = h('dialog', {class: 'dialog', id: id === 'confirm' ? 'confirm-dialog' : id, 'aria-labelledby': titleId});
    const cancelButton = h('button', {type: 'button', id: `${id}-cancel`, text: cancel || t('common.cancel'),
      on: {click: () => dialog.close()}});
    const okButton = h('button', {type: 'button', id: `${id}-ok`, class: danger ? 'danger' : 'primary',
      text: ok, on: {click: () => { answer = true; dialog.close(); }}});
    append(dialog, [
      h('h2', {id: titleId, text: title}),
      message ? h('p', {text: message}) : null,
      details,
      h('div', {class: 'dialog-buttons'}, cancelButton, okButton),
    ]);
    dialog.addEventListener('close', () => resolve(answer));
    showDialog(dialog);
  });
}

// A dialog holding a form. build(form) adds the fields and returns a function that reads them;
// submit(values) saves, and throws to keep the dialog open with the error shown.
export function formDialog({title, id, build, submit, ok}) {
  return new Promise((resolve) => {
    let result = null;
    const titleId = `${id}-title`;
    const dialog = h('dialog', {class: 'dialog dialog-form', id, 'aria-labelledby': titleId});
    const form = h('form', {method: 'dialog', noValidate: true});
    const errors = messageArea(`${id}-error`);
    const read = build(form);
    const okButton = h('button', {type: 'submit', class: 'primary', text: ok});
    const cancelButton = h('button', {type: 'button', text: t('common.cancel'), on: {click: () => dialog.close()}});
    append(form, [errors.el, h('div', {class: 'dialog-buttons'}, cancelButton, okButton)]);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      errors.clear();
      okButton.disabled = true;
      try {
        result = await submit(read());
        dialog.close();
      } catch (error) {
        errors.show('error', errorText(error));
      } finally {
        okButton.disabled = false;
      }
    });
    append(dialog, [h('h2', {id: titleId, text: title}), form]);
    dialog.addEventListener('close', () => resolve(result));
    showDialog(dialog);
  });
}

// Refetches by key without piling requests up: while one is on its way, further requests for
// the same key make exactly one more fetch after it, so the last answer applied is never older
// than the last request.
export function coalescingLoader(scope, load, apply) {
  const states = new Map();
  return function request(key) {
    let state = states.get(key);
    if (!state) {
      state = {running: false, again: false};
      states.set(key, state);
    }
    if (state.running) {
      state.again = true;
      return;
    }
    state.running = true;
    (async () => {
      do {
        state.again = false;
        let data = null;
        let error = null;
        try {
          data = await load(key);
        } catch (e) {
          error = e;
        }
        if (!scope.alive) break;
        apply(key, data, error);
      } while (state.again);
      state.running = false;
    })();
  };
}

// What one view hands the next: the warnings of an alert just sent, for its page.
export const flash = {sent: null};

// A button that shows it is busy while an action runs, and cannot be pressed twice meanwhile.
export async function busy(button, action) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    return await action();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

// Copies text; when the clipboard is refused (plain http away from localhost has none), selects
// the element's text and tries the older copy command, leaving it selected for Ctrl+C.
export async function copyText(text, element) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    if (!element) return false;
    const range = document.createRange();
    range.selectNodeContents(element);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    try {
      return document.execCommand('copy');
    } catch {
      return false;
    }
  }
}

// Column headers that sort their table: pressing one sorts by that column, pressing it again
// reverses the order; aria-sort tells which column sorts and how. `headers` maps a column's key
// to its <th>; `sort` ({key, dir}, key null for the table's own order) is read and changed in
// place, so that a view may keep it; changed() redraws.
export function sortableHeaders(headers, sort, changed) {
  const mark = () => {
    for (const [key, th] of Object.entries(headers)) {
      th.setAttribute('aria-sort', key !== sort.key ? 'none' : sort.dir > 0 ? 'ascending' : 'descending');
    }
  };
  for (const [key, th] of Object.entries(headers)) {
    const label = th.textContent;
    th.replaceChildren(h('button', {type: 'button', class: 'sort-button', dataset: {sort: key}, text: label,
      on: {click: () => {
        sort.dir = sort.key === key ? -sort.dir : 1;
        sort.key = key;
        mark();
        changed();
      }}}));
  }
  mark();
}

const sortCollator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

// A date's sort value: its time, as the server's texts may differ in fractions of a second or
// offset and would then sort wrongly as text. null (sorted last) when there is none.
export function sortTime(iso) {
  if (!iso) return null;
  const at = Date.parse(iso);
  return Number.isNaN(at) ? null : at;
}

// Orders items by value(item, sort.key): numbers as numbers, text as people read it (accents
// and case aside, numbers inside names by value); empty values go last either way. Stable.
export function sortedBy(items, sort, value) {
  if (!sort.key) return items;
  const empty = (v) => v === null || v === undefined || v === '';
  return items.map((item, at) => ({item, at, v: value(item, sort.key)})).sort((a, b) => {
    if (empty(a.v) || empty(b.v)) return (empty(a.v) - empty(b.v)) || (a.at - b.at);
    const order = typeof a.v === 'number' && typeof b.v === 'number' ? a.v - b.v : sortCollator.compare(String(a.v), String(b.v));
    return (order * sort.dir) || (a.at - b.at);
  }).map((x) => x.item);
}
