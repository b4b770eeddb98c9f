// The planned sends, soonest first, which their author or an administrator changes (in the send
// form) or cancels until they go; and the templates the send form starts from.

import {h, clear} from './dom.js';
import {t, formatDate} from './i18n.js';
import {get, del} from './api.js';
import {session, canSend, isAdmin} from './session.js';
import {pageTitle, messageArea, dateCell, confirmDialog, errorText, notice, flash} from './ui.js';
import {targetLabel} from './targets.js';

// A sender changes what they made; an administrator, anything (as the server decides).
function mayChange(createdBy) {
  return canSend() && (isAdmin() || createdBy === session().name);
}

// The recipients as the send form shows them, one after the other.
function targetsCell(to) {
  const cell = h('td', {class: 'plan-targets'});
  (to || []).forEach((target, index) => {
    if (index > 0) cell.append(', ');
    cell.append(targetLabel(target));
  });
  return cell;
}

export function plansView({root, scope}) {
  const messages = messageArea('plans-message');
  const planBody = h('tbody');
  const plansTable = h('table', {class: 'data plans-table', id: 'plans'},
    h('caption', {class: 'visually-hidden', text: t('plans.caption')}),
    h('thead', null, h('tr', null,
      h('th', {scope: 'col', text: t('plans.col.when')}),
      h('th', {scope: 'col', text: t('plans.col.subject')}),
      h('th', {scope: 'col', text: t('plans.col.to')}),
      h('th', {scope: 'col', text: t('plans.col.by')}),
      h('th', {scope: 'col', text: t('plans.col.actions')}))),
    planBody);
  const plansEmpty = h('p', {class: 'empty', id: 'plans-empty', text: t('plans.empty'), hidden: true});
  const templateBody = h('tbody');
  const templatesTable = h('table', {class: 'data templates-table', id: 'templates'},
    h('caption', {class: 'visually-hidden', text: t('templates.caption')}),
    h('thead', null, h('tr', null,
      h('th', {scope: 'col', text: t('templates.col.name')}),
      h('th', {scope: 'col', text: t('templates.col.subject')}),
      h('th', {scope: 'col', text: t('plans.col.to')}),
      h('th', {scope: 'col', text: t('plans.col.actions')}))),
    templateBody);
  const templatesEmpty = h('p', {class: 'empty', text: t('templates.empty'), hidden: true});

  if (flash.planned) {
    const plan = flash.planned;
    flash.planned = null;
    messages.show('success', t(plan.repeat ? `plans.made.${plan.repeat}` : 'plans.made',
      {subject: plan.subject, date: formatDate(plan.send_at)}));
  }

  function drawPlans(plans) {
    clear(planBody);
    for (const plan of plans) {
      const actions = [];
      if (mayChange(plan.created_by)) {
        actions.push(h('a', {class: 'button edit-plan', href: `#/send?plan=${plan.id}`, text: t('common.edit'),
          'aria-label': t('plans.editOne', {subject: plan.subject})}));
        actions.push(h('button', {type: 'button', class: 'cancel-plan danger-quiet', text: t('plans.cancel'),
          'aria-label': t('plans.cancelOne', {subject: plan.subject}), on: {click: () => cancelPlan(plan)}}));
      }
      planBody.appendChild(h('tr', {dataset: {planId: plan.id}},
        h('td', {class: 'date'}, dateCell(plan.send_at),
          plan.repeat ? h('div', {class: 'alert-meta', text: t(`plans.repeat.${plan.repeat}`)}) : null),
        h('td', {class: 'subject-cell'}, h('span', {class: 'plan-subject', text: plan.subject}),
          plan.urgent ? h('span', {class: 'badge badge-urgent', text: t('alert.urgent')}) : null),
        targetsCell(plan.to),
        h('td', {text: plan.created_by}),
        h('td', {class: 'actions'}, actions)));
    }
    plansEmpty.hidden = plans.length > 0;
    plansTable.hidden = plans.length === 0;
  }

  function drawTemplates(templates) {
    clear(templateBody);
    for (const entry of templates) {
      const actions = [];
      if (mayChange(entry.created_by)) {
        actions.push(h('button', {type: 'button', class: 'delete-template danger-quiet', text: t('common.delete'),
          'aria-label': t('templates.deleteOne', {name: entry.name}), on: {click: () => deleteTemplate(entry)}}));
      }
      templateBody.appendChild(h('tr', {dataset: {templateId: entry.id}},
        h('td', {class: 'template-name', text: entry.name}),
        h('td', {text: entry.subject}),
        targetsCell(entry.to),
        h('td', {class: 'actions'}, actions)));
    }
    templatesEmpty.hidden = templates.length > 0;
    templatesTable.hidden = templates.length === 0;
  }

  async function load() {
    try {
      const [plans, templates] = await Promise.all([get('/api/v1/plans'), get('/api/v1/templates')]);
      if (!scope.alive) return;
      drawPlans(plans.plans || []);
      drawTemplates(templates.templates || []);
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
  }

  async function cancelPlan(plan) {
    const ok = await confirmDialog({id: 'plan-cancel', title: t('plans.cancelTitle'), message: plan.subject,
      ok: t('plans.cancel'), cancel: t('plans.keep'), danger: true});
    if (!ok) return;
    try {
      await del(`/api/v1/plans/${plan.id}`);
      if (scope.alive) messages.show('success', t('plans.cancelled', {subject: plan.subject}));
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
    if (scope.alive) load();
  }

  async function deleteTemplate(entry) {
    const ok = await confirmDialog({id: 'template-delete', title: t('templates.deleteTitle', {name: entry.name}),
      ok: t('common.delete'), danger: true});
    if (!ok) return;
    try {
      await del(`/api/v1/templates/${entry.id}`);
    } catch (error) {
      if (scope.alive) messages.show('error', errorText(error));
    }
    if (scope.alive) load();
  }

  // A plan that goes out becomes an alert: the list follows.
  scope.subscribe('alerts', () => load());
  scope.interval(load, 30000);

  root.append(
    pageTitle(t('plans.title'), ...(canSend() ? [h('a', {class: 'button', href: '#/send', text: t('plans.new')})] : [])),
    messages.el,
    plansTable, plansEmpty,
    h('h2', {text: t('templates.title')}),
    h('p', {class: 'hint', text: t('templates.hint')}),
    templatesTable, templatesEmpty);
  if (!canSend()) root.appendChild(notice('info', t('plans.readOnly')));
  load();
}
