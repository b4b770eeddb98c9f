import {h, field, checkField} from './dom.js';
import {t} from './i18n.js';
import {post, setCsrf} from './api.js';
import {session, setSession} from './session.js';
import {pageTitle, messageArea, errorText} from './ui.js';
import {passwordProblem} from './view-accounts.js';

const MIN_PASSWORD = 12;

// Any account changes its own password here, asking the current one. The server ends every
// session of the account and answers with a fresh one for this page, so one stays signed in.
export function passwordView({root, scope}) {
  const messages = messageArea('password-message');
  const current = h('input', {type: 'password', id: 'password-current', autocomplete: 'current-password',
    dataset: {autofocus: ''}});
  const fresh = h('input', {type: 'password', id: 'password-new', autocomplete: 'new-password'});
  const again = h('input', {type: 'password', id: 'password-new2', autocomplete: 'new-password'});
  const endTokens = h('input', {type: 'checkbox', id: 'password-end-tokens', checked: true});
  const submit = h('button', {type: 'submit', id: 'password-submit', class: 'primary', text: t('password.submit')});
  const form = h('form', {class: 'stacked-form', noValidate: true},
    field(t('password.current'), current),
    field(t('accounts.newPassword'), fresh, t('accounts.passwordRule', {count: MIN_PASSWORD})),
    field(t('accounts.passwordAgain'), again),
    checkField(t('accounts.endTokens'), endTokens),
    h('div', {class: 'form-buttons'}, submit));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    messages.clear();
    if (!current.value) {
      messages.show('error', t('password.currentMissing'));
      current.focus();
      return;
    }
    const problem = passwordProblem(fresh.value, again.value, false);
    if (problem) {
      messages.show('error', problem);
      fresh.focus();
      return;
    }
    submit.disabled = true;
    try {
      const answer = await post('/api/v1/session/password', {current_password: current.value,
        password: fresh.value, end_tokens: endTokens.checked});
      if (answer && answer.csrf) {
        setSession(answer);
        setCsrf(answer.csrf);
      }
      if (!scope.alive) return;
      messages.show('success', t('password.changed'));
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    } finally {
      current.value = '';
      fresh.value = '';
      again.value = '';
      submit.disabled = false;
    }
  });

  root.append(pageTitle(t('password.title')),
    h('p', {class: 'intro', text: t('password.intro', {name: session() ? session().name : ''})}),
    messages.el, form);
}
