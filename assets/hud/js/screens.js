// The screens over the HUD: the round scoreboard, the ADR and Entry screens,
// the victory screen, the break screen and the replay shown at freeze time.
import { $, SILENT, el } from "./dom.js";
import { logoBox } from "./pictures.js";
import { displayedNames, playersOf, sideOf } from "./state.js";
import { adrOf, aggregateOf, assistsOf, demoStat, kdOf, mvpsBeforeRound, ratingOf, roundKey, statTable } from "./stats.js";
import { renderPips } from "./top.js";
import { teamLabel, vetoMapLabel } from "./veto.js";

// Round scoreboard
let overSince = 0, overRound = -1;
export function renderRoundScore(d, opts, names, leftSide) {
  const box = $("roundscore");
  const over = d.round && d.round.phase === "over";
  if (!over) { overRound = -1; box.hidden = true; return; }
  const key = roundKey(d);
  if (overRound !== key) { overRound = key; overSince = Date.now(); }
  box.hidden = !(opts.roundScore !== false && d.allplayers &&
    Date.now() - overSince < (Number(opts.roundScoreTime) || 5) * 1000);
  if (box.hidden) return;
  box.className = "pos-" + (opts.roundScorePos || "top");
  box.style.setProperty("--scale", String((Number(opts.roundScoreScale) || 100) / 100));
  const players = playersOf(d);
  let mvp = players.find((p) => ((p.match_stats || {}).mvps || 0) > mvpsBeforeRound(p.steamid));
  if (!mvp) {
    mvp = players.slice().sort((a, b) => ((b.state || {}).round_kills || 0) - ((a.state || {}).round_kills || 0) ||
      ((b.state || {}).round_totaldmg || 0) - ((a.state || {}).round_totaldmg || 0))[0];
  }
  const cols = [["K", (p) => (p.match_stats || {}).kills || 0], ["M", (p) => (p.match_stats || {}).deaths || 0],
    ["A", (p) => assistsOf(d, p)], ["K/M", kdOf]];
  const right = leftSide === "ct" ? "t" : "ct";
  const head = el("div", "rs-head");
  head.append(el("span", "team " + leftSide, names[leftSide]), el("span", "round", "ROUND " + key),
    el("span", "team " + right, names[right]));
  const body = el("div", "rs-body");
  body.append(statTable(d, leftSide, cols), statTable(d, right, cols));
  const parts = [head, body];
  if (mvp) {
    const m = el("div", "rs-mvp " + sideOf(mvp));
    m.append(el("span", "label", "MVP"), el("span", "n", mvp.name || ""),
      el("span", "k", ((mvp.state || {}).round_kills || 0) + " kills · " + ((mvp.state || {}).round_totaldmg || 0) + " dégâts"));
    parts.push(m);
  }
  box.replaceChildren(...parts);
}

// ADR and Entry screens
export function renderResults(d, opts) {
  const box = $("results");
  const mode = opts.adrScreen ? "adr" : opts.entryScreen ? "entry" : "";
  box.hidden = !mode || !d.allplayers;
  if (box.hidden) return;
  const rounds = (d.map && d.map.round) || 0;
  const rows = playersOf(d).map((p) => {
    const a = aggregateOf(p.steamid) || { entryK: 0, entryD: 0 };
    const duels = a.entryK + a.entryD;
    const v = mode === "adr" ? adrOf(p.steamid, rounds) : duels ? (100 * a.entryK) / duels : 0;
    return { p, v, label: mode === "adr" ? String(Math.round(v)) : Math.round(v) + " % (" + a.entryK + "/" + duels + ")" };
  }).sort((a, b) => b.v - a.v);
  const top = Math.max(1, ...rows.map((r) => r.v));
  box.replaceChildren(el("div", "title", mode === "adr" ? "DÉGÂTS MOYENS PAR MANCHE" : "ENTRY %"),
    ...rows.map((r) => {
      const row = el("div", "bar " + sideOf(r.p));
      const fill = el("i");
      fill.style.width = Math.round((100 * r.v) / top) + "%";
      row.append(el("span", "n", r.p.name || ""), fill, el("span", "v", r.label));
      return row;
    }));
}

// victory screen
let gameOverSince = 0;
export function renderVictory(d, opts, names) {
  const box = $("victory");
  const over = d.map && d.map.phase === "gameover";
  if (!over) gameOverSince = 0;
  else if (!gameOverSince) gameOverSince = Date.now();
  box.hidden = !(over && opts.victoryScreen && Date.now() - gameOverSince >= (Number(opts.victoryDelay) || 0) * 1000);
  // While it is up it is the scene: the round's parts under and over its
  // edges step aside (the style sheet says which).
  $("hud").classList.toggle("victory-up", !box.hidden);
  if (box.hidden) return;
  // The last round's scoreboard would show through it.
  $("roundscore").hidden = true;
  const ct = (d.map.team_ct || {}).score || 0, t = (d.map.team_t || {}).score || 0;
  const win = ct >= t ? "ct" : "t", lose = win === "ct" ? "t" : "ct";
  const players = playersOf(d);
  const rounds = d.map.round || 0;
  const cols = [["K", (p) => (p.match_stats || {}).kills || 0], ["M", (p) => (p.match_stats || {}).deaths || 0],
    ["A", (p) => assistsOf(d, p)], ["K/M", kdOf], ["NOTE", (p) => ratingOf(d, p).toFixed(2)]];
  const score = el("div", "v-score");
  score.append(el("span", "team " + win, names[win]), el("span", "num", Math.max(ct, t) + " – " + Math.min(ct, t)),
    el("span", "team " + lose, names[lose]));
  const tables = el("div", "v-tables");
  tables.append(statTable(d, win, cols), statTable(d, lose, cols));
  for (const row of tables.querySelectorAll(".row:not(.head)")) {
    const c = row.lastChild, r = parseFloat(c.textContent);
    c.classList.add("rating", r <= 0.9 ? "low" : r <= 1.05 ? "mid" : "high");
  }
  const byRating = players.slice().sort((a, b) => ratingOf(d, b) - ratingOf(d, a));
  const byKills = players.slice().sort((a, b) => ((b.match_stats || {}).kills || 0) - ((a.match_stats || {}).kills || 0));
  const tiles = el("div", "v-tiles");
  const tile = (label, p, value) => {
    if (!p) return;
    const x = el("div", "tile " + sideOf(p));
    x.append(el("span", "label", label), el("span", "n", p.name || ""), el("span", "v", value));
    tiles.appendChild(x);
  };
  if (byRating[0]) tile("MVP", byRating[0], ratingOf(d, byRating[0]).toFixed(2));
  if (byKills[0]) tile("TOP FRAGGER", byKills[0], ((byKills[0].match_stats || {}).kills || 0) + " kills");
  // Awards only from figures the page or the demo actually has.
  const award = (label, f, show) => {
    const p = players.slice().sort((a, b) => f(b) - f(a))[0];
    if (p && f(p) > 0) tile(label, p, show(f(p)));
  };
  if (rounds > 0) award("MEILLEUR ADR", (p) => adrOf(p.steamid, rounds), (v) => String(Math.round(v)));
  award("ENTRY KILLS", (p) => (aggregateOf(p.steamid) || {}).entryK || 0, String);
  award("HEADSHOTS", (p) => {
    const k = (p.match_stats || {}).kills || 0;
    return k ? (100 * ((aggregateOf(p.steamid) || {}).hsk || 0)) / k : 0;
  }, (v) => Math.round(v) + " %");
  if (d.demo_stats) {
    award("ENNEMIS AVEUGLÉS", (p) => demoStat(d, p.steamid).blinded || 0, String);
    award("DÉGÂTS UTILITAIRES", (p) => demoStat(d, p.steamid).utilDmg || 0, String);
  }
  box.replaceChildren(el("div", "v-title", "VICTOIRE"), score, tables, tiles);
}


export function renderBreak(d, opts) {
  const box = $("breakscreen");
  box.hidden = !opts.breakScreen;
  if (box.hidden) return;
  const map = d.map || { team_ct: {}, team_t: {} };
  const names = displayedNames(map, opts, d.round);
  const teams = el("div", "br-teams");
  for (const side of ["ct", "t"]) {
    const t = el("div", "br-team " + side);
    const pips = el("div", "pips");
    renderPips(pips, d, map, side, names[side]);
    t.append(logoBox(names[side]), el("span", "n", names[side]), pips);
    teams.appendChild(t);
  }
  const parts = [el("div", "br-title", opts.title || "PAUSE"), teams];
  const steps = (Array.isArray(d.veto) ? d.veto : []).filter((s) => s.action !== "ban");
  if (steps.length) {
    const v = el("div", "br-veto");
    for (const s of steps) {
      const c = el("div", "vmap " + s.action);
      c.append(el("span", "m", vetoMapLabel(s.map)), el("span", "res", s.score || teamLabel(s.action === "decider" ? "decider" : s.pickedBy)));
      v.appendChild(c);
    }
    parts.push(v);
  }
  let mvp = opts.mvp ? { name: opts.mvp } : null;
  if (!mvp) mvp = playersOf(d).sort((a, b) => ((b.match_stats || {}).kills || 0) - ((a.match_stats || {}).kills || 0))[0];
  if (mvp && mvp.name) {
    const m = el("div", "br-mvp");
    m.append(el("span", "label", "MVP"), el("span", "n", mvp.name));
    if (mvp.match_stats) m.appendChild(el("span", "k", (mvp.match_stats.kills || 0) + " kills"));
    parts.push(m);
  }
  box.replaceChildren(...parts);
}

// replay shown at freeze time
let replayShownFor = null;
export function renderReplay(d, opts) {
  const obs = d.obs || {};
  const phase = (d.phase_countdowns && d.phase_countdowns.phase) || "";
  if (!obs.pending || phase !== "freezetime") return;
  const round = (d.map && d.map.round) || 0;
  if (replayShownFor === round) return;
  replayShownFor = round;
  const box = $("replay"), v = box.querySelector("video");
  const volume = SILENT ? 0 : Math.max(0, Math.min(100, Number(opts.replayVolume ?? 100))) / 100;
  const done = () => {
    if (box.hidden) return;
    box.hidden = true;
    v.removeAttribute("src");
    v.load();
    fetch("/api/replay/clear", { method: "POST" }).catch(() => {});
  };
  v.onended = done;
  v.onerror = done;
  v.muted = volume === 0;
  v.volume = volume;
  v.src = "replay/video?t=" + round;
  box.hidden = false;
  v.play().catch(() => {
    // Refused with sound: try again muted; a second refusal clears it.
    v.muted = true;
    v.play().catch(done);
  });
}

