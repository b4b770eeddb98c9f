import {h, clear, field, checkField, uid} from './dom.js';
import {t, hasText, formatExpiry, formatDate, formatDuration} from './i18n.js';
import {get, post, put} from './api.js';
import {session} from './session.js';
import {pageTitle, notice, messageArea, confirmDialog, formDialog, errorText, flash} from './ui.js';
import {alertFace, SUBJECT_LINE_CHARS} from './face.js';
import {parseTarget, sameTarget, targetLabel} from './targets.js';

export const EXPIRY_CHOICES = [
  {value: '3600', seconds: 3600},
  {value: '14400', seconds: 14400},
  {value: '86400', seconds: 86400},
  {value: '604800', seconds: 604800},
  {value: 'never', seconds: null},
];

export const DEFAULT_EXPIRY = '86400';

// The alert being written survives a trip to another page and a change of language.
const alertDraft = {author: null, subject: '', body: '', everyone: false, to: [], expiry: '86400', urgent: false};

// When the alert goes: now, or at a time (a datetime-local value, the browser's zone), again
// each week or month.
const whenDraft = {when: 'now', at: '', repeat: ''};

function resetPlanDraft() {
  Object.assign(whenDraft, {when: 'now', at: '', repeat: ''});
}

function resetDraft() {
  Object.assign(alertDraft, {subject: '', body: '', everyone: false, to: [], urgent: false});
  // A longer or shorter life was for that alert: the next one starts from the usual again.
  alertDraft.expiry = DEFAULT_EXPIRY;
}

export function sendView({root, scope, route, go}) {
  // #/send?plan=ID changes that planned send: the form is filled from the server into a draft of
  // its own, so that an alert being written meanwhile is still there afterwards.
  const planId = /^[1-9]\d*$/.test(route.params.get('plan') || '') ? route.params.get('plan') : null;
  const draft = planId
    ? {author: '', subject: '', body: '', everyone: false, to: [], expiry: DEFAULT_EXPIRY, urgent: false}
    : alertDraft;
  const planDraft = planId ? {when: 'at', at: '', repeat: ''} : whenDraft;
  if (draft.author === null) {
    const who = session();
    draft.author = who.display_name || who.name;
  }
  // #/send?to=machine:PC-1 (from the workstations and groups pages) starts a list with it.
  const preset = planId ? [] : route.params.getAll('to');
  if (preset.length > 0) {
    draft.everyone = false;
    draft.to = [];
    for (const entry of preset) {
      const parsed = parseTarget(entry);
      if (parsed.target && !draft.to.some((x) => sameTarget(x, parsed.target))) draft.to.push(parsed.target);
    }
    history.replaceState(null, '', '#/send');
  }

  const errors = messageArea('send-error');
  const picker = templatePicker(scope, (entry) => applyTemplate(entry), () => request(), errors);
  const when = whenFields(planDraft, Boolean(planId));
  const author = h('input', {type: 'text', id: 'send-author', value: draft.author, autocomplete: 'off'});
  const subject = h('input', {type: 'text', id: 'send-subject', value: draft.subject, required: true, autocomplete: 'off'});
  const body = h('textarea', {id: 'send-body', rows: 8, value: draft.body});
  const everyone = h('input', {type: 'checkbox', id: 'send-everyone', checked: draft.everyone});
  const recipientInput = h('input', {type: 'text', id: 'send-recipient-input', list: 'send-targets',
    autocomplete: 'off', spellcheck: false, placeholder: t('send.recipientPlaceholder')});
  const addButton = h('button', {type: 'button', id: 'send-recipient-add', text: t('send.add')});
  const targets = h('datalist', {id: 'send-targets'});
  const chips = h('ul', {class: 'chips', id: 'send-recipients', 'aria-label': t('send.chosen')});
  const entryError = h('p', {class: 'field-error', id: 'send-recipient-error', role: 'alert'});
  const expiry = h('select', {id: 'send-expiry'},
    EXPIRY_CHOICES.map((choice) => h('option', {value: choice.value, text: t(`send.expiry.${choice.value}`)})));
  expiry.value = draft.expiry;
  const urgent = h('input', {type: 'checkbox', id: 'send-urgent', checked: draft.urgent});
  const submit = h('button', {type: 'submit', id: 'send-submit', class: 'primary',
    text: planId ? t('plans.saveChanges') : t('send.submit')});

  const face = alertFace(session().code_page);
  const faceNotes = h('div', {class: 'face-notes'});
  const clock = workstationClock(scope, () => drawPreview());

  function drawPreview() {
    const result = face.update({author: author.value, subject: subject.value, body: body.value, date: clock.date()});
    clear(faceNotes);
    if (result.lossy) faceNotes.appendChild(notice('warning', t('send.lossy')));
    if (result.mnemonic) faceNotes.appendChild(notice('info', t('send.mnemonic')));
    if (result.subjectCut) {
      faceNotes.appendChild(h('div', {id: 'preview-subject-long'},
        notice('warning', t('send.subjectLong', {count: SUBJECT_LINE_CHARS}))));
    }
  }

  function drawChips() {
    clear(chips);
    for (const target of draft.to) {
      chips.appendChild(h('li', {class: 'chip', dataset: {target}},
        targetLabel(target),
        h('button', {type: 'button', class: 'chip-remove', 'aria-label': t('send.remove', {target}), title: t('send.remove', {target}),
          text: '×', on: {click: () => removeTarget(target)}})));
    }
    if (draft.to.length === 0) chips.appendChild(h('li', {class: 'chips-empty', text: t('send.noRecipient')}));
    const off = everyone.checked;
    recipientInput.disabled = off;
    addButton.disabled = off;
    chips.classList.toggle('chips-off', off);
    for (const button of chips.querySelectorAll('button')) button.disabled = off;
  }

  function removeTarget(target) {
    const at = draft.to.indexOf(target);
    draft.to = draft.to.filter((x) => x !== target);
    drawChips();
    const buttons = chips.querySelectorAll('.chip-remove');
    (buttons[Math.min(at, buttons.length - 1)] || recipientInput).focus();
  }

  // Adds what the entry holds; false (with the reason shown) when it holds something unusable.
  function addEntry() {
    entryError.textContent = '';
    const parsed = parseTarget(recipientInput.value, knownMachines);
    if (parsed.error) {
      entryError.textContent = parsed.error;
      return false;
    }
    if (parsed.everyone) {
      everyone.checked = true;
      draft.everyone = true;
    } else if (draft.to.some((x) => sameTarget(x, parsed.target))) {
      entryError.textContent = t('send.duplicate', {target: parsed.target});
      return false;
    } else {
      draft.to.push(parsed.target);
    }
    recipientInput.value = '';
    drawChips();
    return true;
  }

  addButton.addEventListener('click', () => {
    addEntry();
    recipientInput.focus();
  });
  recipientInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      addEntry();
    }
  });
  everyone.addEventListener('change', () => {
    draft.everyone = everyone.checked;
    entryError.textContent = '';
    drawChips();
  });
  author.addEventListener('input', () => { draft.author = author.value; drawPreview(); });
  subject.addEventListener('input', () => { draft.subject = subject.value; drawPreview(); });
  body.addEventListener('input', () => { draft.body = body.value; drawPreview(); });
  expiry.addEventListener('change', () => { draft.expiry = expiry.value; });
  urgent.addEventListener('change', () => { draft.urgent = urgent.checked; });

  // A template fills the form, which stays free to change before it goes; a planned send being
  // changed fills it with its own expiry and time as well.
  function applyTemplate(entry, plan = false) {
    if (plan) {
      author.value = draft.author = entry.author || '';
      when.set(entry.send_at, entry.repeat || '');
    }
    subject.value = draft.subject = entry.subject || '';
    body.value = draft.body = entry.body || '';
    const to = Array.isArray(entry.to) ? entry.to : [];
    draft.everyone = to.includes('*');
    everyone.checked = draft.everyone;
    draft.to = [];
    for (const text of to) {
      if (text === '*') continue;
      const parsed = parseTarget(text);
      if (parsed.target && !draft.to.some((x) => sameTarget(x, parsed.target))) draft.to.push(parsed.target);
    }
    expiry.value = draft.expiry = plan ? exactExpiry(expiry, entry.expires_in) : expiryChoiceFor(entry.expires_in);
    // The note beside an unusual expiry follows the list.
    expiry.dispatchEvent(new Event('change'));
    urgent.checked = draft.urgent = Boolean(entry.urgent);
    entryError.textContent = '';
    errors.clear();
    drawChips();
    drawPreview();
  }

  // Completion: the workstations and saved groups known now. The machines' names also tell a
  // bare name typed in the entry for a machine.
  const knownMachines = new Set();
  (async () => {
    const options = [];
    try {
      const answer = await get('/api/v1/groups');
      for (const group of answer.groups || []) options.push([`saved:${group.name}`, t('target.kind.saved')]);
    } catch {
      // Completion is a help only.
    }
    try {
      const answer = await get('/api/v1/workstations');
      const machines = new Map();
      const logins = new Map();
      for (const w of answer.workstations || []) {
        if (w.machine) machines.set(w.machine.toLowerCase(), w.machine);
        if (w.login) logins.set(w.login.toLowerCase(), w.login);
      }
      const byName = (a, b) => a.localeCompare(b);
      for (const key of machines.keys()) knownMachines.add(key);
      for (const m of [...machines.values()].sort(byName)) options.push([`machine:${m}`, t('target.kind.machine')]);
      for (const l of [...logins.values()].sort(byName)) options.push([`login:${l}`, t('target.kind.login')]);
    } catch {
      // As above.
    }
    if (!scope.alive) return;
    for (const [value, label] of options) targets.appendChild(h('option', {value, label}));
  })();

  function request() {
    const payload = {
      subject: subject.value,
      body: body.value,
      to: everyone.checked ? ['*'] : [...draft.to],
      expires_in: expirySeconds(expiry.value),
      urgent: urgent.checked,
    };
    if (author.value.trim()) payload.author = author.value.trim();
    when.addTo(payload);
    return payload;
  }

  // A refusal of the server shows beside the button that was pressed, in view, not at the top
  // of a form the page may have scrolled away from.
  const refusal = messageArea('send-refusal');
  function showRefusal(error, byStatus) {
    if (!scope.alive) return;
    refusal.show('error', h('strong', {text: t('send.refused')}), ' ', errorText(error, byStatus));
    refusal.el.scrollIntoView({block: 'nearest'});
  }

  const form = h('form', {class: 'send-form', noValidate: true},
    errors.el,
    picker.el,
    when.el,
    field(t('send.author'), author, t('send.authorHint')),
    field(t('send.subject'), subject),
    field(t('send.body'), body),
    h('fieldset', {class: 'recipients'},
      h('legend', {text: t('send.recipients')}),
      checkField(t('send.everyone'), everyone),
      h('div', {class: 'recipient-entry'},
        h('label', {for: 'send-recipient-input', text: t('send.addRecipient')}),
        h('div', {class: 'inline'}, recipientInput, addButton),
        h('p', {class: 'hint', id: 'send-recipient-hint', text: t('send.recipientHint')}),
        entryError),
      targets,
      chips),
    field(t('send.expiry'), expiry),
    checkField(t('send.urgent'), urgent),
    h('div', {class: 'form-buttons'}, submit),
    refusal.el);
  recipientInput.setAttribute('aria-describedby', 'send-recipient-hint send-recipient-error');
  showExpiryChoice(expiry);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    errors.clear();
    if (!everyone.checked && recipientInput.value.trim() && !addEntry()) {
      recipientInput.focus();
      return;
    }
    if (!subject.value.trim()) {
      errors.show('error', t('send.needSubject'));
      subject.focus();
      return;
    }
    if (!everyone.checked && draft.to.length === 0) {
      errors.show('error', t('send.needRecipient'));
      recipientInput.focus();
      return;
    }
    if (!when.check(errors)) return;
    const payload = request();
    submit.disabled = true;
    refusal.clear();
    try {
      // Each recipient is checked first: one the server would refuse is shown in the
      // confirmation, beside the others and what they reach, and nothing is sent.
      let checked;
      try {
        checked = (await post('/api/v1/targets/resolve', {to: payload.to})).targets || [];
      } catch (error) {
        showRefusal(error);
        return;
      }
      if (!scope.alive) return;
      if (checked.some((x) => x.error)) {
        await confirmSend(payload, null, checked);
        return;
      }
      let reach;
      try {
        reach = await post('/api/v1/alerts/preview', payload);
      } catch (error) {
        showRefusal(error);
        return;
      }
      if (!scope.alive || !(await confirmSend(payload, reach, checked, planId ? t('common.save') : null))) return;
      if (planId) {
        let changed;
        try {
          changed = await put(`/api/v1/plans/${planId}`, payload);
        } catch (error) {
          // A plan that went out (or was cancelled) meanwhile is no longer there to change.
          showRefusal(error, {404: t('plans.gone'), 409: t('plans.gone')});
          return;
        }
        flash.planned = changed;
        go('#/plans');
        return;
      }
      let created;
      try {
        created = await post('/api/v1/alerts', payload);
      } catch (error) {
        showRefusal(error);
        return;
      }
      resetDraft();
      if (created.send_at) {
        resetPlanDraft();
        flash.planned = created;
        go('#/plans');
        return;
      }
      flash.sent = {id: created.id, warnings: warningTexts(created)};
      go(`#/alerts/${created.id}`);
    } finally {
      submit.disabled = false;
    }
  });

  if (planId) {
    submit.disabled = true;
    (async () => {
      try {
        const plan = ((await get('/api/v1/plans')).plans || []).find((p) => String(p.id) === planId);
        if (!scope.alive) return;
        if (!plan) {
          errors.show('error', t('plans.gone'));
          return;
        }
        applyTemplate(plan, true);
        submit.disabled = false;
      } catch (error) {
        if (scope.alive) errors.show('error', errorText(error));
      }
    })();
  }

  root.append(
    pageTitle(planId ? t('plans.editTitle') : t('send.title')),
    h('div', {class: 'send-layout'},
      form,
      h('section', {class: 'preview-column', 'aria-labelledby': 'preview-heading'},
        h('h2', {id: 'preview-heading', text: t('send.preview')}),
        h('p', {class: 'hint', text: t('send.previewHint')}),
        face.el,
        faceNotes)));
  drawChips();
  drawPreview();
  subject.dataset.autofocus = '';
}

// A text the server gave with a code: in the console's words when it knows the code.
function codedText(text, code, params) {
  return code && hasText(`apiError.${code}`) ? t(`apiError.${code}`, params || {}) : text;
}

// The warnings of a send, in the page's language.
function warningTexts(created) {
  const codes = created.warning_codes || [];
  return (created.warnings || []).map((text, i) => codedText(text, codes[i] && codes[i].code, codes[i] && codes[i].params));
}

// Each recipient as typed, with the known workstations it matches now, or why it is refused.
function targetLines(checked) {
  return h('ul', {class: 'confirm-targets', id: 'send-confirm-targets', 'aria-label': t('send.confirm.targets')},
    checked.map((x) => {
      const online = Number(x.online) || 0;
      const count = online + (Number(x.offline) || 0);
      let state = 'reach';
      let text;
      if (x.error) {
        state = 'refused';
        text = codedText(x.error, x.code, x.params);
      } else if (count === 0 && !x.patterns) {
        state = 'none';
        text = t('send.confirm.none');
      } else {
        text = t('send.confirm.reach', {count, online});
      }
      return h('li', {class: `confirm-target confirm-target-${state}`, dataset: {target: x.target, state, count: String(count)}},
        targetLabel(String(x.target)), ' — ', h('span', {class: 'confirm-target-reach', text}));
    }));
}

// reach null: some recipient is refused, and the dialog only says so (its OK button is off).
function confirmSend(payload, reach, checked = [], ok = null) {
  if (!reach) {
    const answer = confirmDialog({
      id: 'send-confirm',
      title: t('send.confirm.title'),
      details: h('div', null,
        notice('error', t('send.confirm.refused')),
        targetLines(checked)),
      ok: t('send.confirm.ok'),
    });
    document.getElementById('send-confirm-ok').disabled = true;
    return answer;
  }
  const online = Number(reach.online) || 0;
  const offline = Number(reach.offline) || 0;
  const lines = [
    h('p', {class: 'reach'},
      h('strong', {id: 'send-confirm-now', class: 'reach-number', text: String(online)}), ' ',
      t('send.confirm.now', {count: online})),
    h('p', {class: 'reach'},
      h('strong', {id: 'send-confirm-later', class: 'reach-number', text: String(offline)}), ' ',
      t('send.confirm.later', {count: offline})),
  ];
  if (checked.length > 0) lines.push(targetLines(checked));
  if (reach.patterns) lines.push(notice('info', t('send.confirm.patterns')));
  if (online + offline === 0) lines.push(notice('warning', t('send.confirm.nobody')));
  if (payload.urgent) lines.push(notice('warning', t('send.confirm.urgent')));
  lines.push(h('p', {class: 'hint', text: formatExpiry(payload.expires_in)}));
  if (payload.send_at) lines.unshift(planSentence(payload));
  const id = uid('send-confirm-body');
  return confirmDialog({
    id: 'send-confirm',
    title: t('send.confirm.title'),
    details: h('div', {id}, h('p', {class: 'confirm-subject', text: payload.subject}), lines),
    ok: ok || t('send.confirm.ok'),
  });
}

// The date the workstations would show for an alert sent now: the server's, in its zone, fetched
// again each time its minute turns. Empty until the first answer.
function workstationClock(scope, changed) {
  let text = '';
  let timer = null;
  scope.onDispose(() => clearTimeout(timer));
  async function fetchDate() {
    let wait = 60000;
    try {
      const answer = await get('/api/v1/clock');
      if (!scope.alive) return;
      wait = Math.max(1000, Number(answer.next_change_ms) || 60000) + 200;
      if (answer.workstation_date !== text) {
        text = String(answer.workstation_date);
        changed();
      }
    } catch {
      // Kept as it was; asked again below.
      if (!scope.alive) return;
    }
    timer = setTimeout(fetchDate, wait);
  }
  fetchDate();
  return {date: () => text};
}

// An expiry other than the usual one is said beside the list, so that it is not sent unseen.
function showExpiryChoice(expiry) {
  const note = h('p', {class: 'hint expiry-note', id: 'send-expiry-note', role: 'status'});
  expiry.after(note);
  const show = () => {
    const unusual = expiry.value !== DEFAULT_EXPIRY;
    expiry.classList.toggle('expiry-unusual', unusual);
    note.hidden = !unusual;
    note.textContent = unusual
      ? t('send.expiryUnusual', {choice: expiry.selectedOptions[0].text, usual: t(`send.expiry.${DEFAULT_EXPIRY}`)})
      : '';
  };
  expiry.addEventListener('change', show);
  show();
}

// ---- templates and scheduled sends ----

// The expiry choice nearest to a template's, not shorter when one is as long or longer.
function expiryChoiceFor(seconds) {
  if (seconds === null || seconds === undefined) return 'never';
  const timed = EXPIRY_CHOICES.filter((c) => c.seconds !== null);
  const fit = timed.find((c) => c.seconds >= seconds) || timed[timed.length - 1];
  return fit.value;
}

// A planned send keeps its expiry when it is changed, one of the list's or not (the API takes
// any): one that is not is added to the list for this form.
function exactExpiry(select, seconds) {
  const choice = EXPIRY_CHOICES.find((c) => c.seconds === (seconds ?? null));
  if (choice) return choice.value;
  const value = String(seconds);
  if (![...select.options].some((o) => o.value === value)) {
    select.appendChild(h('option', {value, text: formatDuration(seconds)}));
  }
  return value;
}

function expirySeconds(value) {
  const choice = EXPIRY_CHOICES.find((c) => c.value === value);
  return choice ? choice.seconds : Number(value);
}

// The picker at the top of the form: the server's templates, one choice fills the form; and the
// form as it is saved as a new one (for a sender or an administrator, as this page is).
function templatePicker(scope, apply, current, errors) {
  const select = h('select', {id: 'send-template'},
    h('option', {value: '', text: t('schedule.template.none')}));
  const save = h('button', {type: 'button', id: 'send-save-template', class: 'quiet', text: t('schedule.saveTemplate')});
  save.addEventListener('click', async () => {
    const {subject, body, to, expires_in: expiresIn, urgent} = current();
    const made = await formDialog({
      title: t('schedule.saveTemplateTitle'),
      id: 'template-dialog',
      ok: t('common.save'),
      build(form) {
        const name = h('input', {type: 'text', id: 'template-name', autocomplete: 'off', required: true, value: subject});
        form.appendChild(field(t('schedule.templateName'), name));
        return () => name.value.trim();
      },
      submit: (name) => post('/api/v1/templates', {name, subject, body, to, expires_in: expiresIn, urgent}),
    });
    if (!made || !scope.alive) return;
    templates.set(String(made.id), made);
    select.appendChild(h('option', {value: String(made.id), text: made.name}));
    select.value = String(made.id);
    errors.show('success', t('schedule.templateSaved', {name: made.name}));
  });
  const templates = new Map();
  select.addEventListener('change', () => {
    const entry = templates.get(select.value);
    if (entry) apply(entry);
  });
  (async () => {
    let answer;
    try {
      answer = await get('/api/v1/templates');
    } catch {
      return;  // the form works without them
    }
    if (!scope.alive) return;
    for (const entry of answer.templates || []) {
      templates.set(String(entry.id), entry);
      select.appendChild(h('option', {value: String(entry.id), text: entry.name}));
    }
  })();
  const el = field(t('schedule.template'), select, t('schedule.templateHint'));
  el.appendChild(save);
  return {el};
}

// Two digits for a datetime-local value.
const pad = (n) => String(n).padStart(2, '0');

// To the minute, or to the second when the time has some (a plan made through the API).
function localInputValue(date) {
  const seconds = date.getSeconds() ? `:${pad(date.getSeconds())}` : '';
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}${seconds}`;
}

// "Send now" or "at a time", with the repetition; a planned send being changed keeps a time.
function whenFields(planDraft, timed) {
  const now = h('input', {type: 'radio', name: 'send-when', id: 'send-when-now', value: 'now',
    checked: planDraft.when === 'now'});
  const later = h('input', {type: 'radio', name: 'send-when', id: 'send-when-at', value: 'at',
    checked: planDraft.when === 'at'});
  const at = h('input', {type: 'datetime-local', id: 'send-at', value: planDraft.at});
  const repeat = h('select', {id: 'send-repeat'},
    ['', 'weekly', 'monthly'].map((value) => h('option', {value, text: t(`schedule.repeat.${value || 'none'}`)})));
  repeat.value = planDraft.repeat;
  const timeBox = h('div', {class: 'send-when-time'},
    field(t('schedule.at'), at),
    field(t('schedule.repeat'), repeat, t('schedule.repeatHint')));

  function draw() {
    planDraft.when = later.checked ? 'at' : 'now';
    timeBox.hidden = !later.checked;
    if (later.checked && !at.value) {
      // An hour ahead, to the minute: a start to change rather than an empty field.
      const soon = new Date(Date.now() + 3600 * 1000);
      soon.setSeconds(0, 0);
      at.value = planDraft.at = localInputValue(soon);
    }
  }
  for (const radio of [now, later]) radio.addEventListener('change', draw);
  at.addEventListener('input', () => { planDraft.at = at.value; });
  repeat.addEventListener('change', () => { planDraft.repeat = repeat.value; });
  draw();

  const el = h('fieldset', {class: 'send-when'},
    h('legend', {text: t('schedule.when')}),
    h('div', {class: 'send-when-choice', hidden: timed},
      checkField(t('schedule.now'), now),
      checkField(t('schedule.later'), later)),
    timeBox);
  return {
    el,
    set(iso, again) {
      const date = new Date(iso);
      if (!Number.isNaN(date.getTime())) at.value = planDraft.at = localInputValue(date);
      repeat.value = planDraft.repeat = again;
    },
    // The time as the API takes it: with its offset (UTC).
    addTo(payload) {
      if (!later.checked || !at.value) return;
      const date = new Date(at.value);
      if (Number.isNaN(date.getTime())) return;
      payload.send_at = date.toISOString();
      if (repeat.value) payload.repeat = repeat.value;
    },
    check(errors) {
      if (!later.checked) return true;
      const date = new Date(at.value);
      if (!at.value || Number.isNaN(date.getTime())) {
        errors.show('error', t('schedule.needTime'));
        at.focus();
        return false;
      }
      if (date.getTime() < Date.now() - 60000) {
        errors.show('error', t('schedule.past'));
        at.focus();
        return false;
      }
      return true;
    },
  };
}

// The confirmation's first line for a planned send: when it goes, and again.
function planSentence(payload) {
  const date = formatDate(payload.send_at);
  const text = payload.repeat
    ? t(`schedule.confirm.${payload.repeat}`, {date})
    : t('schedule.confirm.at', {date});
  return h('p', {id: 'send-confirm-when', class: 'confirm-when'}, h('strong', {text}));
}
