// The bot and alerts tabs: every setting of bot.json, saved automatically
// one second after the last edit; alert sounds and images, test alerts.
import { $, say } from './dom.js';
import { getJson, post, postFile, postJson } from './api.js';
import { page } from './page.js';
import { onTabOpen } from './tabs.js';
import { onRefresh } from './status.js';

const VISUAL_KINDS = [['Sub', 'Sub'], ['Follow', 'Follow'], ['Raid', 'Raid'],
                      ['Gift', 'Subs offerts'], ['Bits', 'Bits']];
(function buildVisualKinds() {
  const box = $('visualKinds');
  for (const [k, label] of VISUAL_KINDS) {
    const row = document.createElement('div');
    row.className = 'row';
    const l = document.createElement('label');
    l.textContent = label;
    const text = document.createElement('input');
    text.type = 'text'; text.size = 30; text.id = 'b_visual' + k + 'Text';
    text.dataset.bot = 'visual' + k + 'Text';
    const img = document.createElement('select');
    img.id = 'b_visual' + k + 'Image'; img.dataset.bot = 'visual' + k + 'Image';
    img.className = 'imageSel';
    const mode = document.createElement('select');
    mode.id = 'b_visual' + k + 'Mode'; mode.dataset.bot = 'visual' + k + 'Mode';
    for (const [v, t] of [['', 'Bannière'], ['image', 'Image seule']]) {
      const o = document.createElement('option');
      o.value = v; o.textContent = t;
      mode.appendChild(o);
    }
    row.append(l, text, img, mode);
    box.appendChild(row);
  }
})();

// Nothing is saved before the settings have been shown once: a blank form
// would post blank settings.
let botLoaded = false, botLoading = false, botSaveTimer = null, soundNames = [], imageNames = [];
let botServerOk = true, botDirtyOffline = false, botRetrying = false;

function fillChoices(sel, names, none) {
  const keep = sel.value;
  sel.textContent = '';
  const o = document.createElement('option');
  o.value = ''; o.textContent = none;
  sel.appendChild(o);
  for (const n of names) {
    const opt = document.createElement('option');
    opt.value = n; opt.textContent = n;
    sel.appendChild(opt);
  }
  setChoice(sel, keep);
}
// Selects `value`, adding it when the folder no longer lists it.
function setChoice(sel, value) {
  value = value || '';
  if (![...sel.options].some(o => o.value === value)) {
    const o = document.createElement('option');
    o.value = value; o.textContent = value;
    sel.appendChild(o);
  }
  sel.value = value;
}
function fillMediaChoices() {
  document.querySelectorAll('select.soundSel').forEach(s => fillChoices(s, soundNames, '(aucun son)'));
  document.querySelectorAll('select.imageSel').forEach(s => fillChoices(s, imageNames, '(emoji)'));
}
async function loadMediaLists() {
  try {
    const [s, i] = await Promise.all([fetch('/alertbox/sounds', { cache: 'no-store' }),
                                      fetch('/alertbox/images', { cache: 'no-store' })]);
    if (s.ok) soundNames = (await s.json()).sounds || [];
    if (i.ok) imageNames = (await i.json()).images || [];
  } catch (e) { /* the lists stay as they were */ }
  fillMediaChoices();
}

function listInput(type, value, attrs) {
  const el = document.createElement(type === 'select' ? 'select' : 'input');
  if (type !== 'select') el.type = type;
  Object.assign(el, attrs || {});
  if (type === 'checkbox') el.checked = !!value;
  else if (type !== 'select') el.value = value === undefined || value === null ? '' : value;
  return el;
}
function listRow(list, parts) {
  const row = document.createElement('div');
  row.className = 'row listRow';
  const del = document.createElement('button');
  del.className = 'btn'; del.textContent = '✕'; del.title = 'Supprimer';
  del.addEventListener('click', () => { row.remove(); scheduleBotSave(); });
  row.append(...parts, del);
  $(list).appendChild(row);
  return row;
}
function addCommand(c) {
  c = c || {};
  const mod = listInput('checkbox', c.modOnly, { className: 'cmdMod', title: 'Modérateurs seulement' });
  const modLabel = document.createElement('label');
  modLabel.append(mod, ' Modos');
  listRow('cmdList', [listInput('text', c.trigger, { className: 'cmdTrigger', placeholder: '!discord', size: 12 }),
                      listInput('text', c.response, { className: 'cmdResponse', placeholder: 'Réponse', size: 34 }),
                      modLabel]);
}
function addTimer(t) {
  t = t || {};
  listRow('timerList', [listInput('text', t.message, { className: 'timerMessage', placeholder: 'Message', size: 34 }),
                        listInput('number', t.minutes, { className: 'timerMinutes', title: 'Toutes les (minutes)', placeholder: 'min', min: 1, style: 'width:70px' }),
                        listInput('number', t.minLines, { className: 'timerLines', title: 'Lignes de chat minimum', placeholder: 'lignes', min: 0, style: 'width:70px' })]);
}
function addTier(list, t) {
  t = t || {};
  const file = listInput('select', '', { className: 'tierFile soundSel' });
  fillChoices(file, soundNames, '(aucun son)');
  setChoice(file, t.file);
  listRow(list, [listInput('number', t.min, { className: 'tierMin', title: 'À partir de', placeholder: 'min', min: 1, style: 'width:80px' }),
                 file,
                 listInput('number', t.volume, { className: 'tierVol', title: 'Volume (%)', placeholder: '100', min: 1, max: 100, style: 'width:80px' })]);
}
$('cmdAdd').addEventListener('click', () => { addCommand(); scheduleBotSave(); });
$('timerAdd').addEventListener('click', () => { addTimer(); scheduleBotSave(); });
$('giftTierAdd').addEventListener('click', () => { addTier('giftTierList'); scheduleBotSave(); });
$('bitsTierAdd').addEventListener('click', () => { addTier('bitsTierList'); scheduleBotSave(); });

const fetchBot = () => getJson('/bot/config');
// While the companion service could not be read, the form shows the copy of
// this PC, which may be older than the service's: nothing is saved (a save
// would push that copy over the service's), and the page reads again on each
// refresh until the service answers.
async function retryBot() {
  if (botRetrying) return;
  botRetrying = true;
  const c = await fetchBot();
  botRetrying = false;
  if (!c || c.serverOk === false || botServerOk) return;
  let sent = false;
  if (c.pushPending) {
    // What was saved here meanwhile goes to the service now.
    try {
      const r = await fetch('/bot/config/push', { method: 'POST' });
      sent = r.ok && (await r.json()).ok === true;
    } catch (e) {}
  }
  await loadBot(c);
  if (sent) sayBot('Serveur BrivoBot de nouveau joignable : les réglages enregistrés sur ce PC lui ont été envoyés.');
}
export async function loadBot(prefetched) {
  const c = prefetched || await fetchBot();
  if (!c) return;
  await loadMediaLists();
  botLoading = true;
  clearTimeout(botSaveTimer);  // what the page shows now is what is stored
  for (const el of document.querySelectorAll('[data-bot]')) {
    const v = c[el.dataset.bot];
    if (el.type === 'checkbox') el.checked = !!v;
    else if (el.tagName === 'SELECT') setChoice(el, el.dataset.bot === 'clipAccess' && !v ? 'all' : v);
    else el.value = v === undefined || v === null ? '' : v;
  }
  for (const [list, add, items] of [['cmdList', addCommand, c.commands], ['timerList', addTimer, c.timers],
                                    ['giftTierList', t => addTier('giftTierList', t), c.giftTiers],
                                    ['bitsTierList', t => addTier('bitsTierList', t), c.bitsTiers]]) {
    $(list).textContent = '';
    (items || []).forEach(add);
  }
  botLoading = false;
  botLoaded = true;
  botServerOk = c.serverOk !== false;
  botDirtyOffline = false;
  if (!botServerOk)
    sayBot('⚠ Serveur BrivoBot injoignable : réglages de ce PC affichés. Tes modifications sont enregistrées ici et envoyées au serveur dès son retour.', true);
  else sayBot('');
}

function intOf(el, def) {
  const v = el.value.trim();
  if (v === '') return def;
  const n = Math.trunc(Number(v));
  return isFinite(n) ? n : def;
}
function botBody() {
  const body = {};
  for (const el of document.querySelectorAll('[data-bot]')) {
    const k = el.dataset.bot;
    if (el.type === 'checkbox') body[k] = el.checked;
    else if (el.dataset.int !== undefined) body[k] = intOf(el, Number(el.dataset.int));
    else body[k] = el.value;
  }
  body.commands = [...document.querySelectorAll('#cmdList .listRow')].map(r => ({
    trigger: r.querySelector('.cmdTrigger').value.trim(),
    response: r.querySelector('.cmdResponse').value.trim(),
    modOnly: r.querySelector('.cmdMod').checked,
  })).filter(c => c.trigger && c.response);
  body.timers = [...document.querySelectorAll('#timerList .listRow')].map(r => ({
    message: r.querySelector('.timerMessage').value.trim(),
    minutes: intOf(r.querySelector('.timerMinutes'), 0),
    minLines: intOf(r.querySelector('.timerLines'), 0),
  })).filter(t => t.message && t.minutes > 0);
  for (const [key, list] of [['giftTiers', 'giftTierList'], ['bitsTiers', 'bitsTierList']])
    body[key] = [...document.querySelectorAll('#' + list + ' .listRow')].map(r => ({
      min: intOf(r.querySelector('.tierMin'), 1),
      file: r.querySelector('.tierFile').value,
      volume: intOf(r.querySelector('.tierVol'), 100),
    })).filter(t => t.file);
  return body;
}
function sayBot(text, bad) { document.querySelectorAll('.botSaveMsg').forEach(el => say(el, text, bad)); }
function scheduleBotSave() {
  if (botLoading || !botLoaded) return;
  if (!botServerOk) botDirtyOffline = true;
  clearTimeout(botSaveTimer);
  sayBot('● enregistrement…');
  botSaveTimer = setTimeout(saveBot, 1000);
}
async function saveBot() {
  try {
    const r = await postJson('/bot/config', botBody());
    const j = await r.json();
    // Saved on this PC in any case; the service's error beside it.
    if (j.serverError) {
      botServerOk = false;
      botDirtyOffline = true;
      sayBot('✓ enregistré sur ce PC — ⚠ ' + j.serverError + ' (envoi au serveur dès son retour)', true);
    } else sayBot('✓ enregistré automatiquement');
  } catch (e) { sayBot('Erreur d’enregistrement.', true); }
}
for (const panel of ['panel-bot', 'panel-alerts'])
  for (const ev of ['input', 'change'])
    $(panel).addEventListener(ev, e => {
      if (e.target.type === 'file' || e.target.closest('#pollArea')) return;
      scheduleBotSave();
    });

async function uploadMedia(input, url, msg) {
  const file = input.files[0];
  if (!file) return;
  try {
    const r = await postFile(url, file);
    say(msg, 'Ajouté : ' + (await r.json()).file);
  } catch (err) { say(msg, 'Erreur : ' + err.message, true); }
  input.value = '';
  loadMediaLists();
}
$('soundPick').addEventListener('change', e => uploadMedia(e.target, '/alertbox/upload', $('soundMsg')));
$('imagePick').addEventListener('change', e => uploadMedia(e.target, '/alertbox/uploadimage', $('imageMsg')));
document.querySelectorAll('[data-test]').forEach(b => b.addEventListener('click', () =>
  post('/alertbox/test?kind=' + b.dataset.test + '&count=' + b.dataset.count).catch(() => {})));
$('openStats').addEventListener('click', () => post('/open-stats').catch(() => {}));

onTabOpen(['bot', 'alerts'], () => loadBot());
onRefresh(() => {
  if ((page.currentTab === 'bot' || page.currentTab === 'alerts') && botLoaded && !botServerOk) retryBot();
});
