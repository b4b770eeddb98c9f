import {h, reorder} from './dom.js';
import {t, hasText} from './i18n.js';
import {get, query} from './api.js';
import {pageTitle, messageArea, dateCell, errorText, busy, sortableHeaders, sortedBy, sortTime} from './ui.js';

const PAGE = 100;

// "alert 12" links to that alert; "account NAME", "group NAME", "token N" and "workstation
// MACHINE / LOGIN" are put in words; any other subject is shown as it is.
function subjectCell(subject) {
  const text = subject == null ? '' : String(subject);
  const alert = /^alert (\d+)$/.exec(text);
  if (alert) return h('a', {href: `#/alerts/${alert[1]}`, text: t('audit.subject.alert', {id: alert[1]})});
  const other = /^(account|address|group|token|workstation) (.+)$/s.exec(text);
  if (other) return t(`audit.subject.${other[1]}`, {name: other[2]});
  return text;
}

// The server writes a detail in English words (a role, what changed, a token's label): those it
// is known to use are put in the console's language, anything else (a subject, members) is shown
// as it is.
function detailText(entry) {
  const detail = entry.detail == null ? '' : String(entry.detail);
  const role = (name) => (hasText(`role.${name}`) ? t(`role.${name}`) : name);
  switch (entry.action) {
    case 'account.create':
      return role(detail);
    case 'account.update':
      return detail.split(', ').map((piece) => {
        const changed = /^role (\S+)$/.exec(piece);
        if (changed) return t('audit.detail.role', {role: role(changed[1])});
        return hasText(`audit.detail.${piece}`) ? t(`audit.detail.${piece}`) : piece;
      }).join(', ');
    case 'token.create':
      return detail === 'first-start token' ? t('tokens.firstStart') : detail;
    case 'token.revoke': {
      const owner = /^of account (.+)$/s.exec(detail);
      return owner ? t('audit.detail.ofAccount', {name: owner[1]}) : detail;
    }
    default:
      return detail;
  }
}

function actionCell(action) {
  const key = `audit.action.${action}`;
  const label = hasText(key) ? t(key) : String(action);
  return h('span', {class: 'audit-action', title: String(action)}, label);
}

// The columns sort by what they show, the date by its time.
const SORT_VALUES = {
  at: (row) => sortTime(row.entry.at),
  account: (row) => row.entry.account,
  action: (row) => row.cells.action.textContent,
  subject: (row) => row.cells.subject.textContent,
  detail: (row) => row.cells.detail.textContent,
};

// Kept while the console is open, as the workstations' order is.
const auditSort = {key: null, dir: 1};

export function auditView({root, scope}) {
  const messages = messageArea('audit-message');
  const tbody = h('tbody');
  const headers = Object.fromEntries(Object.keys(SORT_VALUES).map((col) =>
    [col, h('th', {scope: 'col', text: t(`audit.col.${col}`)})]));
  const table = h('table', {class: 'data audit-table', id: 'audit'},
    h('caption', {class: 'visually-hidden', text: t('audit.caption')}),
    h('thead', null, h('tr', null, Object.values(headers))),
    tbody);
  // The entries loaded so far sort by a column; a further page takes its place in that order.
  const rows = [];
  const resort = () => reorder(tbody, sortedBy(rows, auditSort, (row, key) => SORT_VALUES[key](row)).map((row) => row.el));
  sortableHeaders(headers, auditSort, resort);
  const empty = h('p', {class: 'empty', text: t('audit.empty'), hidden: true});
  const more = h('button', {type: 'button', id: 'audit-more', text: t('common.more'), hidden: true});
  let next = null;

  async function loadPage() {
    try {
      const answer = await get(`/api/v1/audit${query({limit: PAGE, cursor: next})}`);
      if (!scope.alive) return;
      for (const entry of answer.entries || []) {
        const cells = {
          at: h('td', {class: 'date'}, dateCell(entry.at, {seconds: true})),
          account: h('td', {text: entry.account || '—'}),
          action: h('td', null, actionCell(entry.action)),
          subject: h('td', null, subjectCell(entry.subject)),
          detail: h('td', {class: 'detail', text: detailText(entry)}),
        };
        rows.push({entry, cells, el: h('tr', {dataset: {entryId: entry.id, action: entry.action}}, Object.values(cells))});
      }
      resort();
      next = answer.next || null;
      more.hidden = !next;
      table.hidden = rows.length === 0;
      empty.hidden = rows.length > 0;
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
  }

  more.addEventListener('click', () => busy(more, loadPage));
  table.hidden = true;
  root.append(pageTitle(t('audit.title')), messages.el, h('div', {class: 'table-scroll'}, table), empty,
    h('div', {class: 'more-row'}, more));
  loadPage();
}
