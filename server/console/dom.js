// DOM building without markup strings: every piece of text goes in through textContent or a
// text node, so whatever the server sends back is shown as written and never parsed as HTML.

// h('button', {class: 'primary', on: {click}}, 'Label', child, [more children])
// Props: class, text, dataset, on, for, attributes with a dash (aria-*, data-*) and role are set
// as attributes; anything else is set as a property when the element has it (value, checked,
// disabled, href, type...), otherwise as an attribute. There is deliberately no 'style' and no
// 'html' prop.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) applyProps(el, props);
  append(el, children);
  return el;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value !== null && value !== undefined) el.setAttribute(name, String(value));
  }
  append(el, children);
  return el;
}

function applyProps(el, props) {
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'class') {
      el.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
    } else if (key === 'text') {
      el.textContent = String(value);
    } else if (key === 'dataset') {
      for (const [name, v] of Object.entries(value)) {
        if (v !== undefined && v !== null) el.dataset[name] = String(v);
      }
    } else if (key === 'on') {
      for (const [type, handler] of Object.entries(value)) el.addEventListener(type, handler);
    } else if (key === 'for') {
      el.htmlFor = value;
    } else if (key === 'style' || key === 'innerHTML' || key === 'outerHTML') {
      throw new Error(`h(): ${key} is not allowed`);
    } else if (key.includes('-') || key === 'role') {
      el.setAttribute(key, String(value));
    } else if (key in el) {
      try {
        el[key] = value;
      } catch {
        el.setAttribute(key, String(value));  // read-only reflections such as input.list
      }
    } else {
      el.setAttribute(key, String(value));
    }
  }
}

export function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) {
      append(el, child);
    } else if (child instanceof Node) {
      el.appendChild(child);
    } else {
      el.appendChild(document.createTextNode(String(child)));
    }
  }
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// Replaces the children; null, undefined and false are skipped, as in h().
export function fill(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// Puts the children of el in the given order; the element that had the focus gets it back
// (moving a node takes the focus away from it).
export function reorder(el, children) {
  const current = el.children;
  if (current.length === children.length && children.every((child, i) => current[i] === child)) return;
  const focused = document.activeElement;
  el.replaceChildren(...children);
  if (focused && focused !== document.activeElement && focused.isConnected) focused.focus({preventScroll: true});
}

export function setText(el, text) {
  const value = String(text);
  if (el.textContent !== value) el.textContent = value;
}

let nextId = 0;

// Unique ids for label/input pairs that have no fixed id of their own.
export function uid(prefix = 'f') {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// A labelled form field: <div class="field"><label for=...>Label</label><input ...> [hint]</div>
export function field(labelText, control, hint) {
  if (!control.id) control.id = uid();
  const parts = [h('label', {for: control.id, text: labelText}), control];
  if (hint) {
    const hintId = `${control.id}-hint`;
    parts.push(h('p', {class: 'hint', id: hintId, text: hint}));
    control.setAttribute('aria-describedby', hintId);
  }
  return h('div', {class: 'field'}, parts);
}

// A check box with its label after it.
export function checkField(labelText, control) {
  if (!control.id) control.id = uid();
  return h('div', {class: 'field check'}, control, h('label', {for: control.id, text: labelText}));
}
