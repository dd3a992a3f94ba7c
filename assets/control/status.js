// The status card, read from /status: on every action at once, otherwise
// every 5 s while OBS is away and every 30 s while it encodes (to spare the
// computer). Other parts follow each answer (onStatus) or each round
// (onRefresh).
import { $ } from './dom.js';
import { page, hudAdminUrl, hudPort } from './page.js';
import { showTab } from './tabs.js';

let refreshTimer = null, refreshGen = 0, gamesFilled = false;
const statusListeners = [], refreshListeners = [];

// `fn(st)` after each /status answer, once the card shows it.
export function onStatus(fn) { statusListeners.push(fn); }
// `fn()` on each refresh round, after the status was asked (answered or not).
export function onRefresh(fn) { refreshListeners.push(fn); }

export async function refresh() {
  const gen = ++refreshGen;
  clearTimeout(refreshTimer);
  try {
    const r = await fetch('/status', { cache: 'no-store' });
    if (r.ok) {
      page.st = await r.json();
      renderStatus();
      for (const fn of statusListeners) fn(page.st);
    }
    for (const fn of refreshListeners) fn();
  } catch (e) { /* the next refresh tries again */ }
  if (gen !== refreshGen) return;  // a newer refresh owns the timer
  refreshTimer = setTimeout(refresh, page.st && page.st.obsConnected ? 30000 : 5000);
}

function renderStatus() {
  const s = page.st;
  let state;
  if (!s.obsConnected) state = 'EN ATTENTE D’OBS';
  else if (s.delaySec <= 0) state = '🔴 DIRECT';
  else if (s.mode === 'filler') state = '⏳ MONTÉE EN DIFFÉRÉ…';
  else state = '⏱ DIFFÉRÉ ' + Math.round(s.delaySec) + ' s';
  $('stateText').textContent = state;
  $('obsDot').classList.toggle('on', !!s.obsConnected);
  $('obsText').textContent = s.obsConnected ? 'OBS connecté' : 'OBS déconnecté';
  const err = $('relayErr');
  err.hidden = !s.twitchRelayError;
  if (s.twitchRelayError) err.textContent = '⚠ Twitch : ' + s.twitchRelayError;
  $('fillerOn').checked = !!s.fillerEnabled;
  if (!gamesFilled && Array.isArray(s.games)) {
    gamesFilled = true;
    const sel = $('game');
    for (const g of s.games) {
      const o = document.createElement('option');
      o.value = g.value; o.textContent = g.label;
      o.translate = false;  // a game's name
      sel.appendChild(o);
    }
  }
  $('game').value = s.game;
  // One rank card, the one of the followed game's rank source.
  const eloSource = s.gameCaps ? s.gameCaps.eloSource : '';
  $('faceitCard').hidden = eloSource !== 'faceit';
  $('valorantCard').hidden = eloSource !== 'rankapi';
  $('faceitStatusRow').hidden = eloSource !== 'faceit';
  // The HUD tab, for a game that has one.
  const hasHud = !!(s.gameCaps && s.gameCaps.hud);
  document.querySelector('#tabs [data-tab=hud]').hidden = !hasHud;
  $('infosHud').hidden = !hasHud;
  $('hudAdminUrl').textContent = hudAdminUrl();
  $('infosHudUrl').textContent = 'http://localhost:' + hudPort();
  if (!hasHud && page.currentTab === 'hud') showTab('delay');
  $('versionLine').textContent = 'Brivo version ' + s.version;
  renderTwitchAccount(s);
}

function renderTwitchAccount(s) {
  const on = !!s.twitchConnected;
  $('twitchOff').hidden = on;
  $('twitchConnect').hidden = on;
  $('twitchLogin').hidden = !on;
  $('twitchSwitch').hidden = !on;
  $('twitchDisconnect').hidden = !on;
  $('twitchLogin').textContent = on ? (s.twitchLogin || '') : '';
}
