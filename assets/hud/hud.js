// The broadcast HUD: everything is drawn from the payloads of /events. Text
// from the game or the internet is only ever set with textContent.
//
// This is the page's entry module; each part of the HUD lives in js/: the
// payload and what it says (state.js), the look from the options (layout.js),
// the top bar (top.js), the phase and its clock (phase.js), the cards and the
// observed player (cards.js), the kill feed, the bomb, the radar, the round
// history, utility and economy, the screens over the HUD, the veto and the
// preview's sample match.
//
// Test hook: `window.brivoHudTest` is the only name the page gives the
// window, for the browser tests: `payload()` is the payload last drawn.
import { $, PREVIEW } from "./js/dom.js";
import { renderBomb, resetBomb } from "./js/bomb.js";
import { renderCards, renderObserved, resetCards } from "./js/cards.js";
import { renderUtil } from "./js/economy.js";
import { coverHistory, hideStaleHistory, renderHistory } from "./js/history.js";
import { preloadIcons } from "./js/icons.js";
import { renderFeed, resetFeed, trackKills } from "./js/killfeed.js";
import { applyColors, applyLook, applySizes, placeAliveIfMoved } from "./js/layout.js";
import { sampleMatch, sceneBar } from "./js/preview.js";
import { askRadar, resetRadar, trackRadar } from "./js/radar.js";
import { renderBreak, renderReplay, renderResults, renderRoundScore, renderVictory } from "./js/screens.js";
import { displayedNames, payload, setPayload } from "./js/state.js";
import { resetStats, trackAggregates } from "./js/stats.js";
import { renderAlive, renderTop } from "./js/top.js";
import { renderVetoScreen, renderVetoStrip } from "./js/veto.js";

// What the page keeps between payloads is reset when the map changes.
let mapName = null;
function resetMatch() {
  resetCards();
  resetFeed();
  resetBomb();
  resetRadar();
  resetStats();
}

function show(d) {
  setPayload(d);
  const opts = d.options || {};
  applyColors(opts);
  applyLook(opts);
  applySizes(opts);
  const map = d.map;
  // The break and veto screens stay available between maps.
  renderBreak(d, opts);
  renderVetoScreen(d, opts);
  $("wait").hidden = !!map || !!opts.breakScreen || !!opts.vetoScreen;
  $("hud").hidden = !map;
  if (!map) {
    askRadar();
    return;
  }
  if (map.name !== mapName) {
    mapName = map.name;
    resetMatch();
  }
  trackRadar(d);
  trackAggregates(d);
  const leftSide = opts.swapTeams ? "t" : "ct";
  const names = displayedNames(map, opts, d.round);
  renderTop(d, opts, names, leftSide);
  renderAlive(d, opts, leftSide);
  renderCards(d, opts, leftSide);
  renderObserved(d, opts, names);
  trackKills(d, opts);
  renderFeed(opts);
  renderBomb(d, opts);
  placeAliveIfMoved();
  renderHistory(d, opts);
  renderUtil(d, opts, leftSide);
  renderVetoStrip(d, opts);
  renderRoundScore(d, opts, names, leftSide);
  renderResults(d, opts);
  renderVictory(d, opts, names);
  coverHistory();
  renderReplay(d, opts);
  askRadar();
}

// Screens that come and go with time between posts.
setInterval(() => {
  const d = payload();
  if (!d || !d.map || $("hud").hidden) return;
  const opts = d.options || {};
  const leftSide = opts.swapTeams ? "t" : "ct";
  const names = displayedNames(d.map, opts, d.round);
  renderRoundScore(d, opts, names, leftSide);
  renderVictory(d, opts, names);
  coverHistory();
  hideStaleHistory(opts);
}, 500);

// A payload as it comes, or the sample match in its place in preview mode.
let rawPayload = {};
function receive(d) {
  rawPayload = d;
  const sample = PREVIEW && !d.map;
  const bar = $("scenes");
  if (bar) bar.hidden = !sample;
  show(sample ? sampleMatch(d) : d);
}

function connect() {
  const es = new EventSource("/events");
  es.onmessage = (e) => {
    let d;
    try { d = JSON.parse(e.data); } catch (_) { return; }
    if (d && typeof d === "object") receive(d);
  };
}

window.brivoHudTest = Object.freeze({ payload });

$("wait").hidden = false;
preloadIcons();
sceneBar(() => {
  resetMatch();
  receive(rawPayload);
});
if (PREVIEW) receive({});
connect();
