// Recipient entries as people type them: "machine:NAME", "login:NAME", "saved:NAME" (a saved
// group), "group:NAME" and "ou:DN" (from the directory), or a bare NAME, taken for a machine only
// when it looks like one (see bareMachine).

import {h} from './dom.js';
import {t} from './i18n.js';

export const TARGET_KINDS = ['machine', 'login', 'saved', 'group', 'ou'];

// A bare word is a machine when a known workstation has that name, or when it reads like a
// machine's name or pattern (a digit, * or ?: PC-COMPTA-01, SRV2, PC-*). "Direction",
// "jdupont" or "Jean-Marc" may as well be a group or a login, and taking them for a machine would
// send to nobody without a word: the person is asked to say which.
function bareMachine(value, knownMachines) {
  if (/\s/.test(value)) return false;
  if (knownMachines && knownMachines.has(value.toLowerCase())) return true;
  return /[0-9*?]/.test(value);
}

// {target: 'kind:NAME'} | {everyone: true} | {error: 'message'}. knownMachines: the lowercased
// names of the known workstations, when the caller has them.
export function parseTarget(text, knownMachines = null) {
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
  if (!bareMachine(value, knownMachines)) return {error: t('target.choose', {name: value})};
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
