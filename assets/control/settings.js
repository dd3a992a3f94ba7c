// The settings tab (and the delay badge fields of the overlay tab): load
// from /config, the filler source, the followed game, and the save, which
// posts only what the panel shows.
import { $, num, say } from './dom.js';
import { getJson, post, postFile, postJson } from './api.js';
import { page } from './page.js';
import { fillAddresses } from './addresses.js';
import { onTabOpen } from './tabs.js';
import { refresh } from './status.js';
import { saveSubgoal, subgoalLoaded } from './subgoal.js';
import { rankLoaded, saveRank } from './rank.js';

let settingsLoaded = false, currentFillerFile = '';

function showRows() {
  $('replayRow').hidden = $('transitionUp').value !== 'replay';
  $('progressiveRow').hidden = $('transitionDown').value !== 'progressive';
}
function drawPreview() {
  const p = $('badgePreview'), hex = $('overlayBgColor').value || '#12141a';
  const n = parseInt(hex.slice(1), 16), a = Number($('overlayOpacity').value) / 100;
  p.style.color = $('overlayTextColor').value;
  p.style.background = `rgba(${n >> 16 & 255}, ${n >> 8 & 255}, ${n & 255}, ${a})`;
  p.style.borderColor = $('overlayAccentColor').value;
  p.querySelector('i').style.background = $('overlayAccentColor').value;
  p.style.fontSize = num('overlaySize', page.cfg.overlaySize) + 'px';
  $('badgePreviewText').textContent = ($('overlayLabel').value || 'DIFFÉRÉ') + ' 30 s';
}
export async function loadSettings() {
  const cfg = await getJson('/config');
  if (!cfg) return;
  page.cfg = cfg;
  settingsLoaded = true;
  currentFillerFile = cfg.fillerFile || '';
  $('fillerName').textContent = currentFillerFile || 'image par défaut';
  $('streamKey').value = '';
  $('streamKey').placeholder = cfg.hasStreamKey ? 'Clé enregistrée — laisse vide pour la garder'
                                                : 'Colle ta clé de stream Twitch';
  for (const id of ['fillerWidth', 'fillerHeight', 'fillerFps', 'replayWindowSec',
                    'progressivePercent', 'overlayLabel', 'overlaySize', 'overlayOpacity',
                    'dumpHotkey'])
    $(id).value = cfg[id] === undefined ? '' : cfg[id];
  for (const id of ['fillerWidth', 'fillerHeight', 'fillerFps']) if (!cfg[id]) $(id).value = '';
  // The settings come normalised: every field has its value.
  for (const id of ['transitionUp', 'transitionDown', 'overlayTextColor', 'overlayBgColor',
                    'overlayAccentColor'])
    $(id).value = cfg[id];
  showRows();
  drawPreview();
  showIngestKey(cfg.hasIngestKey, '');
}

// The ingest key card: whether a key is set, and the key itself once the
// streamer asked to see it (it never comes with /config).
function showIngestKey(has, key) {
  page.cfg.hasIngestKey = has;
  $('ingestOffText').hidden = has;
  $('ingestOnText').hidden = !has;
  $('ingestKeyRow').hidden = !key;
  $('ingestKey').textContent = key;
  $('ingestShow').hidden = !has || !!key;
  $('ingestOff').hidden = !has;
  $('ingestNew').textContent = has ? 'Remplacer la clé' : 'Générer une clé';
  fillAddresses();
}
async function ingestKeyAction(path, done) {
  try {
    const key = (await (await post(path)).json()).ingestKey || '';
    showIngestKey(!!key, key);
    say($('ingestMsg'), done);
  } catch (e) {
    say($('ingestMsg'), e.message, true);
  }
}
$('ingestShow').addEventListener('click', () => ingestKeyAction('/ingest-key', ''));
$('ingestNew').addEventListener('click', () => ingestKeyAction('/ingest-key/new',
  'Nouvelle clé ✓ : colle-la dans OBS (Clé de stream) ; l’ancienne ne marche plus.'));
$('ingestOff').addEventListener('click', () => ingestKeyAction('/ingest-key/off',
  'Clé désactivée : OBS peut publier avec n’importe quelle clé de flux.'));
onTabOpen(['settings', 'overlay'], loadSettings);
['transitionUp', 'transitionDown'].forEach(id => $(id).addEventListener('change', showRows));
['overlayLabel', 'overlayTextColor', 'overlayBgColor', 'overlayAccentColor', 'overlayOpacity',
 'overlaySize'].forEach(id => $(id).addEventListener('input', drawPreview));

$('fillerPick').addEventListener('change', async e => {
  const file = e.target.files[0];
  if (!file) return;
  say($('fillerMsg'), 'Envoi du filler…');
  try {
    const j = await (await postFile('/filler-upload', file)).json();
    currentFillerFile = j.file;
    $('fillerName').textContent = j.file;
    say($('fillerMsg'), 'Filler remplacé : ' + j.name + ' (' + j.frames + ' frames)');
  } catch (err) { say($('fillerMsg'), 'Erreur : ' + err.message, true); }
  e.target.value = '';
  refresh();
});

$('game').addEventListener('change', async e => {
  try {
    const j = await (await postJson('/game', { game: e.target.value })).json();
    say($('gameMsg'), j.gameChanged ? 'Redémarre Brivo pour appliquer le changement de jeu.' : '');
  } catch (err) { say($('gameMsg'), 'Erreur : ' + err.message, true); }
  refresh();
});

async function saveSettings() {
  // The sub goal and the Faceit card first (each only once it was loaded):
  // they do not need a stream key.
  try {
    if (subgoalLoaded()) await saveSubgoal();
    if (rankLoaded.faceit) await saveRank('faceit');
  } catch (e) { say($('saveMsg'), 'Erreur d’enregistrement.', true); return; }
  const key = $('streamKey').value.trim();
  // The field always starts empty: a key already stored is kept.
  if (!key && !(page.st && page.st.twitchConnected) && !page.cfg.hasStreamKey) {
    say($('saveMsg'), 'Connecte ton compte Twitch (recommandé) ou saisis ta clé de stream.', true);
    return;
  }
  if (!settingsLoaded) {  // a form never filled from the server is not posted
    say($('saveMsg'), 'Réglages non chargés : enregistrement annulé.', true);
    loadSettings();
    return;
  }
  // What the panel shows, and only that: the server keeps every setting a
  // body leaves out (ingest address, RTMP port, highlight settings...).
  const body = { streamKey: key, fillerFile: currentFillerFile };
  // Empty size and rate fields mean "automatic" (0).
  for (const id of ['fillerWidth', 'fillerHeight', 'fillerFps']) body[id] = num(id, 0);
  for (const id of ['progressivePercent', 'replayWindowSec', 'overlayOpacity', 'overlaySize']) {
    const v = num(id, null);
    if (v !== null) body[id] = v;  // left empty: kept as it is
  }
  for (const id of ['transitionUp', 'transitionDown', 'overlayLabel', 'overlayTextColor',
                    'overlayBgColor', 'overlayAccentColor'])
    body[id] = $(id).value;
  body.dumpHotkey = $('dumpHotkey').value.trim();
  if ($('game').value) body.game = $('game').value;
  await postSettings(body);
}
async function postSettings(body) {
  $('newKeyAsk').hidden = true;
  try {
    await postJson('/config', body);
    say($('saveMsg'), 'enregistré ✓');
    setTimeout(() => say($('saveMsg'), ''), 2500);
    $('streamKey').value = '';
    loadSettings();
  } catch (e) {
    if (e.status === 409 && asksForNewKey(e.message)) {
      // The key that enciphers secrets is lost: a new one only if the
      // streamer says so, since what the old one sealed stays unreadable.
      pendingBody = { ...body, confirmNewKey: true };
      say($('saveMsg'), '');
      $('newKeyAsk').hidden = false;
    } else if (e.message.startsWith('dumpHotkey : ')) {
      // A refused hot key says why (nothing of the form was saved).
      say($('saveMsg'), e.message.slice(13), true);
    } else {
      say($('saveMsg'), 'Erreur d’enregistrement.', true);
    }
  }
  refresh();
}
let pendingBody = null;
function asksForNewKey(text) {
  try { return JSON.parse(text).confirmNewKey === true; } catch (e) { return false; }
}
$('save').addEventListener('click', saveSettings);
$('newKeyYes').addEventListener('click', () => {
  const body = pendingBody;
  pendingBody = null;
  if (body) postSettings(body);
});
$('newKeyNo').addEventListener('click', () => {
  pendingBody = null;
  $('newKeyAsk').hidden = true;
  say($('saveMsg'), 'Clé de stream non enregistrée.', true);
});
