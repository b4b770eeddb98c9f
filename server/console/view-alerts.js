import {h, fill, setText, reorder} from './dom.js';
import {t} from './i18n.js';
import {get, query} from './api.js';
import {canSend} from './session.js';
import {pageTitle, messageArea, alertStateBadge, dateCell, coalescingLoader, errorText, busy, sortableHeaders, sortedBy} from './ui.js';
import {progressBar, countsOf} from './progress.js';

const PAGE = 50;

const ALERT_SORT = {
  id: (a) => a.id,
  subject: (a) => a.subject,
  created: (a) => a.created_at,
  state: (a) => t(`alert.state.${a.state}`),
};

export function alertsView({root, scope}) {
  const errors = messageArea('alerts-error');
  const body = h('tbody');
  const table = h('table', {class: 'data alerts-table', id: 'alerts'},
    h('caption', {class: 'visually-hidden', text: t('alerts.caption')}),
    h('thead', null, h('tr', null,
      h('th', {scope: 'col', dataset: {col: 'id'}, class: 'num', text: t('alerts.col.id')}),
      h('th', {scope: 'col', dataset: {col: 'subject'}, text: t('alerts.col.subject')}),
      h('th', {scope: 'col', dataset: {col: 'created'}, text: t('alerts.col.created')}),
      h('th', {scope: 'col', dataset: {col: 'state'}, text: t('alerts.col.state')}),
      h('th', {scope: 'col', class: 'progress-col', text: t('alerts.col.progress')}))),
    body);
  // The rows loaded so far sort by a column; new ones take their place in that order.
  const alertSort = {key: null, dir: 1};
  const sortable = Object.fromEntries([...table.querySelectorAll('th[data-col]')].map((th) => [th.dataset.col, th]));
  sortableHeaders(sortable, alertSort, () => resort());
  function resort() {
    if (!alertSort.key) return;
    reorder(body, sortedBy([...rows.values()], alertSort, (row, key) => ALERT_SORT[key](row.alert)).map((row) => row.el));
  }
  const empty = h('p', {class: 'empty', text: t('alerts.empty'), hidden: true});
  const more = h('button', {type: 'button', id: 'alerts-more', text: t('common.more'), hidden: true});
  const rows = new Map();
  let next = null;
  let newest = 0;

  // Rows are updated in place: a link that has the keyboard focus keeps it through live updates.
  function fillRow(row, alert) {
    row.alert = alert;
    setText(row.link, alert.subject);
    row.link.title = alert.subject;
    setText(row.meta, t('alerts.by', {author: alert.author}));
    row.urgent.hidden = !alert.urgent;
    fill(row.createdCell, dateCell(alert.created_at));
    fill(row.stateCell, alertStateBadge(alert));
    row.el.dataset.state = alert.state;
    row.progress.update(countsOf(alert));
  }

  function makeRow(alert) {
    const progress = progressBar();
    const row = {
      el: h('tr', {dataset: {alertId: alert.id}}),
      link: h('a', {class: 'alert-subject', href: `#/alerts/${alert.id}`}),
      meta: h('div', {class: 'alert-meta'}),
      urgent: h('span', {class: 'badge badge-urgent', text: t('alert.urgent')}),
      createdCell: h('td', {class: 'date'}),
      stateCell: h('td'),
      progress,
    };
    row.el.append(h('td', {class: 'num', text: String(alert.id)}),
      h('td', {class: 'subject-cell'}, row.link, row.urgent, row.meta),
      row.createdCell, row.stateCell, h('td', {class: 'progress-col'}, progress.el));
    fillRow(row, alert);
    rows.set(alert.id, row);
    newest = Math.max(newest, alert.id);
    return row;
  }

  function showEmpty() {
    empty.hidden = rows.size > 0;
    table.hidden = rows.size === 0;
  }

  async function loadPage() {
    const answer = await get(`/api/v1/alerts${query({limit: PAGE, cursor: next})}`);
    if (!scope.alive) return;
    for (const alert of answer.alerts || []) {
      if (!rows.has(alert.id)) body.appendChild(makeRow(alert).el);
    }
    next = answer.next || null;
    more.hidden = !next;
    showEmpty();
    resort();
  }

  // One alert changed: its row is redrawn in place; one not shown yet that is newer than all
  // the rows is a new alert and goes on top.
  function applyAlert(alert) {
    const row = rows.get(alert.id);
    if (row) {
      fillRow(row, alert);
    } else if (alert.id > newest || rows.size === 0) {
      const older = [...rows.values()].filter((r) => r.alert.id < alert.id)
        .sort((a, b) => b.alert.id - a.alert.id)[0];
      body.insertBefore(makeRow(alert).el, older ? older.el : null);
      showEmpty();
    }
    resort();
  }

  const refresh = coalescingLoader(scope, (id) => get(`/api/v1/alerts/${id}`), (id, alert, error) => {
    if (!error) {
      applyAlert(alert);
    } else if (error.status === 404 && rows.has(id)) {
      rows.get(id).el.remove();
      rows.delete(id);
      showEmpty();
    }
  });

  scope.subscribe('alerts', ({ids}) => {
    for (const id of ids) {
      if (Number.isInteger(id) && (rows.has(id) || id > newest)) refresh(id);
    }
  });
  // Back after a break in the stream: what changed meanwhile is unknown. The first page comes
  // again in one request; rows further down are fetched one by one.
  scope.subscribe('resync', async () => {
    try {
      const answer = await get(`/api/v1/alerts${query({limit: PAGE})}`);
      if (!scope.alive) return;
      const seen = new Set();
      for (const alert of answer.alerts || []) {
        applyAlert(alert);
        seen.add(alert.id);
      }
      for (const id of rows.keys()) {
        if (!seen.has(id)) refresh(id);
      }
    } catch {
      // The next event or the next break tries again.
    }
  });

  more.addEventListener('click', () => busy(more, async () => {
    try {
      await loadPage();
    } catch (error) {
      if (scope.alive) errors.show('error', errorText(error));
    }
  }));

  const actions = canSend() ? [h('a', {class: 'button primary', href: '#/send', text: t('alerts.new')})] : [];
  const loading = h('p', {class: 'loading', text: t('common.loading')});
  root.append(pageTitle(t('alerts.title'), ...actions), errors.el, loading, table, empty,
    h('div', {class: 'more-row'}, more));
  table.hidden = true;

  loadPage().catch((error) => {
    if (scope.alive) errors.show('error', errorText(error));
  }).finally(() => loading.remove());
}
