// The phase of the match and its clock. An observer's posts carry the
// phase's countdown (phase_countdowns); a player's own game sends none, so
// there the clock is the page's own: the time since it saw the phase begin.
// A phase already under way when the page first heard of it has no clock.
import { $ } from "./dom.js";
import { fmtTime } from "./state.js";

const LABELS = {
  warmup: "ÉCHAUFFEMENT", intermission: "MI-TEMPS", gameover: "FIN DU MATCH", freezetime: "ACHATS",
  live: "EN JEU", bomb: "BOMBE POSÉE", defuse: "DÉSAMORÇAGE", over: "FIN DE MANCHE", paused: "PAUSE",
  timeout_ct: "TEMPS MORT", timeout_t: "TEMPS MORT",
};
// Marked whatever the payload: the map is not being played for points.
const MAP_MARKS = ["warmup", "intermission"];

// The phase a payload shows: the map's own (warmup, half time, end) first,
// then the countdown's, then the round's, a planted bomb making it "bomb".
export function phaseOf(d) {
  const mp = (d.map && d.map.phase) || "";
  if (mp === "warmup" || mp === "intermission" || mp === "gameover") return mp;
  const pc = (d.phase_countdowns && d.phase_countdowns.phase) || "";
  if (pc) return pc;
  const r = d.round || {};
  if (r.phase === "live" && r.bomb === "planted") return "bomb";
  return r.phase || "";
}

let seen = null;       // the phase of the last payload; null before the first one
let since = null;      // performance.now() when the page saw the phase begin, or null
let clockShown = false;

function countdownOf(d) {
  const pc = d.phase_countdowns;
  const left = pc && pc.phase_ends_in !== undefined ? parseFloat(pc.phase_ends_in) : NaN;
  return isFinite(left) && left >= 0 ? left : NaN;
}

export function renderPhase(d, opts) {
  const phase = phaseOf(d);
  if (phase !== seen) {
    since = seen === null ? null : performance.now();
    seen = phase;
  }
  const timer = $("timer"), label = $("phase");
  const left = countdownOf(d);
  const counted = isFinite(left);
  if (counted) timer.textContent = fmtTime(left);
  timer.classList.toggle("low", counted && d.phase_countdowns.phase === "live" && left <= 10);
  timer.classList.toggle("elapsed", !counted);
  // While the bomb banner shows, it says the phase and counts the fuse.
  const banner = (phase === "bomb" || phase === "defuse") && opts.bombMode !== "off";
  clockShown = !counted && since !== null && !banner;
  timer.hidden = !counted && !clockShown;
  tickPhase();
  const word = LABELS[phase] || "";
  label.textContent = word;
  label.hidden = !word || banner || (counted && !MAP_MARKS.includes(phase));
  label.className = phase;
}

// The page's own clock moves on between posts.
function tickPhase() {
  if (!clockShown || since === null) return;
  $("timer").textContent = fmtTime(Math.floor((performance.now() - since) / 1000));
}
setInterval(tickPhase, 250);
