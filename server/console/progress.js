// An alert's progress: one bar split by recipient state, with the numbers written beside it so
// that the colours are never the only way to read it.

import {h, svg, clear, setText} from './dom.js';
import {t, language, locale, formatDate, formatDuration} from './i18n.js';
import {alertStateBadge} from './ui.js';
import {targetLabel} from './targets.js';

export const RECIPIENT_STATES = ['acknowledged', 'delivered', 'queued', 'expired', 'cancelled'];

export function countsOf(alert) {
  const by = (alert && alert.recipients_by_state) || {};
  const counts = {};
  let total = 0;
  for (const state of RECIPIENT_STATES) {
    const n = Number.isFinite(by[state]) && by[state] > 0 ? by[state] : 0;
    counts[state] = n;
    total += n;
  }
  counts.total = total;
  return counts;
}

// full: every state is listed, also at zero; otherwise only the states that hold someone.
export function progressBar({full = false} = {}) {
  const rects = {};
  const graphic = svg('svg', {class: 'bar-graphic', 'aria-hidden': 'true', focusable: 'false'});
  for (const state of RECIPIENT_STATES) {
    rects[state] = svg('rect', {class: `seg seg-${state}`, x: '0', y: '0', width: '0', height: '100%'});
    graphic.appendChild(rects[state]);
  }
  const bar = h('div', {class: 'bar', role: 'progressbar', 'aria-valuemin': '0'}, graphic);
  const headline = h('span', {class: 'progress-headline'});
  const legend = h('ul', {class: 'progress-legend'});
  const root = h('div', {class: ['progress', full ? 'progress-full' : '']}, bar,
    h('div', {class: 'progress-numbers'}, headline, legend));

  function update(counts) {
    const total = counts.total;
    for (const state of [...RECIPIENT_STATES, 'total']) root.dataset[state] = String(counts[state]);
    let x = 0;
    for (const state of RECIPIENT_STATES) {
      const share = total > 0 ? (counts[state] * 100) / total : 0;
      rects[state].setAttribute('x', `${x}%`);
      rects[state].setAttribute('width', `${share}%`);
      x += share;
    }
    const label = total > 0
      ? t('progress.label', {count: counts.acknowledged, total})
      : t('progress.none');
    bar.setAttribute('aria-valuemax', String(Math.max(total, 1)));
    bar.setAttribute('aria-valuenow', String(counts.acknowledged));
    bar.setAttribute('aria-label', label);
    bar.setAttribute('aria-valuetext', label);
    setText(headline, total > 0 ? t('progress.headline', {count: counts.acknowledged, total}) : t('progress.none'));

    clear(legend);
    for (const state of RECIPIENT_STATES.slice(1)) {
      if (!full && counts[state] === 0) continue;
      legend.appendChild(h('li', {class: `legend-${state}`, title: t(`progress.hint.${state}`)},
        h('span', {class: `swatch seg-${state}`, 'aria-hidden': 'true'}),
        t(`progress.${state}`, {count: counts[state]})));
    }
  }

  return {el: root, update};
}

// Every recipient has acknowledged: nothing is left to wait for, whatever its expiry says.
export function isComplete(alert) {
  const counts = countsOf(alert);
  return alert.state !== 'cancelled' && counts.total > 0 && counts.acknowledged === counts.total;
}

export function alertBadge(alert) {
  if (isComplete(alert)) return h('span', {class: 'badge badge-complete', text: t('alert.state.complete')});
  return alertStateBadge(alert);
}

// Why a recipient is where it is, from what the server says of its workstation now:
// {code, el}, the code kept for tests and styles, el the words (or null).
export function recipientReason(r) {
  const said = (code, ...content) => ({code, el: h('span', {class: `reason reason-${code}`}, ...content)});
  // A delivered one waits too when an urgent alert took its place on screen.
  if (r.state === 'queued' || r.state === 'delivered') {
    if (Number.isInteger(r.waiting_behind)) {
      const [before, after] = t('reason.behind', {id: '\u0000'}).split('\u0000');
      return said('behind', before,
        h('a', {href: `#/alerts/${r.waiting_behind}`, text: t('reason.behindId', {id: r.waiting_behind})}),
        after, r.online === false ? t('reason.andOffline') : '');
    }
    if (r.online === false) return said('offline', t('reason.offline'));
    if (r.online === true && r.state === 'queued') return said('starting', t('reason.starting'));
  }
  if (r.state === 'expired' || r.state === 'cancelled') {
    return r.delivered_at ? said('shown', t('reason.shown')) : said('never', t('reason.never'));
  }
  return {code: '', el: null};
}

// A duration in ms as a person reads it: tenths of a second below ten seconds.
function durationText(ms) {
  if (!Number.isFinite(ms)) return '—';
  if (ms < 10000) {
    return `${new Intl.NumberFormat(locale(), {maximumFractionDigits: 1}).format(ms / 1000)} s`;
  }
  return formatDuration(ms / 1000);
}

// The alert's delivery report, a section printable on its own (style.css: print).
export function deliveryReport(id) {
  const heading = h('h2', {id: 'delivery-report-heading', text: t('report.title')});
  const print = h('button', {type: 'button', id: 'print-report', text: t('report.print')});
  const exportLink = h('a', {id: 'export-report', class: 'button', text: t('report.export'), download: ''});
  const meta = h('p', {class: 'report-meta'});
  const figures = h('dl', {class: 'report-figures'});
  const times = h('tbody');
  const targets = h('tbody');
  const numCol = (key) => h('th', {scope: 'col', class: 'num', text: t(key)});
  const el = h('section', {id: 'delivery-report', class: 'delivery-report', 'aria-labelledby': 'delivery-report-heading', hidden: true},
    h('div', {class: 'section-head'}, heading, h('div', {class: 'toolbar'}, print, exportLink)),
    meta, figures,
    h('table', {class: 'data report-times', id: 'report-times'},
      h('caption', {text: t('report.times')}),
      h('thead', null, h('tr', null, h('th', {scope: 'col', text: t('report.measure')}),
        numCol('report.count'), numCol('report.median'), numCol('report.p90'), numCol('report.slowest'))),
      times),
    h('table', {class: 'data report-targets', id: 'report-targets'},
      h('caption', {text: t('report.byTarget')}),
      h('thead', null, h('tr', null, h('th', {scope: 'col', text: t('report.target')}),
        numCol('report.recipients'), numCol('report.acknowledged'), numCol('report.unread'))),
      targets),
    h('p', {class: 'report-note', text: t('report.note')}));
  print.addEventListener('click', () => window.print());

  function show(report) {
    el.hidden = false;
    exportLink.href = `/api/v1/alerts/${id}/report.csv?lang=${language()}`;
    setText(meta, t('report.meta', {id: report.id, subject: report.subject, date: formatDate(report.created_at)}));
    const item = (key, value) => [h('dt', {text: t(key)}), h('dd', {dataset: {figure: key.slice(7)}, text: String(value)})];
    clear(figures);
    figures.append(...item('report.recipients', report.recipients),
      ...item('report.acknowledged', report.acknowledged), ...item('report.unread', report.unread));
    clear(times);
    for (const measure of ['first_delivery', 'acknowledgement']) {
      const m = report[measure] || {};
      times.appendChild(h('tr', {dataset: {measure}},
        h('th', {scope: 'row', text: t(`report.${measure}`)}),
        h('td', {class: 'num', dataset: {ms: String(m.count ?? 0)}, text: String(m.count ?? 0)}),
        ...['median_ms', 'p90_ms', 'slowest_ms'].map((key) =>
          h('td', {class: 'num', dataset: {ms: m[key] === null || m[key] === undefined ? '' : String(m[key])}, text: durationText(m[key])}))));
    }
    clear(targets);
    const rows = [...(report.targets || [])];
    if (report.unmatched && report.unmatched.recipients > 0) rows.push({...report.unmatched, unmatched: true});
    for (const row of rows) {
      targets.appendChild(h('tr', {dataset: {target: row.unmatched ? '' : row.target}},
        h('th', {scope: 'row'}, row.unmatched ? t('report.unmatched')
          // A saved group's member names the group it came from.
          : row.from ? [targetLabel(row.from), ' → ', targetLabel(row.target)] : targetLabel(row.target)),
        ...['recipients', 'acknowledged', 'unread'].map((key) => h('td', {class: 'num', text: String(row[key])}))));
    }
  }

  return {el, show};
}
