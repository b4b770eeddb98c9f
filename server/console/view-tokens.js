import {h, clear, field, setText, fill} from './dom.js';
import {t} from './i18n.js';
import {get, post, del, seg} from './api.js';
import {pageTitle, messageArea, notice, dateCell, confirmDialog, errorText, copyText} from './ui.js';
import {isAdmin} from './session.js';

export function tokensView({root, scope}) {
  // An administrator sees, and may revoke, every account's tokens.
  const everyone = isAdmin();
  const messages = messageArea('tokens-message');
  const label = h('input', {type: 'text', id: 'token-label', maxLength: 200, autocomplete: 'off'});
  const password = h('input', {type: 'password', id: 'token-password', autocomplete: 'current-password'});
  const create = h('button', {type: 'submit', id: 'token-create', class: 'primary', text: t('tokens.create')});
  const fresh = h('div', {class: 'token-fresh', id: 'token-fresh'});
  // The token whose secret is on show: revoking it takes the secret and its notice away.
  let freshId = null;
  const tbody = h('tbody');
  const table = h('table', {class: 'data tokens-table', id: 'tokens'},
    h('caption', {class: 'visually-hidden', text: t(everyone ? 'tokens.captionAll' : 'tokens.caption')}),
    h('thead', null, h('tr', null,
      (everyone ? ['label', 'account', 'created', 'used', 'actions'] : ['label', 'created', 'used', 'actions'])
        .map((col) => h('th', {scope: 'col', text: t(`tokens.col.${col}`)})))),
    tbody);
  const empty = h('p', {class: 'empty', text: t('tokens.empty'), hidden: true});

  function draw(tokens) {
    clear(tbody);
    for (const token of tokens) {
      // The label the server gives the token it makes at its first start, in the page's words.
      const name = token.label === 'first-start token' ? t('tokens.firstStart') : token.label || t('tokens.unnamed');
      tbody.appendChild(h('tr', {dataset: {tokenId: token.id, account: token.account}},
        h('th', {scope: 'row', class: 'strong'}, name,
          token.command_line ? h('span', {class: 'badge badge-self', text: t('tokens.commandLine')}) : null),
        everyone ? h('td', {class: 'token-account', text: token.account}) : null,
        h('td', null, dateCell(token.created_at)),
        h('td', null, token.last_used_at ? dateCell(token.last_used_at) : t('tokens.neverUsed')),
        h('td', {class: 'actions'},
          h('button', {type: 'button', class: 'revoke danger-quiet', text: t('tokens.revoke'),
            'aria-label': t('tokens.revokeOne', {label: name}), on: {click: () => revoke(token, name)}}))));
    }
    table.hidden = tokens.length === 0;
    empty.hidden = tokens.length > 0;
  }

  async function load() {
    try {
      const answer = await get(everyone ? '/api/v1/tokens?all=true' : '/api/v1/tokens');
      if (scope.alive) draw(answer.tokens || []);
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
  }

  // The token itself comes once, in the answer to its creation: shown here until the page is left.
  function showFresh(answer) {
    const value = h('code', {id: 'token-value', class: 'token-value', text: answer.token});
    const status = h('span', {class: 'copy-status', role: 'status'});
    const copy = h('button', {type: 'button', id: 'token-copy', text: t('tokens.copy'), on: {click: async () => {
      const done = await copyText(answer.token, value);
      setText(status, done ? t('tokens.copied') : t('tokens.copyManually'));
    }}});
    freshId = answer.id;
    fill(fresh, notice('warning',
      h('p', {class: 'strong', text: t('tokens.once', {label: answer.label || ''})}),
      h('div', {class: 'token-line'}, value, copy, status),
      h('p', {class: 'hint', text: t('tokens.usage')})));
    copy.focus();
  }

  async function revoke(token, name) {
    const ok = await confirmDialog({
      title: t('tokens.revokeTitle'),
      // The server's own command line (vigilon-server send, status) uses this one.
      message: token.command_line ? t('tokens.revokeCommandLine', {label: name}) : t('tokens.revokeText', {label: name}),
      ok: t('tokens.revoke'),
      danger: true,
    });
    if (!ok) return;
    try {
      await del(`/api/v1/tokens/${seg(String(token.id))}`);
      if (token.id === freshId) {
        freshId = null;
        clear(fresh);
      }
      messages.show('success', t('tokens.revoked', {label: name}));
    } catch (error) {
      messages.show('error', errorText(error));
    }
    await load();
  }

  const form = h('form', {class: 'inline-form', noValidate: true},
    field(t('tokens.label'), label, t('tokens.labelHint')),
    field(t('tokens.password'), password, t('tokens.passwordHint')), create);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    messages.clear();
    if (!label.value.trim()) {
      messages.show('error', t('tokens.labelMissing'));
      label.focus();
      return;
    }
    if (!password.value) {
      messages.show('error', t('tokens.passwordMissing'));
      password.focus();
      return;
    }
    create.disabled = true;
    try {
      const answer = await post('/api/v1/tokens', {label: label.value.trim(), password: password.value});
      if (!scope.alive) return;
      label.value = '';
      password.value = '';
      showFresh(answer);
      await load();
    } catch (error) {
      password.value = '';
      if (scope.alive) messages.show('error', errorText(error, {403: t('tokens.passwordWrong')}));
    } finally {
      create.disabled = false;
    }
  });

  table.hidden = true;
  root.append(pageTitle(t('tokens.title')),
    h('p', {class: 'intro', text: t('tokens.intro')}),
    messages.el, form, fresh,
    h('h2', {text: t(everyone ? 'tokens.all' : 'tokens.yours')}),
    h('div', {class: 'table-scroll'}, table), empty);
  load();
}
