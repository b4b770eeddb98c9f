import {h, setText, fill, field, reorder} from './dom.js';
import {t} from './i18n.js';
import {get, del, seg} from './api.js';
import {canSend, isAdmin} from './session.js';
import {pageTitle, messageArea, dateCell, coalescingLoader, confirmDialog, errorText, sortableHeaders, sortedBy, sortTime} from './ui.js';

const byName = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

// Remembered while the console is open, so that live refreshes and a trip elsewhere keep them.
const filters = {search: '', state: 'all', sort: {key: null, dir: 1}};

// Case and accents aside, as people search: "é" finds "E".
function folded(text) {
  return String(text ?? '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

function globRegExp(pattern) {
  const source = [...pattern].map((ch) => (ch === '*' ? '.*' : ch === '?' ? '.' : ch.replace(/[.+^${}()|[\]\\]/g, '\\$&'))).join('');
  return new RegExp(`^${source}$`, 'su');
}

// What the search box holds, read as a send reads its recipients: "machine:PC-*" and "login:j*"
// are names or patterns ('*' any run, '?' one character) for that field alone; a bare word is
// found in either name, or matches either as a pattern when it has one.
export function workstationMatcher(text) {
  const needle = folded(text.trim());
  if (!needle) return () => true;
  const prefixed = /^(machine|login):(.*)$/s.exec(needle);
  const value = prefixed ? prefixed[2].trim() : needle;
  const fields = prefixed ? [prefixed[1]] : ['machine', 'login'];
  const pattern = /[*?]/.test(value);
  let test;
  if (pattern) {
    const re = globRegExp(value);
    test = (name) => re.test(name);
  } else {
    test = prefixed ? (name) => name === value : (name) => name.includes(value);
  }
  return (w) => fields.some((field) => test(folded(w[field])));
}

const SORT_VALUES = {
  state: (w) => (w.online ? 0 : 1),
  machine: (w) => w.machine,
  login: (w) => w.login,
  address: (w) => w.address,
  since: (w) => (w.online ? sortTime(w.connected_since) : null),
  lastSeen: (w) => sortTime(w.last_seen),
  firstSeen: (w) => sortTime(w.first_seen),
  node: (w) => w.node ?? null,
};

export function workstationsView({root, scope}) {
  const errors = messageArea('workstations-error');
  const messages = messageArea('workstations-message');
  const summary = h('p', {class: 'summary', id: 'workstations-summary', role: 'status'});
  const search = h('input', {type: 'search', id: 'workstation-search', value: filters.search,
    autocomplete: 'off', spellcheck: false});
  const state = h('select', {id: 'workstation-state'},
    ['all', 'online', 'offline'].map((value) => h('option', {value, text: t(`workstations.show.${value}`)})));
  state.value = filters.state;
  const tbody = h('tbody');
  const sender = canSend();
  const admin = isAdmin();
  // The node column only where servers share the database: their list names each one's node.
  const columns = ['state', 'machine', 'login', 'address', 'since', 'lastSeen', 'firstSeen', 'node'];
  const headers = Object.fromEntries(columns.map((col) => [col, h('th', {scope: 'col', text: t(`workstations.col.${col}`)})]));
  const table = h('table', {class: 'data workstations-table', id: 'workstations'},
    h('caption', {class: 'visually-hidden', text: t('workstations.caption')}),
    h('thead', null, h('tr', null,
      Object.values(headers),
      sender ? h('th', {scope: 'col', text: t('workstations.col.actions')}) : null)),
    tbody);
  sortableHeaders(headers, filters.sort, () => draw());
  const nothing = h('p', {class: 'empty', hidden: true});
  let list = [];

  function matches(w, named) {
    if (state.value === 'online' && !w.online) return false;
    if (state.value === 'offline' && w.online) return false;
    return named(w);
  }

  // One row per workstation, kept across live refreshes and updated in place, so that the focus
  // stays where it is.
  const rows = new Map();

  function rowFor(w) {
    const key = `${String(w.machine).toLowerCase()}\n${String(w.login).toLowerCase()}`;
    let row = rows.get(key);
    if (!row) {
      const cells = Array.from({length: columns.length}, () => h('td'));
      cells[1].className = 'strong';
      cells[3].className = 'mono';
      const presence = h('span');
      cells[0].appendChild(presence);
      row = {el: h('tr', null, cells), cells, presence};
      if (sender) {
        const actions = h('td', {class: 'actions'}, h('a', {href: `#/send?to=${encodeURIComponent(`machine:${w.machine}`)}`,
          text: t('workstations.alert'), 'aria-label': t('workstations.alertOne', {machine: w.machine})}));
        if (admin) {
          const owner = row;  // the row outlives this call's `w`: it is refreshed in place
          actions.appendChild(h('button', {type: 'button', class: 'forget danger-quiet', text: t('workstations.forget'),
            'aria-label': t('workstations.forgetOne', {machine: w.machine, login: w.login}),
            on: {click: () => forget(owner.workstation)}}));
        }
        row.el.appendChild(actions);
      }
      rows.set(key, row);
    }
    row.seen = true;
    row.workstation = w;
    const [, machine, login, address, since, last, first, node] = row.cells;
    Object.assign(row.el.dataset, {machine: w.machine, login: w.login, online: w.online ? 'true' : 'false',
      node: w.node || ''});
    row.presence.className = `presence presence-${w.online ? 'on' : 'off'}`;
    setText(row.presence, w.online ? t('workstations.online') : t('workstations.offline'));
    setText(machine, w.machine);
    setText(login, w.login);
    // PCs sharing the names each hold a link: every address is shown.
    const links = Array.isArray(w.connections) ? w.connections : [];
    setText(address, (links.length > 1 ? links.map((c) => c.address).join(', ') : w.address) || '—');
    fill(since, w.online ? dateCell(w.connected_since) : '—');
    fill(last, dateCell(w.last_seen));
    fill(first, dateCell(w.first_seen));
    node.hidden = !('node' in w);
    setText(node, w.node || '—');
    return row;
  }

  function draw() {
    for (const row of rows.values()) row.seen = false;
    const named = workstationMatcher(search.value);
    const shown = list.filter((w) => matches(w, named));
    const wanted = sortedBy(shown, filters.sort, (w, key) => SORT_VALUES[key](w)).map((w) => rowFor(w).el);
    for (const w of list) rowFor(w);
    for (const [key, row] of rows) {
      if (!row.seen) rows.delete(key);
    }
    reorder(tbody, wanted);
    headers.node.hidden = !list.some((w) => 'node' in w);
    const online = list.filter((w) => w.online).length;
    setText(summary, t('workstations.summary', {count: online, known: list.length}));
    table.hidden = wanted.length === 0;
    nothing.hidden = wanted.length > 0;
    setText(nothing, list.length === 0 ? t('workstations.none') : t('workstations.noMatch'));
  }

  async function forget(w) {
    const names = {machine: w.machine, login: w.login};
    const ok = await confirmDialog({
      title: t('workstations.forgetTitle'),
      message: t('workstations.forgetText', names),
      ok: t('workstations.forget'),
      danger: true,
    });
    if (!ok || !scope.alive) return;
    try {
      await del(`/api/v1/workstations/${seg(w.machine)}/${seg(w.login)}`);
      if (scope.alive) messages.show('success', t('workstations.forgotten', names));
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error, {404: t('workstations.gone', names)}));
    }
    if (scope.alive) reload('list');
  }

  const reload = coalescingLoader(scope, () => get('/api/v1/workstations'), (key, answer, error) => {
    if (error) {
      errors.show('error', errorText(error));
      return;
    }
    errors.clear();
    list = (answer.workstations || []).slice().sort((a, b) =>
      (b.online - a.online) || byName.compare(a.machine, b.machine) || byName.compare(a.login, b.login));
    draw();
  });

  search.addEventListener('input', () => { filters.search = search.value; draw(); });
  state.addEventListener('change', () => { filters.state = state.value; draw(); });
  scope.subscribe('workstations', () => reload('list'));
  scope.subscribe('resync', () => reload('list'));

  table.hidden = true;
  root.append(pageTitle(t('workstations.title')), errors.el, messages.el, summary,
    h('div', {class: 'toolbar filters'},
      field(t('workstations.search'), search, t('workstations.searchHint')),
      field(t('workstations.show'), state)),
    h('div', {class: 'table-scroll'}, table), nothing);
  reload('list');
}
