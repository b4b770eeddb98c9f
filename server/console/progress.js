// An alert's progress: one bar split by recipient state, with the numbers written beside it so
// that the colours are never the only way to read it.

import {h, svg, clear, setText} from './dom.js';
import {t} from './i18n.js';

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
