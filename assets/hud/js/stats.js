// What the page adds up over the map from its payloads (damage per round,
// headshots, entries) and the figures the screens show from them.
import { el } from "./dom.js";
import { bySlot, playersOf, sideOf } from "./state.js";

let agg = new Map();       // steamid -> {name, side, dmg: {round: max}, hsk, entryK, entryD, kills}
let entryRound = -1;
let mvpsBefore = new Map(); // steamid -> mvps when the round was last not over
// A new map starts its aggregates again.
export function resetStats() {
  agg = new Map();
  entryRound = -1;
  mvpsBefore = new Map();
}
// A player's aggregates ({name, side, dmg, hsk, entryK, entryD}), or undefined.
export function aggregateOf(id) { return agg.get(id); }
// A player's MVP count before the round that is over now, or Infinity.
export function mvpsBeforeRound(id) { return mvpsBefore.get(id) ?? Infinity; }
function aggOf(id) {
  let a = agg.get(id);
  if (!a) agg.set(id, (a = { name: "", side: "ct", dmg: {}, hsk: 0, entryK: 0, entryD: 0 }));
  return a;
}
// The round a payload belongs to, from 1: the one being played, or the one
// that just ended while its result shows.
export function roundKey(d) {
  const r = (d.map && d.map.round) || 0;
  return d.round && d.round.phase === "over" ? r : r + 1;
}
export function trackAggregates(d) {
  if (!d.allplayers) return;
  const key = roundKey(d);
  const over = d.round && d.round.phase === "over";
  for (const p of playersOf(d)) {
    const a = aggOf(p.steamid), st = p.state || {};
    a.name = p.name || a.name;
    a.side = sideOf(p);
    a.dmg[key] = Math.max(a.dmg[key] || 0, st.round_totaldmg || 0);
    if (!over) mvpsBefore.set(p.steamid, (p.match_stats || {}).mvps || 0);
  }
}
export function noteKills(killers, victims, d) {
  const key = roundKey(d);
  for (const k of killers) if (k.hs) aggOf(k.c.p.steamid).hsk++;
  if (entryRound === key || !victims.length) return;
  entryRound = key;
  if (killers.length) aggOf(killers[0].c.p.steamid).entryK++;
  for (const v of victims) aggOf(v.p.steamid).entryD++;
}
export function adrOf(id, rounds) {
  const a = agg.get(id);
  if (!a || rounds <= 0) return 0;
  let sum = 0;
  for (const [r, v] of Object.entries(a.dmg)) if (Number(r) <= rounds) sum += v;
  return sum / rounds;
}
export function demoStat(d, id) { return (d.demo_stats && d.demo_stats[id]) || {}; }
export function assistsOf(d, p) {
  const a = (p.match_stats || {}).assists || 0;
  return a || demoStat(d, p.steamid).assists || 0;
}
export function ratingOf(d, p) {
  const rounds = Math.max(1, (d.map && d.map.round) || 0), ms = p.match_stats || {};
  const r = 0.5724 + 1.1843 * (ms.kills || 0) / rounds - 0.5329 * (ms.deaths || 0) / rounds +
    0.0996 * assistsOf(d, p) / rounds;
  return Math.max(0, r);
}
export function kdOf(p) {
  const ms = p.match_stats || {};
  return ((ms.kills || 0) / Math.max(1, ms.deaths || 0)).toFixed(2);
}

export function statTable(d, side, cols) {
  const t = el("div", "stable " + side);
  const head = el("div", "row head");
  head.append(el("span", "n", ""), ...cols.map((c) => el("span", "c", c[0])));
  t.appendChild(head);
  for (const p of playersOf(d).filter((q) => sideOf(q) === side).sort(bySlot)) {
    const row = el("div", "row");
    row.append(el("span", "n", p.name || ""), ...cols.map((c) => el("span", "c", c[1](p))));
    t.appendChild(row);
  }
  return t;
}

