// The bomb banner (or its place in the top bar) and its countdowns, which run
// on between posts.
import { $ } from "./dom.js";

let bombRef = null;       // {value, at} of the explosion countdown
let defuseRef = null;     // {value, at, total}
export function resetBomb() {
  bombRef = null;
  defuseRef = null;
}

export function renderBomb(d, opts) {
  const box = $("bomb");
  const b = d.bomb;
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
    defuseRef = null;
  } else if (state === "defusing" && isFinite(cd)) {
    if (!defuseRef || defuseRef.value !== cd) {
      const defuser = b.player && d.allplayers && d.allplayers[b.player];
      const total = defuser ? ((defuser.state || {}).defusekit ? 5 : 10) : (defuseRef ? defuseRef.total : cd);
      defuseRef = { value: cd, at: now, total };
    }
  }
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
