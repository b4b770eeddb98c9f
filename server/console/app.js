// The console's shell: the session, the header, and the hash routes that pick a view.

import {h, clear, setText} from './dom.js';
import {t, detectLanguage, setLanguage, language, locale, LANGUAGES, formatDuration} from './i18n.js';
import {api, setCsrf, onUnauthorized, lastCallAt} from './api.js';
import {startEvents, stopEvents, subscribe, workstationCounts, isLinkUp, isFigureFresh} from './events.js';
import {session, setSession, canSend, isAdmin} from './session.js';
import {notice, closeAllDialogs, errorText} from './ui.js';
import {loginView} from './view-login.js';
import {sendView} from './view-send.js';
import {alertsView} from './view-alerts.js';
import {alertView} from './view-alert.js';
import {workstationsView} from './view-workstations.js';
import {groupsView} from './view-groups.js';
import {accountsView} from './view-accounts.js';
import {auditView} from './view-audit.js';
import {tokensView} from './view-tokens.js';
import {passwordView} from './view-password.js';
import {plansView} from './view-plans.js';

const everyone = () => true;

// nav: the header link that is current on this route; allowed: who may open it.
const ROUTES = {
  login: {view: loginView, title: 'login.title'},
  send: {view: sendView, title: 'nav.send', nav: 'send', allowed: canSend},
  alerts: {view: alertsView, title: 'nav.alerts', nav: 'alerts', allowed: everyone},
  alert: {view: alertView, title: 'alert.title', nav: 'alerts', allowed: everyone},
  workstations: {view: workstationsView, title: 'nav.workstations', nav: 'workstations', allowed: everyone},
  groups: {view: groupsView, title: 'nav.groups', nav: 'groups', allowed: everyone},
  accounts: {view: accountsView, title: 'nav.accounts', nav: 'accounts', allowed: isAdmin},
  audit: {view: auditView, title: 'nav.audit', nav: 'audit', allowed: isAdmin},
  tokens: {view: tokensView, title: 'nav.tokens', nav: 'tokens', allowed: everyone},
  password: {view: passwordView, title: 'password.title', allowed: everyone},
  plans: {view: plansView, title: 'nav.plans', nav: 'plans', allowed: everyone},
};

const NAV = ['send', 'alerts', 'plans', 'workstations', 'groups', 'accounts', 'audit', 'tokens'];

const headerEl = document.getElementById('app-header');
const mainEl = document.getElementById('main');

let returnTo = null;
let sessionEnded = false;
let scope = null;
let lastPath = null;
let onlineEl = null;
let linkEl = null;
// Set once the link has been down past the grace delay; cleared only by a fresh figure, so that
// the header never passes an old figure off as the current one.
let figureStale = false;

export function parseRoute(hash) {
  const [path, search = ''] = hash.replace(/^#\/?/, '').split('?');
  const parts = path.split('/').filter(Boolean);
  const params = new URLSearchParams(search);
  if (parts.length === 0) return {name: 'default', params};
  if (parts[0] === 'alerts' && parts.length === 2) {
    const id = /^[1-9][0-9]{0,15}$/.test(parts[1]) ? Number(parts[1]) : null;
    return id ? {name: 'alert', id, params} : {name: 'notfound', params};
  }
  if (parts.length === 1 && Object.hasOwn(ROUTES, parts[0]) && parts[0] !== 'alert') {
    return {name: parts[0], params};
  }
  return {name: 'notfound', params};
}

// replace: no new history entry (redirects).
function go(hash, {replace = false} = {}) {
  if (location.hash === hash) {
    render();
  } else if (replace) {
    history.replaceState(null, '', hash);
    render();
  } else {
    location.hash = hash;
  }
}

function makeScope() {
  const disposers = [];
  return {
    alive: true,
    onDispose(fn) {
      disposers.push(fn);
    },
    subscribe(type, fn) {
      disposers.push(subscribe(type, fn));
    },
    interval(fn, ms) {
      const id = setInterval(fn, ms);
      disposers.push(() => clearInterval(id));
    },
    dispose() {
      this.alive = false;
      for (const fn of disposers.splice(0)) {
        try {
          fn();
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
}

async function checkSession() {
  const answer = await api('GET', '/api/v1/session');
  if (answer && answer.csrf) setCsrf(answer.csrf);
}

function signedIn(answer) {
  setSession(answer);
  setCsrf(answer.csrf);
  sessionEnded = false;
  startEvents(checkSession);
  watchIdle();
}

function signedOut() {
  setSession(null);
  setCsrf(null);
  stopEvents();
  closeAllDialogs();
  watchIdle();
}

// The server ends a session that made no request for a while: say so before it happens, with
// a way to stay. The live stream does not count (it is one long request), so a page left open
// on a screen does end, as it should.
const IDLE_WARNING_MS = 2 * 60 * 1000;
let idleTimer = null;
let idleEl = null;

function idleWarning(leftMs) {
  if (!idleEl) {
    const text = h('span', {class: 'idle-text'});
    const stay = h('button', {type: 'button', id: 'idle-stay', class: 'primary', text: t('idle.stay'),
      on: {click: async () => {
        stay.disabled = true;
        try {
          await checkSession();
        } catch (error) {
          if (error.status !== 401) showGlobalError(errorText(error));
        } finally {
          stay.disabled = false;
          checkIdle();
        }
      }}});
    idleEl = h('div', {id: 'idle-warning', class: 'notice notice-warning idle-warning', role: 'status'}, text, stay);
    document.body.appendChild(idleEl);
  }
  setText(idleEl.querySelector('.idle-text'),
    t('idle.text', {wait: formatDuration(Math.max(1, Math.ceil(leftMs / 1000)))}));
}

function checkIdle() {
  const who = session();
  const idleMs = who && who.idle_seconds ? who.idle_seconds * 1000 : 0;
  const left = idleMs ? lastCallAt() + idleMs - Date.now() : Infinity;
  if (left <= IDLE_WARNING_MS && left > 0) {
    idleWarning(left);
    return;
  }
  if (idleEl) {
    idleEl.remove();
    idleEl = null;
  }
  // Over: a request finds the session gone and brings the login view with its notice.
  if (left <= 0) checkSession().catch(() => {});
}

function watchIdle() {
  clearInterval(idleTimer);
  idleTimer = session() ? setInterval(checkIdle, 5000) : null;
  checkIdle();
}

onUnauthorized(() => {
  const route = parseRoute(location.hash);
  if (!session() && route.name === 'login') return;
  if (session()) sessionEnded = true;
  signedOut();
  if (route.name !== 'login' && route.name !== 'default') returnTo = location.hash;
  go('#/login', {replace: true});
});

async function logout(button) {
  button.disabled = true;
  try {
    await api('DELETE', '/api/v1/session');
  } catch (error) {
    if (error.status !== 401) {
      button.disabled = false;
      showGlobalError(t('header.logoutFailed', {error: errorText(error)}));
      return;
    }
  }
  returnTo = null;
  signedOut();
  go('#/login');
}

function showGlobalError(text) {
  const area = document.getElementById('global-message');
  if (area) area.replaceChildren(notice('error', text));
}

function changeLanguage(value) {
  setLanguage(value, true);
  render({keepFocus: true});
  const select = document.getElementById('lang-switch');
  if (select) select.focus();
}

function languageSwitch() {
  const select = h('select', {id: 'lang-switch', on: {change: () => changeLanguage(select.value)}},
    LANGUAGES.map((code) => h('option', {value: code, text: t(`lang.${code}`), lang: code})));
  select.value = language();
  return [h('label', {for: 'lang-switch', class: 'visually-hidden', text: t('header.language')}), select];
}

function updateOnline() {
  if (!onlineEl) return;
  const counts = workstationCounts();
  setText(onlineEl.number, counts ? String(counts.online) : '–');
  setText(onlineEl.label, t('header.online', {count: counts ? counts.online : 0}));
  onlineEl.root.title = counts && Number.isFinite(counts.known)
    ? t('header.onlineOfKnown', {count: counts.online, known: counts.known})
    : '';
  showFigureAge(counts);
}

function showFigureAge(counts) {
  if (isFigureFresh()) figureStale = false;
  const stale = figureStale && Boolean(counts);
  onlineEl.root.classList.toggle('online-stale', stale);
  onlineEl.stale.hidden = !stale;
  if (stale) {
    const time = new Intl.DateTimeFormat(locale(), {timeStyle: 'short'}).format(counts.at);
    setText(onlineEl.stale, t('header.staleSince', {time}));
  }
}

function updateLink() {
  if (!isLinkUp()) figureStale = true;
  if (linkEl) linkEl.hidden = isLinkUp() || !session();
  updateOnline();
}

subscribe('workstations', updateOnline);
subscribe('link', () => {
  // Give a brief drop a moment before saying so.
  setTimeout(updateLink, isLinkUp() ? 0 : 3000);
});

function renderHeader(route) {
  clear(headerEl);
  onlineEl = null;
  linkEl = null;
  const who = session();
  const brand = h('div', {class: 'brand'},
    h('span', {class: 'brand-mark', 'aria-hidden': 'true'}), h('span', {text: 'Vigilon'}));
  const tools = h('div', {class: 'header-tools'});
  if (who) {
    const number = h('span', {id: 'online-count'});
    const label = h('span', {class: 'online-label'});
    const stale = h('span', {class: 'online-stale-note', id: 'online-stale', hidden: true});
    const root = h('span', {class: 'online'}, h('span', {class: 'online-dot', 'aria-hidden': 'true'}), number, ' ', label, stale);
    onlineEl = {root, number, label, stale};
    linkEl = h('span', {class: 'link-down', role: 'status', text: t('header.linkDown'), hidden: true});
    const logoutButton = h('button', {type: 'button', id: 'logout', class: 'quiet', text: t('header.logout'),
      on: {click: () => logout(logoutButton)}});
    tools.append(root, linkEl,
      h('span', {class: 'who'},
        h('a', {class: 'who-name', id: 'who-password', href: '#/password', text: who.display_name || who.name,
          title: t('header.changePassword', {name: who.name})}),
        h('span', {class: 'who-role', text: t(`role.${who.role}`)})),
      ...languageSwitch(), logoutButton);
  } else {
    tools.append(...languageSwitch());
  }
  const top = h('div', {class: 'header-top'}, brand, tools);
  headerEl.appendChild(top);
  if (who) {
    const current = ROUTES[route.name] ? ROUTES[route.name].nav : null;
    const links = NAV.filter((name) => ROUTES[name].allowed()).map((name) =>
      h('li', null, h('a', {href: `/#/${name}`, dataset: {nav: name}, text: t(`nav.${name}`),
        'aria-current': name === current ? 'page' : null})));
    headerEl.appendChild(h('nav', {class: 'main-nav', 'aria-label': t('header.navigation')}, h('ul', null, links)));
    updateOnline();
    updateLink();
  }
}

// The server answers any address it has no file for with this page (and a 404): the console
// says so itself rather than open some view under a wrong address.
function unknownPath() {
  return location.pathname !== '/' && location.pathname !== '/index.html';
}

function renderUnknownPath() {
  if (scope) scope.dispose();
  closeAllDialogs();
  scope = makeScope();
  document.documentElement.lang = language();
  document.title = `${t('common.notFound')} · Vigilon`;
  renderHeader({name: 'notfound'});
  clear(mainEl);
  mainEl.append(
    h('h1', {class: 'page-title', id: 'not-found', tabindex: '-1', text: t('common.notFound')}),
    notice('info', t('common.notFoundText')),
    h('p', null, h('a', {href: '/', id: 'not-found-home', text: t('common.toConsole')})));
}

function render({keepFocus = false} = {}) {
  if (unknownPath()) {
    renderUnknownPath();
    return;
  }
  const route = parseRoute(location.hash);
  if (!session()) {
    if (route.name !== 'login') {
      if (route.name !== 'default') returnTo = location.hash;
      go('#/login', {replace: true});
      return;
    }
  } else if (route.name === 'login' || route.name === 'default') {
    const target = returnTo && parseRoute(returnTo).name !== 'login' ? returnTo : '#/alerts';
    returnTo = null;
    go(target, {replace: true});
    return;
  }

  if (scope) scope.dispose();
  closeAllDialogs();
  scope = makeScope();
  document.documentElement.lang = language();
  renderHeader(route);
  clear(mainEl);
  const global = h('div', {id: 'global-message', class: 'message-area'});
  mainEl.appendChild(global);

  const def = ROUTES[route.name];
  if (!def) {
    document.title = `${t('common.notFound')} · Vigilon`;
    mainEl.appendChild(h('h1', {class: 'page-title', tabindex: '-1', text: t('common.notFound')}));
    mainEl.appendChild(notice('info', t('common.notFoundText')));
  } else if (def.allowed && !def.allowed()) {
    document.title = `${t(def.title)} · Vigilon`;
    mainEl.appendChild(h('h1', {class: 'page-title', tabindex: '-1', text: t(def.title)}));
    mainEl.appendChild(notice('warning', t('common.forbidden')));
  } else {
    document.title = `${t(def.title)} · Vigilon`;
    const view = h('div', {class: `view view-${route.name}`});
    mainEl.appendChild(view);
    try {
      showView(def, view, route);
    } catch (error) {
      console.error(error);
      view.appendChild(notice('error', t('common.viewFailed', {error: errorText(error)})));
    }
  }

  const path = location.hash;
  if (!keepFocus && path !== lastPath) {
    const target = mainEl.querySelector('[data-autofocus]') || mainEl.querySelector('.page-title');
    if (target) target.focus();
  }
  lastPath = path;
}

function showView(def, view, route) {
  def.view({
    root: view,
    scope,
    route,
    go,
    app: {
      signedIn(answer) {
        signedIn(answer);
        const target = returnTo && parseRoute(returnTo).name !== 'login' ? returnTo : '#/alerts';
        returnTo = null;
        go(target, {replace: true});
      },
      sessionEnded: () => sessionEnded,
      setTitle(text) {
        document.title = `${text} · Vigilon`;
      },
    },
  });
}

function renderBootError(error) {
  renderHeader({name: 'login'});
  clear(mainEl);
  const retry = h('button', {type: 'button', class: 'primary', text: t('common.retry'), on: {click: boot}});
  mainEl.append(
    h('h1', {class: 'page-title', tabindex: '-1', text: t('boot.title')}),
    notice('error', t('boot.unreachable', {error: errorText(error)})),
    retry);
  retry.focus();
}

async function boot() {
  let answer;
  try {
    answer = await api('GET', '/api/v1/session');
  } catch (error) {
    // A 401 has brought the login view already, unless the page opened on it.
    if (error.status !== 401) renderBootError(error);
    else if (!scope) render();
    return;
  }
  signedIn(answer);
  render();
}

setLanguage(detectLanguage(), false);
document.documentElement.lang = language();
window.addEventListener('hashchange', () => render());
boot();
