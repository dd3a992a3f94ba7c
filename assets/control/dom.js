// Small helpers every part of the panel uses to reach and fill the page.
export const $ = id => document.getElementById(id);

// Shows `text` in a message element, in the error colour when `bad`.
export function say(el, text, bad) {
  el.textContent = text;
  el.classList.toggle('bad', !!bad);
}
export function sayAll(els, text, bad) { els.forEach(el => say(el, text, bad)); }

// An element holding `text` as text, never as markup.
export function textEl(tag, text, cls) {
  const el = document.createElement(tag);
  el.textContent = text;
  if (cls) el.className = cls;
  return el;
}

// A whole number typed in field `id`; `def` when empty, zero or not a number.
export const num = (id, def) => {
  const v = $(id).value.trim();
  return v === '' ? def : Math.trunc(Number(v)) || def;
};
