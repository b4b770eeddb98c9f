import {h, fill, setText, reorder} from './dom.js';
import {t} from './i18n.js';
import {get, query} from './api.js';
import {canSend} from './session.js';
import {pageTitle, messageArea, dateCell, coalescingLoader, errorText, busy, sortableHeaders, sortedBy, sortTime} from './ui.js';
import {progressBar, countsOf, alertBadge, isComplete} from './progress.js';
import {targetLabel} from './targets.js';

// The targets a list row names before it says "and N more".
const TARGETS_SHOWN = 3;

const PAGE = 50;

const ALERT_SORT = {
  id: (a) => a.id,
  subject: (a) => a.subject,
  created: (a) => sortTime(a.created_at),
  expires: (a) => sortTime(a.expires_at),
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
      h('th', {scope: 'col', text: t('alerts.col.to')}),
      h('th', {scope: 'col', dataset: {col: 'expires'}, text: t('alerts.col.expires')}),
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
  const dashboard = openAlertsDashboard(rows);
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
    fill(row.stateCell, alertBadge(alert));
    row.el.dataset.state = alert.state;
    row.el.dataset.complete = String(isComplete(alert));
    row.progress.update(countsOf(alert));
    const to = alert.to_typed || alert.to || [];
    fill(row.toCell, h('ul', {class: 'targets targets-inline'},
      to.slice(0, TARGETS_SHOWN).map((x) => h('li', null, targetLabel(x))),
      to.length > TARGETS_SHOWN ? h('li', {class: 'targets-more', text: t('alerts.moreTargets', {count: to.length - TARGETS_SHOWN})}) : null));
    fill(row.expiresCell, alert.expires_at ? dateCell(alert.expires_at) : t('alert.never'));
    dashboard.schedule();
  }

  function makeRow(alert) {
    const progress = progressBar();
    const row = {
      el: h('tr', {dataset: {alertId: alert.id}}),
      link: h('a', {class: 'alert-subject', href: `#/alerts/${alert.id}`}),
      meta: h('div', {class: 'alert-meta'}),
      urgent: h('span', {class: 'badge badge-urgent', text: t('alert.urgent')}),
      createdCell: h('td', {class: 'date'}),
      toCell: h('td', {class: 'to-cell'}),
      expiresCell: h('td', {class: 'date'}),
      stateCell: h('td'),
      progress,
    };
    row.el.append(h('td', {class: 'num', text: String(alert.id)}),
      h('td', {class: 'subject-cell'}, row.link, row.urgent, row.meta),
      row.createdCell, row.toCell, row.expiresCell, row.stateCell, h('td', {class: 'progress-col'}, progress.el));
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
      dashboard.schedule();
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
  root.append(pageTitle(t('alerts.title'), ...actions), errors.el, dashboard.el, loading, table, empty,
    h('div', {class: 'more-row'}, more));
  table.hidden = true;

  loadPage().catch((error) => {
    if (scope.alive) errors.show('error', errorText(error));
  }).finally(() => loading.remove());
}

// The open alerts that still wait for someone, each with its bar: what a glance at the list
// should tell first. Drawn from the rows loaded, once per burst of updates.
function openAlertsDashboard(rows) {
  const list = h('ul', {class: 'dashboard-list'});
  const headline = h('p', {class: 'dashboard-headline', id: 'dashboard-headline'});
  const el = h('section', {class: 'dashboard', id: 'dashboard', 'aria-labelledby': 'dashboard-heading'},
    h('h2', {id: 'dashboard-heading', text: t('dashboard.title')}), headline, list);
  let queued = false;

  function draw() {
    queued = false;
    const open = [...rows.values()].map((row) => row.alert)
      .filter((a) => a.state === 'open' && !isComplete(a))
      .sort((a, b) => b.id - a.id);
    let waiting = 0;
    let total = 0;
    for (const a of open) {
      const counts = countsOf(a);
      waiting += counts.total - counts.acknowledged;
      total += counts.total;
    }
    el.dataset.open = String(open.length);
    el.dataset.unread = String(waiting);
    setText(headline, open.length === 0 ? t('dashboard.none')
      : t('dashboard.headline', {count: open.length, unread: waiting, total}));
    const items = open.map((a) => {
      const bar = progressBar();
      bar.update(countsOf(a));
      return h('li', {class: 'dashboard-item', dataset: {dashAlertId: a.id}},
        h('a', {href: `#/alerts/${a.id}`, class: 'dashboard-subject', title: a.subject,
          text: `${t('dashboard.number', {id: a.id})} ${a.subject}`}),
        bar.el);
    });
    list.replaceChildren(...items);
  }

  return {
    el,
    schedule() {
      if (queued) return;
      queued = true;
      queueMicrotask(draw);
    },
  };
}
