// The alert as a workstation will show it: Vigilon's alert face, with its French captions (the
// workstation's own, whatever the console's language), the text as the workstations' code page
// will carry it, the "&" of Windows labels, and the close button locked until the box is ticked.

import {h, svg, fill} from './dom.js';

// The text as it arrives on a workstation: what its code page cannot hold becomes "?". `held`
// has every character above ASCII that the page holds (the server's list, in the session).
export function asWorkstationText(text, held) {
  let out = '';
  let lossy = false;
  for (const ch of text) {
    if (ch.codePointAt(0) < 0x80 || held.has(ch)) {
      out += ch;
    } else {
      out += '?';
      lossy = true;
    }
  }
  return {text: out, lossy};
}

// Author, date and subject stay on one line: a line break (a run of CR and LF, with any NUL
// among them) becomes one space, or nothing at either end, and a NUL elsewhere is dropped. The
// body keeps one line per line break, and a break at its very end opens no extra line.
export function singleLine(text) {
  return text.replace(/[\r\n\0]+/g, (run, at) =>
    (/[\r\n]/.test(run) && at > 0 && at + run.length < text.length ? ' ' : ''));
}

export function bodyLines(text) {
  const lines = text.split(/\r\n|\r|\n/);
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// Windows labels read "&" as a mnemonic marker: a lone "&" is not shown and underlines the next
// character, "&&" shows one "&". Returns the nodes to put in the label.
export function labelNodes(text) {
  const nodes = [];
  let plain = '';
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (ch !== '&') {
      plain += ch;
    } else if (text[i + 1] === '&') {
      plain += '&';
      i += 1;
    } else if (i + 1 < text.length) {
      if (plain) nodes.push(document.createTextNode(plain));
      plain = '';
      const next = String.fromCodePoint(text.codePointAt(i + 1));
      nodes.push(h('u', {text: next}));
      i += next.length;
    }
  }
  if (plain) nodes.push(document.createTextNode(plain));
  return nodes;
}

// Text the labels would change because of "&" (a lone one is swallowed).
export function hasMnemonic(text) {
  return text.replace(/&&/g, '').includes('&');
}

// The subject shows on one line of the alert's header box, from 40 pixels in to the warning
// icon at 381: 341 pixels of MS Sans Serif bold, 11 pixels high. Its letters take 3 to 11 pixels
// and capitals about 8, so 42 characters always show whole; a longer subject may be cut off.
export const SUBJECT_LINE_CHARS = 42;

function warningIcon() {
  return svg('svg', {class: 'face-icon', viewBox: '0 0 32 32', width: '32', height: '32', 'aria-hidden': 'true', focusable: 'false'},
    svg('path', {d: 'M16 2 L30.5 29 H1.5 Z', class: 'face-icon-edge'}),
    svg('path', {d: 'M16 7 L26.5 26.5 H5.5 Z', class: 'face-icon-fill'}),
    svg('rect', {x: '14.5', y: '12', width: '3', height: '8.5', class: 'face-icon-mark'}),
    svg('rect', {x: '14.5', y: '22', width: '3', height: '3', class: 'face-icon-mark'}));
}

// Builds the face for the workstations' code page (the session's code_page); update({author,
// subject, body, date}) redraws it, `date` being the text the server writes (its clock and
// zone, which the workstations show as they get it). ids: #preview, #preview-author, #preview-subject,
// #preview-body.
export function alertFace(codePage) {
  const held = new Set(codePage.characters);
  const author = h('span', {class: 'face-value', id: 'preview-author'});
  const date = h('span', {class: 'face-value', id: 'preview-date'});
  const subject = h('span', {class: 'face-value face-red', id: 'preview-subject'});
  const body = h('div', {class: 'face-memo', id: 'preview-body', tabindex: '0', role: 'textbox',
    'aria-readonly': 'true', 'aria-multiline': 'true', 'aria-label': 'Message'});
  const tick = h('input', {type: 'checkbox', id: 'preview-seen'});
  const close = h('button', {type: 'button', class: 'face-button', id: 'preview-close', disabled: true, text: 'Fermer'});
  tick.addEventListener('change', () => { close.disabled = !tick.checked; });
  // Pressing "Fermer" acknowledges on a workstation; here it only puts the face back as it
  // arrives, unticked.
  close.addEventListener('click', () => {
    tick.checked = false;
    close.disabled = true;
    tick.focus();
  });

  const root = h('div', {class: 'face-screen', id: 'preview', lang: 'fr'},
    h('div', {class: 'face-panel'},
      h('div', {class: 'face-title face-red', text: 'Alerte'}),
      h('div', {class: 'face-header'},
        h('div', {class: 'face-row'},
          h('span', {class: 'face-caption', text: 'Envoyé par'}), author,
          h('span', {class: 'face-caption face-date-caption', text: 'le'}), date),
        h('div', {class: 'face-row'},
          h('span', {class: 'face-caption', text: 'Objet'}), subject),
        warningIcon()),
      body,
      h('div', {class: 'face-check'}, tick, h('label', {for: 'preview-seen', text: "J'ai pris connaissance de ce message"})),
      h('div', {class: 'face-buttons'}, close)));

  function update(fields) {
    let lossy = false;
    const one = (text) => {
      const converted = asWorkstationText(singleLine(text), held);
      lossy = lossy || converted.lossy;
      return converted.text;
    };
    fill(author, ...labelNodes(one(fields.author)));
    fill(date, ...labelNodes(one(fields.date)));
    fill(subject, ...labelNodes(one(fields.subject)));
    const subjectCut = subject.textContent.length > SUBJECT_LINE_CHARS;
    const lines = bodyLines(fields.body).map((line) => {
      const converted = asWorkstationText(line, held);
      lossy = lossy || converted.lossy;
      return converted.text;
    });
    body.textContent = lines.join('\n');
    return {lossy, mnemonic: hasMnemonic(fields.author) || hasMnemonic(fields.subject), subjectCut};
  }

  return {el: root, update};
}
