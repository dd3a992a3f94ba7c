// The payload being shown and what the page reads from it: names, players,
// weapons, phases, positions. Nothing here draws.
import { NADE_ORDER, weaponKey } from "./icons.js";

let lastPayload = null;
// The last payload drawn (the sample match in preview mode), or null.
export function payload() { return lastPayload; }
export function setPayload(d) { lastPayload = d; }
// The options of the payload being shown.
export function currentOptions() { return (lastPayload && lastPayload.options) || {}; }

// --- names ---
export function cleanTeamName(n) {
  return String(n || "").trim().replace(/^team[_ \-]+/i, "").trim();
}
// The file name of a name's picture, as the server sends it with each name.
export function slugOf(n) {
  const slugs = (lastPayload && lastPayload.slugs) || {};
  return typeof slugs[n] === "string" ? slugs[n] : "";
}
export function monogram(n) {
  const words = cleanTeamName(n).split(/\s+/).filter(Boolean);
  if (!words.length) return "?";
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[1][0]).toUpperCase();
}

// Whether the manual names are now on the other side than where they were
// entered. The teams change sides when the round after a half begins: at
// round 13, then in the middle of each overtime (rounds 28, 34...), since an
// overtime starts on the sides the previous half ended on. While a round's
// end and the intermission after it show, the teams are where they played.
function namesSwapped(map, opts, round) {
  if (opts.autoSwapHalf === false) return false;
  const played = ((map.team_ct && map.team_ct.score) || 0) + ((map.team_t && map.team_t.score) || 0);
  const n = played + (round && round.phase === "over" ? 0 : 1); // the round played or just ended
  if (n <= 12) return false;
  if (n <= 24) return true;
  const otHalves = Math.floor((n - 25) / 3); // overtime halves before this one
  return Math.floor((otHalves + 1) / 2) % 2 === 0;
}

export function displayedNames(map, opts, round) {
  let ctManual = opts.teamCtName || "", tManual = opts.teamTName || "";
  if (namesSwapped(map, opts, round)) [ctManual, tManual] = [tManual, ctManual];
  return {
    ct: ctManual || cleanTeamName(map.team_ct && map.team_ct.name) || "CT",
    t: tManual || cleanTeamName(map.team_t && map.team_t.name) || "T",
  };
}

// --- what a payload says ---
export function fmtTime(s) {
  if (!(s >= 0) || !isFinite(s)) return "--:--";
  const t = Math.ceil(s);
  return Math.floor(t / 60) + ":" + String(t % 60).padStart(2, "0");
}
export function sideOf(p) { return String((p && p.team) || "").toUpperCase() === "T" ? "t" : "ct"; }
export function playersOf(d) {
  const out = [];
  for (const [id, p] of Object.entries(d.allplayers || {})) out.push(Object.assign({ steamid: id }, p));
  return out;
}
export function bySlot(a, b) {
  const sa = typeof a.observer_slot === "number" ? a.observer_slot : 99;
  const sb = typeof b.observer_slot === "number" ? b.observer_slot : 99;
  return sa - sb;
}
export function activeWeapon(p) {
  for (const w of Object.values(p.weapons || {})) if (w && w.state === "active") return w;
  return null;
}
export function mainWeapon(p) {
  let best = null;
  for (const w of Object.values(p.weapons || {})) {
    if (!w) continue;
    const t = String(w.type || "");
    if (["Rifle", "SniperRifle", "Submachine Gun", "Shotgun", "Machine Gun"].includes(t)) return w;
    if (t === "Pistol" && !best) best = w;
  }
  return best;
}
export function grenadesOf(p) {
  const out = [];
  for (const w of Object.values(p.weapons || {})) {
    if (!w || String(w.type) !== "Grenade") continue;
    const n = Math.max(1, w.ammo_reserve || 1);
    for (let i = 0; i < n; i++) out.push(weaponKey(w.name));
  }
  out.sort((a, b) => NADE_ORDER.indexOf(a) - NADE_ORDER.indexOf(b));
  return out;
}
export function hasBomb(p) {
  return Object.values(p.weapons || {}).some((w) => w && weaponKey(w.name) === "c4");
}
export function inRound(d) {
  const ph = (d.phase_countdowns && d.phase_countdowns.phase) || (d.round && d.round.phase) || "";
  return ph === "live" || ph === "bomb" || ph === "defuse";
}


export function vec(s) {
  const a = String(s || "").split(",").map((v) => parseFloat(v));
  return a.length >= 2 && isFinite(a[0]) && isFinite(a[1]) ? a : null;
}
export function shortMap(name) {
  const s = String(name || "").trim();
  return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
}
export function dist(a, b) { return Math.hypot(a[0] - b[0], a[1] - b[1], (a[2] || 0) - (b[2] || 0)); }
