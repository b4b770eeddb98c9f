// Recipient entries as people type them: "machine:NAME", "login:NAME", "saved:NAME" (a saved
// group), "group:NAME" and "ou:DN" (from the directory), or a bare NAME, which is a machine.

import {h} from './dom.js';
import {t} from './i18n.js';

export const TARGET_KINDS = ['machine', 'login', 'saved', 'group', 'ou'];

// {target: 'kind:NAME'} | {everyone: true} | {error: 'message'}
export function parseTarget(text) {
  const value = text.trim();
  if (!value) return {error: t('target.empty')};
  if (value === '*') return {everyone: true};
  const prefixed = /^([A-Za-z]+):(.*)$/s.exec(value);
  if (prefixed) {
    const kind = prefixed[1].toLowerCase();
    const name = prefixed[2].trim();
    if (!TARGET_KINDS.includes(kind)) return {error: t('target.unknownKind', {kind: prefixed[1]})};
    if (!name) return {error: t('target.empty')};
    return {target: `${kind}:${name}`};
  }
  return {target: `machine:${value}`};
}

export function splitTarget(target) {
  const colon = target.indexOf(':');
  if (colon < 0) return {kind: null, name: target};
  return {kind: target.slice(0, colon), name: target.slice(colon + 1)};
}

export function sameTarget(a, b) {
  return a.toLowerCase() === b.toLowerCase();
}

// "Poste PC-COMPTA-*": the kind in words, then the name as typed.
export function targetLabel(target) {
  if (target === '*') return h('span', {class: 'target'}, h('span', {class: 'target-name', text: t('target.everyone')}));
  const {kind, name} = splitTarget(target);
  const known = TARGET_KINDS.includes(kind);
  return h('span', {class: 'target'},
    known ? [h('span', {class: 'target-kind', text: t(`target.kind.${kind}`)}), ' '] : null,
    h('span', {class: 'target-name', text: known ? name : target}));
}
