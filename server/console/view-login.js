import {h, field, setText} from './dom.js';
import {t, formatDuration} from './i18n.js';
import {api} from './api.js';
import {notice, errorText} from './ui.js';

export function loginView({root, scope, app}) {
  const name = h('input', {type: 'text', id: 'login-name', name: 'username', autocomplete: 'username',
    required: true, spellcheck: false, autocapitalize: 'none', dataset: {autofocus: ''}});
  const password = h('input', {type: 'password', id: 'login-password', name: 'password',
    autocomplete: 'current-password', required: true});
  const submit = h('button', {type: 'submit', id: 'login-submit', class: 'primary', text: t('login.submit')});
  const error = h('p', {id: 'login-error', class: 'form-error', role: 'alert'});

  let waitUntil = 0;
  let waitTimer = null;
  let lockedName = null;
  scope.onDispose(() => clearInterval(waitTimer));

  function endWait() {
    clearInterval(waitTimer);
    waitTimer = null;
    lockedName = null;
    submit.disabled = false;
    setText(error, '');
  }

  // Too many attempts: the server names the wait; count it down, and let the button go once
  // it is over. The lock holds for that account (and this address): another name may try,
  // and the server says so if the address is locked too.
  function startWait(seconds) {
    waitUntil = Date.now() + seconds * 1000;
    lockedName = name.value.trim();
    clearInterval(waitTimer);
    const tick = () => {
      const left = Math.ceil((waitUntil - Date.now()) / 1000);
      if (left <= 0) {
        endWait();
        return;
      }
      setText(error, t('login.tooMany', {wait: formatDuration(left)}));
    };
    submit.disabled = true;
    tick();
    waitTimer = setInterval(tick, 1000);
  }

  name.addEventListener('input', () => {
    if (lockedName !== null && name.value.trim() !== lockedName) endWait();
  });

  const form = h('form', {class: 'login-form', noValidate: true},
    field(t('login.name'), name),
    field(t('login.password'), password),
    error,
    h('div', {class: 'form-buttons'}, submit));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    setText(error, '');
    if (!name.value.trim() || !password.value) {
      setText(error, t('login.missing'));
      (name.value.trim() ? password : name).focus();
      return;
    }
    submit.disabled = true;
    let answer;
    try {
      answer = await api('POST', '/api/v1/session', {name: name.value.trim(), password: password.value},
        {loginAttempt: true});
    } catch (e) {
      if (!scope.alive) return;
      submit.disabled = false;
      password.value = '';
      if (e.status === 429) {
        startWait(e.retryAfter && e.retryAfter > 0 ? e.retryAfter : 60);
      } else if (e.status === 401) {
        setText(error, t('login.wrong'));
      } else {
        setText(error, errorText(e));
      }
      password.focus();
      return;
    }
    if (scope.alive) app.signedIn(answer);
  });

  root.append(
    h('div', {class: 'login-box'},
      h('h1', {class: 'page-title', tabindex: '-1', text: t('login.title')}),
      h('p', {class: 'login-intro', text: t('login.intro')}),
      app.sessionEnded() ? notice('info', t('login.sessionEnded')) : null,
      form));
}
