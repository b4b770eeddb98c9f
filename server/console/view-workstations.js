import {h, clear, setText, field} from './dom.js';
import {t} from './i18n.js';
import {get} from './api.js';
import {canSend} from './session.js';
import {pageTitle, messageArea, dateCell, coalescingLoader, errorText} from './ui.js';

const byName = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

// Remembered while the console is open, so that live refreshes and a trip elsewhere keep them.
const filters = {search: '', state: 'all'};

export function workstationsView({root, scope}) {
  const errors = messageArea('workstations-error');
  const summary = h('p', {class: 'summary', id: 'workstations-summary', role: 'status'});
  const search = h('input', {type: 'search', id: 'workstation-search', value: filters.search,
    autocomplete: 'off', spellcheck: false});
  const state = h('select', {id: 'workstation-state'},
    ['all', 'online', 'offline'].map((value) => h('option', {value, text: t(`workstations.show.${value}`)})));
  state.value = filters.state;
  const tbody = h('tbody');
  const sender = canSend();
  const columns = ['state', 'machine', 'login', 'address', 'since', 'lastSeen', 'firstSeen'];
  const table = h('table', {class: 'data workstations-table', id: 'workstations'},
    h('caption', {class: 'visually-hidden', text: t('workstations.caption')}),
    h('thead', null, h('tr', null,
      columns.map((col) => h('th', {scope: 'col', text: t(`workstations.col.${col}`)})),
      sender ? h('th', {scope: 'col', text: t('workstations.col.actions')}) : null)),
    tbody);
  const nothing = h('p', {class: 'empty', hidden: true});
  let list = [];

  function matches(w) {
    const needle = search.value.trim().toLowerCase();
    if (state.value === 'online' && !w.online) return false;
    if (state.value === 'offline' && w.online) return false;
    if (!needle) return true;
    return String(w.machine).toLowerCase().includes(needle) || String(w.login).toLowerCase().includes(needle);
  }

  function draw() {
    clear(tbody);
    let shown = 0;
    for (const w of list) {
      if (!matches(w)) continue;
      shown += 1;
      tbody.appendChild(h('tr', {dataset: {machine: w.machine, login: w.login, online: w.online ? 'true' : 'false'}},
        h('td', null, h('span', {class: `presence presence-${w.online ? 'on' : 'off'}`,
          text: w.online ? t('workstations.online') : t('workstations.offline')})),
        h('td', {class: 'strong', text: w.machine}),
        h('td', {text: w.login}),
        h('td', {class: 'mono', text: w.address || '—'}),
        h('td', null, w.online ? dateCell(w.connected_since) : '—'),
        h('td', null, dateCell(w.last_seen)),
        h('td', null, dateCell(w.first_seen)),
        sender ? h('td', null, h('a', {href: `#/send?to=${encodeURIComponent(`machine:${w.machine}`)}`,
          text: t('workstations.alert'), 'aria-label': t('workstations.alertOne', {machine: w.machine})})) : null));
    }
    const online = list.filter((w) => w.online).length;
    setText(summary, t('workstations.summary', {count: online, known: list.length}));
    table.hidden = shown === 0;
    nothing.hidden = shown > 0;
    setText(nothing, list.length === 0 ? t('workstations.none') : t('workstations.noMatch'));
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
  root.append(pageTitle(t('workstations.title')), errors.el, summary,
    h('div', {class: 'toolbar filters'},
      field(t('workstations.search'), search),
      field(t('workstations.show'), state)),
    h('div', {class: 'table-scroll'}, table), nothing);
  reload('list');
}
