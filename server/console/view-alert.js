import {h, setText, fill} from './dom.js';
import {t, language} from './i18n.js';
import {get, post} from './api.js';
import {canSend} from './session.js';
import {notice, messageArea, recipientStateBadge, dateCell, confirmDialog,
  coalescingLoader, errorText, busy, flash} from './ui.js';
import {progressBar, countsOf, alertBadge, recipientReason, deliveryReport} from './progress.js';
import {targetLabel} from './targets.js';

const FILTERS = ['all', 'unread', 'queued', 'delivered', 'acknowledged', 'expired', 'cancelled'];
const COLUMNS = ['machine', 'login', 'state', 'delivered', 'written', 'writes', 'acknowledged', 'online'];

function inFilter(state, filter) {
  return filter === 'all' || state === filter || (filter === 'unread' && state !== 'acknowledged');
}

const byName = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

function recipientKey(r) {
  return `${String(r.machine).toLowerCase()}\n${String(r.login).toLowerCase()}`;
}

export function alertView({root, scope, route, app}) {
  const id = route.id;
  const messages = messageArea('alert-message');
  const sent = flash.sent && flash.sent.id === id ? flash.sent : null;
  flash.sent = null;

  const back = h('p', {class: 'back'}, h('a', {href: '#/alerts', text: t('alert.back')}));
  const loading = h('p', {class: 'loading', text: t('common.loading')});
  root.append(back);
  if (sent) {
    root.append(notice('success', t('alert.sent', {id})));
    if (sent.warnings.length > 0) {
      root.append(notice('warning', h('p', {text: t('alert.warnings')}),
        h('ul', {id: 'send-warnings'}, sent.warnings.map((w) => h('li', {text: String(w)})))));
    }
  }
  root.append(messages.el, loading);

  let page = null;
  let alert = null;

  const report = deliveryReport(id);
  const refreshReport = coalescingLoader(scope, () => get(`/api/v1/alerts/${id}/report`), (key, data, error) => {
    if (!error) report.show(data);
  });

  const refresh = coalescingLoader(scope, () => get(`/api/v1/alerts/${id}`), (key, data, error) => {
    loading.remove();
    if (error) {
      if (!page) {
        root.append(h('h1', {class: 'page-title', tabindex: '-1',
          text: error.status === 404 ? t('alert.notFound', {id}) : t('alert.title')}));
        if (error.status !== 404) messages.show('error', errorText(error));
      } else if (error.status !== 401) {
        messages.show('error', errorText(error));
      }
      return;
    }
    alert = data;
    if (!page) {
      page = buildPage();
      root.append(page.el);
      page.title.focus();
    }
    page.show(alert);
    app.setTitle(alert.subject || t('alert.title'));
    refreshReport('report');
  });

  scope.subscribe('alerts', ({ids}) => {
    if (ids.includes(id)) refresh('alert');
  });
  scope.subscribe('resync', () => refresh('alert'));
  refresh('alert');

  function buildPage() {
    const title = h('h1', {class: 'page-title', id: 'alert-subject', tabindex: '-1'});
    const badges = h('div', {class: 'badges'});
    const actions = h('div', {class: 'page-actions'});
    const fields = h('dl', {class: 'fields'});
    const body = h('div', {class: 'alert-body', id: 'alert-body'});
    const progress = progressBar({full: true});
    const filter = h('select', {id: 'recipient-filter'},
      FILTERS.map((value) => h('option', {value})));
    const exportLink = h('a', {id: 'export-csv', class: 'button', text: t('alert.export')});
    const tbody = h('tbody');
    const noneRow = h('tr', {class: 'empty-row'}, h('td', {colSpan: COLUMNS.length}));
    const table = h('table', {class: 'data recipients-table', id: 'recipients'},
      h('caption', {class: 'visually-hidden', text: t('alert.recipients')}),
      h('thead', null, h('tr', null,
        COLUMNS.map((col) =>
          h('th', {scope: 'col', class: col === 'writes' ? 'num' : null, text: t(`alert.col.${col}`)})))),
      tbody);
    const rows = new Map();

    function setExport() {
      const state = filter.value;
      // The server names the file after the alert and the filter, in the console's language.
      const filterPart = state === 'all' ? '' : `&state=${encodeURIComponent(state)}`;
      exportLink.href = `/api/v1/alerts/${id}/recipients.csv?lang=${language()}${filterPart}`;
      exportLink.download = '';
    }

    function applyFilter() {
      const state = filter.value;
      let shown = 0;
      for (const row of rows.values()) {
        row.el.hidden = !inFilter(row.el.dataset.state, state);
        if (!row.el.hidden) shown += 1;
      }
      setText(noneRow.firstChild, rows.size === 0 ? t('alert.noRecipients') : t('alert.noneInState'));
      if (shown === 0) tbody.appendChild(noneRow);
      else noneRow.remove();
    }

    filter.addEventListener('change', () => {
      setExport();
      applyFilter();
    });

    function fillRecipients(recipients) {
      const seen = new Set();
      let added = false;
      for (const r of recipients) {
        const key = recipientKey(r);
        seen.add(key);
        let row = rows.get(key);
        if (!row) {
          row = {el: h('tr'), cells: Array.from({length: COLUMNS.length}, (_, i) => h('td', {class: i === 5 ? 'num' : null})), r,
            badge: h('span'), reason: h('span', {class: 'state-reason'})};
          row.cells[2].append(row.badge, row.reason);
          row.el.append(...row.cells);
          rows.set(key, row);
          added = true;
        }
        row.r = r;
        row.el.dataset.machine = r.machine;
        row.el.dataset.login = r.login;
        row.el.dataset.state = r.state;
        row.el.dataset.writes = String(r.writes ?? 0);
        const [machine, login, state, delivered, written, writes, acknowledged, online] = row.cells;
        setText(machine, r.machine);
        setText(login, r.login);
        if (state.dataset.state !== r.state) {
          state.dataset.state = r.state;
          fill(row.badge, recipientStateBadge(r.state));
        }
        const reason = recipientReason(r);
        row.el.dataset.reason = reason.code;
        fill(row.reason, reason.el);
        row.el.dataset.online = typeof r.online === 'boolean' ? String(r.online) : '';
        fill(online, typeof r.online === 'boolean'
          ? h('span', {class: `presence presence-${r.online ? 'on' : 'off'}`, text: t(r.online ? 'report.online' : 'report.offline')})
          : '—');
        fill(delivered, dateCell(r.delivered_at, {seconds: true}));
        fill(written, dateCell(r.last_written_at, {seconds: true}));
        setText(writes, String(r.writes ?? 0));
        fill(acknowledged, dateCell(r.acknowledged_at, {seconds: true}));
      }
      for (const [key, row] of rows) {
        if (!seen.has(key)) {
          row.el.remove();
          rows.delete(key);
        }
      }
      if (added) {
        const sorted = [...rows.values()].sort((a, b) =>
          byName.compare(a.r.machine, b.r.machine) || byName.compare(a.r.login, b.r.login));
        for (const row of sorted) tbody.appendChild(row.el);
      }
      applyFilter();
    }

    // Made once, so that a live update never takes away the button that has the focus.
    let pending = 0;
    let resend = null;
    let cancel = null;
    if (canSend()) {
      resend = h('button', {type: 'button', id: 'resend', text: t('alert.resend')});
      cancel = h('button', {type: 'button', id: 'cancel-alert', class: 'danger', text: t('alert.cancel')});
      resend.addEventListener('click', () => busy(resend, async () => {
        const ok = await confirmDialog({
          title: t('alert.resendTitle'),
          message: t('alert.resendText', {count: pending}),
          ok: t('alert.resendOk'),
        });
        if (!ok) return;
        try {
          await post(`/api/v1/alerts/${id}/resend`);
          messages.show('success', t('alert.resent'));
        } catch (error) {
          messages.show('error', errorText(error, {409: t('alert.ended')}));
        }
        refresh('alert');
      }));
      cancel.addEventListener('click', () => busy(cancel, async () => {
        const ok = await confirmDialog({
          title: t('alert.cancelTitle'),
          message: t('alert.cancelText', {count: pending}),
          ok: t('alert.cancelOk'),
          cancel: t('alert.cancelKeep'),
          danger: true,
        });
        if (!ok) return;
        try {
          await post(`/api/v1/alerts/${id}/cancel`);
          messages.show('success', t('alert.cancelled'));
          title.focus();
        } catch (error) {
          messages.show('error', errorText(error, {409: t('alert.ended')}));
        }
        refresh('alert');
      }));
      actions.append(resend, cancel);
    }

    function fillActions(a, counts) {
      pending = counts.queued + counts.delivered;
      actions.hidden = !resend || a.state !== 'open';
      if (!resend || resend.getAttribute('aria-busy')) return;
      resend.disabled = pending === 0;
      resend.title = pending === 0 ? t('alert.resendNone') : '';
    }

    function show(a) {
      const counts = countsOf(a);
      setText(title, a.subject);
      title.title = a.subject;
      fill(badges, alertBadge(a),
        a.urgent ? h('span', {class: 'badge badge-urgent', text: t('alert.urgent')}) : null);
      const item = (label, ...value) => [h('dt', {text: label}), h('dd', null, ...value)];
      fill(fields,
        ...item(t('alert.field.id'), String(a.id)),
        ...item(t('alert.field.author'), a.author),
        ...item(t('alert.field.created'), dateCell(a.created_at), ' ', t('alert.field.by', {name: a.created_by || '—'})),
        ...item(t('alert.field.to'), h('ul', {class: 'targets'}, (a.to_typed || a.to || []).map((x) => h('li', null, targetLabel(x))))),
        ...item(t('alert.field.expires'), a.expires_at ? dateCell(a.expires_at) : t('alert.never')),
        ...(a.cancelled_at ? item(t('alert.field.cancelled'), dateCell(a.cancelled_at)) : []));
      setText(body, a.body || '');
      body.classList.toggle('alert-body-empty', !a.body);
      progress.update(counts);
      for (const option of filter.options) {
        const n = option.value === 'all' ? counts.total
          : option.value === 'unread' ? counts.total - counts.acknowledged : counts[option.value];
        setText(option, t(`alert.filter.${option.value}`, {count: n}));
      }
      fillActions(a, counts);
      fillRecipients(Array.isArray(a.recipients) ? a.recipients : []);
    }

    const el = h('article', {id: 'alert-detail', dataset: {alertId: id}},
      h('div', {class: 'page-head'}, title, actions),
      badges,
      h('div', {class: 'alert-columns'},
        h('section', {class: 'alert-message', 'aria-labelledby': 'alert-message-heading'},
          h('h2', {id: 'alert-message-heading', text: t('alert.message')}),
          body),
        h('section', {'aria-labelledby': 'alert-fields-heading'},
          h('h2', {id: 'alert-fields-heading', text: t('alert.details')}),
          fields)),
      h('section', {class: 'alert-progress', 'aria-labelledby': 'alert-progress-heading'},
        h('h2', {id: 'alert-progress-heading', text: t('alert.progress')}),
        progress.el),
      h('section', {'aria-labelledby': 'alert-recipients-heading'},
        h('div', {class: 'section-head'},
          h('h2', {id: 'alert-recipients-heading', text: t('alert.recipients')}),
          h('div', {class: 'toolbar'},
            h('label', {for: 'recipient-filter', text: t('alert.filter')}), filter, exportLink)),
        h('div', {class: 'table-scroll'}, table)),
      report.el);
    setExport();
    return {el, title, show};
  }
}
