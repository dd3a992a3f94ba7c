// The bomb banner (or its place in the top bar) and its countdowns, which run
// on between posts.
import { $ } from "./dom.js";

let bombRef = null;       // {value, at} of the explosion countdown
let defuseRef = null;     // {value, at, total}
export function resetBomb() {
  bombRef = null;
  defuseRef = null;
  roundBomb = null;
}

// A player's own game tells only the round's bomb word ("planted",
// "defused", "exploded"), not the bomb's countdown: the explosion is counted
// by the page from the post that brought the plant, on the game's standard
// 40-second fuse. A plant already made when the page first heard of it gets
// the sign without a time.
const FUSE_SECONDS = 40;
let roundBomb = null; // round.bomb of the last payload without a bomb block; null before one
function roundOnlyBomb(d) {
  const word = String((d.round && d.round.bomb) || "");
  const before = roundBomb;
  roundBomb = word;
  if (word !== "planted") return null;
  if (before !== null && before !== "planted") bombRef = { value: FUSE_SECONDS, at: performance.now() };
  return { state: "planted" };
}

export function renderBomb(d, opts) {
  const box = $("bomb");
  const b = d.bomb || roundOnlyBomb(d);
  const state = b && b.state;
  if (opts.bombMode === "off" || !b || !["planting", "planted", "defusing"].includes(state)) {
    box.hidden = true;
    if (!b || !["planted", "defusing"].includes(state)) { bombRef = null; defuseRef = null; }
    return;
  }
  box.hidden = false;
  if (opts.bombMode !== "score") box.style.top = (Number(opts.bombTop) || 92) + "px";
  else box.style.top = "";
  const now = performance.now();
  const cd = parseFloat(b.countdown);
  if (state === "planting") {
    box.className = "planting" + (opts.bombMode === "score" ? " score" : "");
    $("bombLabel").textContent = "POSE DE LA BOMBE";
    $("bombTime").textContent = isFinite(cd) ? cd.toFixed(1) : "";
    $("defuseTime").hidden = true;
    bombRef = null;
    return;
  }
  if (state === "planted") {
    if (isFinite(cd) && (!bombRef || bombRef.value !== cd)) bombRef = { value: cd, at: now };
    if (!bombRef) $("bombTime").textContent = "";
    defuseRef = null;
  } else if (state === "defusing" && isFinite(cd)) {
    if (!defuseRef || defuseRef.value !== cd) {
      const defuser = b.player && d.allplayers && d.allplayers[b.player];
      const total = defuser ? ((defuser.state || {}).defusekit ? 5 : 10) : (defuseRef ? defuseRef.total : cd);
      defuseRef = { value: cd, at: now, total };
    }
  }
  $("bombBar").hidden = state === "planted" && !bombRef;
  box.className = state + (opts.bombMode === "score" ? " score" : "");
  $("bombLabel").textContent = state === "defusing" ? "DÉSAMORÇAGE" : "BOMBE POSÉE";
  tickBomb();
}

function tickBomb() {
  if ($("bomb").hidden) return;
  const now = performance.now();
  const left = bombRef ? Math.max(0, bombRef.value - (now - bombRef.at) / 1000) : NaN;
  if (bombRef) {
    $("bombTime").textContent = left.toFixed(1);
    $("bomb").classList.toggle("urgent", left <= 10);
    $("bombBar").firstChild.style.width = Math.min(100, (left / 40) * 100) + "%";
  }
  const dt = $("defuseTime");
  if (defuseRef) {
    const dl = Math.max(0, defuseRef.value - (now - defuseRef.at) / 1000);
    dt.hidden = false;
    dt.textContent = "Désamorçage " + dl.toFixed(1);
    dt.classList.toggle("winning", !bombRef || dl < left);
  } else dt.hidden = true;
}
setInterval(tickBomb, 50);
