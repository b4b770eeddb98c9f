import {h, clear, field} from './dom.js';
import {t} from './i18n.js';
import {get, put, del, seg} from './api.js';
import {canSend} from './session.js';
import {pageTitle, messageArea, dateCell, confirmDialog, formDialog, errorText} from './ui.js';
import {parseTarget, targetLabel} from './targets.js';

const byName = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

export function groupNameProblem(name) {
  if (name.length === 0) return t('groups.nameMissing');
  if ([...name].length > 64) return t('groups.nameLong');
  // eslint-disable-next-line no-control-regex
  if (/[/\u0000-\u001f\u007f]/.test(name)) return t('groups.nameChars');
  return null;
}

// One member per line; blank lines are skipped, a bare name is a machine.
export function parseMembers(text) {
  const members = [];
  const problems = [];
  text.split(/\r\n|\r|\n/).forEach((line, index) => {
    if (!line.trim()) return;
    const parsed = parseTarget(line);
    if (parsed.everyone) problems.push(t('groups.memberEveryone', {line: index + 1}));
    else if (parsed.error) problems.push(t('groups.memberLine', {line: index + 1, error: parsed.error}));
    else members.push(parsed.target);
  });
  return {members, problems};
}

export function groupsView({root, scope}) {
  const messages = messageArea('groups-message');
  // Senders keep the groups they send to; readers only look.
  const mayEdit = canSend();
  const tbody = h('tbody');
  const table = h('table', {class: 'data groups-table', id: 'groups'},
    h('caption', {class: 'visually-hidden', text: t('groups.caption')}),
    h('thead', null, h('tr', null,
      h('th', {scope: 'col', text: t('groups.col.name')}),
      h('th', {scope: 'col', text: t('groups.col.members')}),
      h('th', {scope: 'col', text: t('groups.col.updated')}),
      h('th', {scope: 'col', text: t('groups.col.actions')}))),
    tbody);
  const empty = h('p', {class: 'empty', text: t('groups.empty'), hidden: true});
  let groups = [];

  function draw() {
    clear(tbody);
    for (const group of groups) {
      const actions = [];
      if (canSend()) {
        actions.push(h('a', {href: `#/send?to=${encodeURIComponent(`saved:${group.name}`)}`, text: t('groups.alert'),
          'aria-label': t('groups.alertOne', {name: group.name})}));
      }
      if (mayEdit) {
        actions.push(h('button', {type: 'button', class: 'edit', text: t('common.edit'),
          'aria-label': t('groups.editOne', {name: group.name}), on: {click: () => edit(group)}}));
        actions.push(h('button', {type: 'button', class: 'delete danger-quiet', text: t('common.delete'),
          'aria-label': t('groups.deleteOne', {name: group.name}), on: {click: () => remove(group)}}));
      }
      tbody.appendChild(h('tr', {dataset: {group: group.name}},
        h('th', {scope: 'row', class: 'strong', text: group.name}),
        h('td', null, h('ul', {class: 'targets'}, (group.members || []).map((m) => h('li', null, targetLabel(m))))),
        h('td', null, dateCell(group.updated_at)),
        h('td', {class: 'actions'}, actions)));
    }
    table.hidden = groups.length === 0;
    empty.hidden = groups.length > 0;
  }

  async function load() {
    try {
      const answer = await get('/api/v1/groups');
      if (!scope.alive) return;
      groups = (answer.groups || []).slice().sort((a, b) => byName.compare(a.name, b.name));
      draw();
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
  }

  async function edit(group) {
    const creating = !group;
    const saved = await formDialog({
      id: 'group-dialog',
      title: creating ? t('groups.newTitle') : t('groups.editTitle', {name: group.name}),
      ok: t('common.save'),
      build(form) {
        const name = h('input', {type: 'text', id: 'group-name', value: creating ? '' : group.name,
          readOnly: !creating, required: true, maxLength: 64, autocomplete: 'off'});
        const members = h('textarea', {id: 'group-members', rows: 10, spellcheck: false,
          value: creating ? '' : (group.members || []).join('\n')});
        form.append(field(t('groups.name'), name, creating ? null : t('groups.nameFixed')),
          field(t('groups.members'), members, t('groups.membersHint')));
        return () => ({name: name.value.trim(), members: members.value});
      },
      async submit(values) {
        const problem = groupNameProblem(values.name);
        if (problem) throw new Error(problem);
        if (creating && groups.some((g) => g.name === values.name)) throw new Error(t('groups.exists', {name: values.name}));
        const {members, problems} = parseMembers(values.members);
        if (problems.length > 0) throw new Error(problems.join(' '));
        if (members.length === 0) throw new Error(t('groups.noMembers'));
        return (await put(`/api/v1/groups/${seg(values.name)}`, {members})) || {name: values.name};
      },
    });
    if (saved && scope.alive) {
      messages.show('success', t('groups.saved', {name: saved.name || ''}));
      await load();
    }
  }

  async function remove(group) {
    const ok = await confirmDialog({
      title: t('groups.deleteTitle'),
      message: t('groups.deleteText', {name: group.name}),
      ok: t('common.delete'),
      danger: true,
    });
    if (!ok) return;
    try {
      await del(`/api/v1/groups/${seg(group.name)}`);
      messages.show('success', t('groups.deleted', {name: group.name}));
    } catch (error) {
      messages.show('error', errorText(error, {404: t('groups.gone', {name: group.name})}));
    }
    await load();
  }

  const actions = mayEdit
    ? [h('button', {type: 'button', id: 'group-new', class: 'primary', text: t('groups.new'), on: {click: () => edit(null)}})]
    : [];
  table.hidden = true;
  root.append(pageTitle(t('groups.title'), ...actions),
    h('p', {class: 'intro', text: t('groups.intro')}),
    messages.el, h('div', {class: 'table-scroll'}, table), empty);
  load();
}
