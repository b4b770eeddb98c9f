import {h, clear, field, checkField} from './dom.js';
import {t, formatDuration} from './i18n.js';
import {get, post, patch, del, seg} from './api.js';
import {session} from './session.js';
import {pageTitle, messageArea, notice, dateCell, confirmDialog, formDialog, errorText, busy, sortableHeaders, sortedBy,
  sortTime} from './ui.js';

export const ROLES = ['administrator', 'sender', 'reader'];
const MIN_PASSWORD = 12;
const byName = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

export function accountNameProblem(name) {
  if (!/^[\p{L}\p{N}._@-]{1,64}$/u.test(name)) return t('accounts.nameRule');
  return null;
}

// null when the pair is acceptable; an empty pair is acceptable only when optional.
export function passwordProblem(password, again, optional) {
  if (optional && password === '' && again === '') return null;
  if ([...password].length < MIN_PASSWORD) return t('accounts.passwordShort', {count: MIN_PASSWORD});
  if (password !== again) return t('accounts.passwordMismatch');
  return null;
}

function roleSelect(id, value) {
  const select = h('select', {id}, ROLES.map((role) => h('option', {value: role, text: t(`role.${role}`)})));
  select.value = value;
  return select;
}

function passwordInputs(prefix) {
  return [
    h('input', {type: 'password', id: `${prefix}-password`, autocomplete: 'new-password'}),
    h('input', {type: 'password', id: `${prefix}-password2`, autocomplete: 'new-password'}),
  ];
}

const SORT_VALUES = {
  name: (a) => a.name,
  display: (a) => a.display_name,
  role: (a) => t(`role.${a.role}`),
  created: (a) => sortTime(a.created_at),
};

// Kept while the console is open, as the workstations' order is.
const accountSort = {key: null, dir: 1};

export function accountsView({root, scope}) {
  const messages = messageArea('accounts-message');
  const tbody = h('tbody');
  const headers = Object.fromEntries(Object.keys(SORT_VALUES).map((col) =>
    [col, h('th', {scope: 'col', text: t(`accounts.col.${col}`)})]));
  const table = h('table', {class: 'data accounts-table', id: 'accounts'},
    h('caption', {class: 'visually-hidden', text: t('accounts.caption')}),
    h('thead', null, h('tr', null,
      Object.values(headers),
      h('th', {scope: 'col', text: t('accounts.col.actions')}))),
    tbody);
  sortableHeaders(headers, accountSort, () => draw());
  let accounts = [];
  const me = session().name;

  function draw() {
    clear(tbody);
    for (const account of sortedBy(accounts, accountSort, (a, key) => SORT_VALUES[key](a))) {
      const self = account.name === me;
      tbody.appendChild(h('tr', {dataset: {account: account.name}},
        h('th', {scope: 'row', class: 'strong'}, account.name,
          self ? h('span', {class: 'badge badge-self', text: t('accounts.you')}) : null,
          lockedBadge(account)),
        h('td', {text: account.display_name || ''}),
        h('td', null, h('span', {class: `badge badge-role-${account.role}`, text: t(`role.${account.role}`)})),
        h('td', null, dateCell(account.created_at)),
        h('td', {class: 'actions'},
          account.locked_for ? unlockButton(account) : null,
          h('button', {type: 'button', class: 'edit', text: t('common.edit'),
            'aria-label': t('accounts.editOne', {name: account.name}), on: {click: () => edit(account)}}),
          h('button', {type: 'button', class: 'delete danger-quiet', text: t('common.delete'),
            'aria-label': t('accounts.deleteOne', {name: account.name}), on: {click: () => remove(account)}}))));
    }
  }

  // Failed logins lock an account for a while; an administrator lifts the lock at once (a new
  // password lifts it too).
  function lockedBadge(account) {
    if (!account.locked_for) return null;
    return h('span', {class: 'badge badge-locked', text: t('accounts.locked'),
      title: t('accounts.lockedFor', {wait: formatDuration(account.locked_for)})});
  }

  function unlockButton(account) {
    const button = h('button', {type: 'button', class: 'unlock', text: t('accounts.unlock'),
      'aria-label': t('accounts.unlockOne', {name: account.name})});
    button.addEventListener('click', () => busy(button, async () => {
      try {
        await post(`/api/v1/accounts/${seg(account.name)}/unlock`);
        if (scope.alive) messages.show('success', t('accounts.unlocked', {name: account.name}));
      } catch (error) {
        if (scope.alive) messages.show('error', errorText(error));
      }
      if (scope.alive) await load();
    }));
    return button;
  }

  async function load() {
    try {
      const answer = await get('/api/v1/accounts');
      if (!scope.alive) return;
      accounts = (answer.accounts || []).slice().sort((a, b) => byName.compare(a.name, b.name));
      draw();
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
  }

  async function create() {
    const made = await formDialog({
      id: 'account-dialog',
      title: t('accounts.newTitle'),
      ok: t('accounts.create'),
      build(form) {
        const name = h('input', {type: 'text', id: 'account-name', required: true, maxLength: 64,
          autocomplete: 'off', spellcheck: false});
        const display = h('input', {type: 'text', id: 'account-display', autocomplete: 'off'});
        const role = roleSelect('account-role', 'sender');
        const [password, again] = passwordInputs('account');
        form.append(
          field(t('accounts.name'), name, t('accounts.nameRule')),
          field(t('accounts.display'), display, t('accounts.displayHint')),
          field(t('accounts.role'), role, t('accounts.roleHint')),
          field(t('accounts.password'), password, t('accounts.passwordRule', {count: MIN_PASSWORD})),
          field(t('accounts.passwordAgain'), again));
        return () => ({name: name.value.trim(), display: display.value.trim(), role: role.value,
          password: password.value, again: again.value});
      },
      async submit(v) {
        const problem = accountNameProblem(v.name) || passwordProblem(v.password, v.again, false);
        if (problem) throw new Error(problem);
        try {
          return (await post('/api/v1/accounts', {name: v.name, display_name: v.display || v.name,
            role: v.role, password: v.password})) || {name: v.name};
        } catch (error) {
          throw new Error(errorText(error, {409: t('accounts.nameTaken', {name: v.name})}));
        }
      },
    });
    if (made && scope.alive) {
      messages.show('success', t('accounts.created', {name: made.name}));
      await load();
    }
  }

  async function edit(account) {
    const self = account.name === me;
    const changed = await formDialog({
      id: 'account-dialog',
      title: t('accounts.editTitle', {name: account.name}),
      ok: t('common.save'),
      build(form) {
        const display = h('input', {type: 'text', id: 'account-display', value: account.display_name || '',
          autocomplete: 'off'});
        const role = roleSelect('account-role', account.role);
        const [password, again] = passwordInputs('account');
        // A password is often changed because it leaked: the tokens made with it go too, unless unticked.
        const endTokens = h('input', {type: 'checkbox', id: 'account-end-tokens', checked: true});
        form.append(
          field(t('accounts.display'), display),
          field(t('accounts.role'), role, t('accounts.roleHint')),
          field(t('accounts.newPassword'), password, t('accounts.newPasswordHint', {count: MIN_PASSWORD})),
          field(t('accounts.passwordAgain'), again),
          checkField(t('accounts.endTokens'), endTokens),
          notice('info', self ? t('accounts.selfEnds') : t('accounts.othersEnd')));
        return () => ({display: display.value.trim(), role: role.value, password: password.value, again: again.value,
          endTokens: endTokens.checked});
      },
      async submit(v) {
        const problem = passwordProblem(v.password, v.again, true);
        if (problem) throw new Error(problem);
        const change = {};
        if (v.display && v.display !== (account.display_name || '')) change.display_name = v.display;
        if (v.role !== account.role) change.role = v.role;
        if (v.password) change.password = v.password;
        if (v.password && v.endTokens) change.end_tokens = true;
        if (Object.keys(change).length === 0) return {unchanged: true};
        await patch(`/api/v1/accounts/${seg(account.name)}`, change);
        return change;
      },
    });
    if (changed && !changed.unchanged && scope.alive) {
      messages.show('success', t('accounts.updated', {name: account.name}));
      await load();
    }
  }

  async function remove(account) {
    const self = account.name === me;
    const ok = await confirmDialog({
      title: t('accounts.deleteTitle'),
      message: self ? t('accounts.deleteSelf') : t('accounts.deleteText', {name: account.name}),
      ok: t('common.delete'),
      danger: true,
    });
    if (!ok) return;
    try {
      await del(`/api/v1/accounts/${seg(account.name)}`);
      messages.show('success', t('accounts.deleted', {name: account.name}));
    } catch (error) {
      messages.show('error', errorText(error, {409: t('accounts.lastAdmin'), 404: t('accounts.gone', {name: account.name})}));
    }
    await load();
  }

  root.append(pageTitle(t('accounts.title'),
    h('button', {type: 'button', id: 'account-new', class: 'primary', text: t('accounts.new'), on: {click: create}})),
  messages.el, h('div', {class: 'table-scroll'}, table));
  load();
}
