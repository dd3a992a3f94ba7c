// Languages: French is the page's source text; English comes through a
// French-to-English dictionary (texts.js), applied to every text node,
// placeholder and title, to what is added later as soon as it is inserted,
// and to blocks marked data-lang="en"/"fr", which are swapped whole.
const EN = {};
const EN_PATTERNS = [];
let lang = localStorage.getItem('brivoLang') === 'fr' ? 'fr' : 'en';
const srcText = new WeakMap();  // text node -> its French source
const setText = new WeakMap();  // text node -> what the translator last wrote

// Adds French -> English pairs, and [regular expression, replacement]
// patterns tried in order for texts with a variable part.
export function addTexts(dict, patterns) {
  Object.assign(EN, dict);
  if (patterns) EN_PATTERNS.push(...patterns);
}

export const currentLang = () => lang;
// The English text of a French one, undefined when the dictionary has none.
export const english = fr => EN[fr];
// The French source the translator recorded for a text node.
export const sourceText = node => srcText.get(node);

export function tr(fr) {
  if (lang !== 'en') return fr;
  const core = fr.trim();
  if (!core) return fr;
  let out = EN[core];
  if (out === undefined) {
    for (const [re, rep] of EN_PATTERNS) if (re.test(core)) { out = core.replace(re, rep); break; }
  }
  if (out === undefined) return fr;
  const lead = fr.slice(0, fr.indexOf(core)), tail = fr.slice(fr.indexOf(core) + core.length);
  return lead + out + tail;
}
function translateNode(node) {
  if (node.parentElement && node.parentElement.closest('script,style,[data-lang],[translate=no]')) return;
  let src = srcText.get(node);
  if (src === undefined || setText.get(node) !== node.nodeValue) src = node.nodeValue;  // new page text
  srcText.set(node, src);
  const out = tr(src);
  setText.set(node, out);
  if (node.nodeValue !== out) node.nodeValue = out;
}
function translateAttrs(el) {
  for (const a of ['placeholder', 'title']) {
    if (!el.hasAttribute(a)) continue;
    const key = 'fr' + a, cur = el.getAttribute(a);
    if (el.dataset[key] === undefined || el.dataset['set' + a] !== cur) el.dataset[key] = cur;
    const out = tr(el.dataset[key]);
    el.dataset['set' + a] = out;
    if (cur !== out) el.setAttribute(a, out);
  }
}
export function translateTree(root) {
  if (root.nodeType === Node.TEXT_NODE) return translateNode(root);
  if (root.nodeType !== Node.ELEMENT_NODE) return;
  translateAttrs(root);
  const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) translateNode(n); else translateAttrs(n);
  }
}
export function applyLang() {
  document.documentElement.lang = lang;
  document.title = lang === 'en' ? 'Brivo — Twitch Delay Control' : 'Brivo — contrôle du différé';
  document.querySelectorAll('[data-lang]').forEach(el => { el.hidden = el.dataset.lang !== lang; });
  document.getElementById('lang').value = lang;
  translateTree(document.body);
}
export function setLang(l) {
  lang = l === 'fr' ? 'fr' : 'en';
  localStorage.setItem('brivoLang', lang);
  applyLang();
}
new MutationObserver(list => {
  for (const m of list) {
    if (m.type === 'characterData') translateNode(m.target);
    else if (m.type === 'attributes') translateAttrs(m.target);
    else m.addedNodes.forEach(translateTree);
  }
}).observe(document.body, { subtree: true, childList: true, characterData: true,
                            attributes: true, attributeFilter: ['placeholder', 'title'] });
document.getElementById('lang').addEventListener('change', e => setLang(e.target.value));
