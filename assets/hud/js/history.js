// The round-history strip: one cell per round, from the game's round wins
// or the server's history.
import { $, el } from "./dom.js";
import { icon } from "./icons.js";

function historyCells(d) {
  const map = d.map;
  const played = ((map.team_ct && map.team_ct.score) || 0) + ((map.team_t && map.team_t.score) || 0);
  const cells = [];
  if (map.round_wins && Object.keys(map.round_wins).length) {
    for (const [n, v] of Object.entries(map.round_wins)) {
      const s = String(v);
      const side = s.startsWith("t") ? "t" : "ct";
      const how = /bomb$/.test(s) ? "bomb" : /defuse$/.test(s) ? "defuse" : /time$/.test(s) ? "time" : "elimination";
      cells[parseInt(n, 10) - 1] = { side, how };
    }
  } else {
    for (const r of d.round_history || []) {
      if (r && r.n >= 1) cells[r.n - 1] = { side: r.side === "t" ? "t" : "ct", how: r.how || "", ct: r.ct_alive, t: r.t_alive };
    }
  }
  return cells.slice(0, played);
}

const HOW_ICON = { bomb: "bomb", defuse: "defuse", time: "timer", elimination: "elimination" };
export function renderHistory(d, opts) {
  const box = $("history");
  box.hidden = !opts.roundHistory;
  if (box.hidden) return;
  // Kept clear of the bomb banner when both show.
  let top = Number(opts.roundHistoryTop) || 160;
  if (!$("bomb").hidden && !$("bomb").classList.contains("score"))
    top = Math.max(top, (Number(opts.bombTop) || 92) + 100);
  box.style.top = top + "px";
  const cells = historyCells(d);
  const n = Math.max(12, cells.length);
  // Made again only when a round was added or changed.
  const key = JSON.stringify([n, cells]);
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  const out = [];
  for (let i = 0; i < n; i++) {
    const c = cells[i];
    const cell = el("div", "cell" + (c ? " " + c.side : ""));
    cell.appendChild(el("span", "n", i + 1));
    if (c) {
      cell.appendChild(icon(HOW_ICON[c.how] || "elimination", "how"));
      cell.dataset.how = c.how;
    }
    out.push(cell);
  }
  box.replaceChildren(...out);
}

// The strip steps aside while the end-of-round table or the victory screen
// is up: it would show through them.
export function coverHistory() {
  $("history").classList.toggle("covered", !$("roundscore").hidden || !$("victory").hidden);
}

let historyKey = "", historyChanged = 0;
// The strip fades out roundHistoryHide seconds after its last change.
export function hideStaleHistory(opts) {
  const box = $("history");
  if (!opts.roundHistory) return;
  const key = box.textContent;
  if (key !== historyKey) { historyKey = key; historyChanged = Date.now(); }
  const after = Number(opts.roundHistoryHide) || 0;
  box.classList.toggle("faded", after > 0 && Date.now() - historyChanged > after * 1000);
}

