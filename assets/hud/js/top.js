// The top bar: names, logos, scores, series pips, round, phase and clock; the alive count.
import { $, el } from "./dom.js";
import { setFlag } from "./flags.js";
import { setLogo } from "./pictures.js";
import { renderPhase } from "./phase.js";
import { inRound, playersOf, sideOf } from "./state.js";

export function renderTop(d, opts, names, leftSide) {
  const map = d.map;
  const rightSide = leftSide === "ct" ? "t" : "ct";
  const sides = { left: leftSide, right: rightSide };
  const hide = opts.hideNames && inRound(d);
  for (const [pos, side] of Object.entries(sides)) {
    const box = $(pos === "left" ? "teamL" : "teamR");
    box.className = "team " + pos + " " + side;
    const team = map["team_" + side] || {};
    box.querySelector(".name").textContent = hide ? "" : names[side];
    setFlag(box.querySelector(".flag"), hide ? "" : team.flag);
    box.querySelector(".score").textContent = String(team.score || 0);
    setLogo(box.querySelector(".logo"), names[side]);
    renderPips(box.querySelector(".pips"), d, map, side, names[side]);
  }
  $("roundNo").textContent = "MANCHE " + ((map.round || 0) + 1);
  renderPhase(d, opts);
  const title = $("title");
  title.textContent = opts.title || "";
  title.hidden = !opts.title;
}

export function renderPips(box, d, map, side, name) {
  box.replaceChildren();
  const sm = d.series_manual;
  let need = 0, won = 0;
  if (sm && sm.bestOf > 1) {
    need = Math.ceil(sm.bestOf / 2);
    const wins = sm.wins && typeof sm.wins === "object" ? sm.wins : {};
    for (const [k, v] of Object.entries(wins))
      if (String(k).toLowerCase() === String(name).toLowerCase()) won = Number(v) || 0;
  } else if ((map.num_matches_to_win_series || 0) > 1) {
    need = map.num_matches_to_win_series;
    won = (map["team_" + side] || {}).matches_won_this_series || 0;
  }
  for (let i = 0; i < need; i++) box.appendChild(el("i", i < won ? "on" : ""));
}


// "N vs M" under the clock while a round is played.
export function renderAlive(d, opts, leftSide) {
  const alive = $("alive");
  const players = playersOf(d);
  alive.hidden = !(opts.aliveInfo && players.length && inRound(d));
  if (!alive.hidden) {
    const n = (s) => players.filter((p) => sideOf(p) === s && ((p.state || {}).health || 0) > 0).length;
    alive.textContent = n(leftSide) + " vs " + n(leftSide === "ct" ? "t" : "ct");
  }
}
