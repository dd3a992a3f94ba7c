// The kill feed: kills deduced from two payloads that both list every player.
import { $, el } from "./dom.js";
import { mark, weaponEl, weaponKey } from "./icons.js";
import { heBlastNear, lastPosOf } from "./radar.js";
import { activeWeapon, currentOptions, playersOf, sideOf, vec } from "./state.js";
import { noteKills } from "./stats.js";

let prevPlayers = null;   // steamid -> {kills, deaths, hs, name, team}
let feed = [];            // {killer, victim, kteam, vteam, weapon, hs, at, ...}
let feedPhase = "";       // round phase of the last post: the feed is held while a round is over
let recentPairs = new Map();

// A new map starts with an empty feed and no players to compare with.
export function resetFeed() {
  prevPlayers = null;
  feed = [];
  feedPhase = "";
  recentPairs = new Map();
}

// The round's last kills stay up while the round is over and leave when the
// next round's freeze time begins.
export function trackKills(d, opts) {
  const phase = (d.round && d.round.phase) || "";
  if (phase === "freezetime" && feedPhase !== "freezetime") feed = [];
  if (phase) feedPhase = phase;
  if (!d.allplayers) return;
  const now = Date.now();
  const cur = {};
  for (const p of playersOf(d)) {
    const ms = p.match_stats || {}, st = p.state || {};
    cur[p.steamid] = { kills: ms.kills || 0, deaths: ms.deaths || 0, hs: st.round_killhs || 0,
      name: p.name || "", side: sideOf(p), p };
  }
  if (prevPlayers) {
    const killers = [], victims = [];
    for (const [id, c] of Object.entries(cur)) {
      const o = prevPlayers[id];
      if (!o) continue;
      for (let i = 0; i < c.kills - o.kills; i++) killers.push({ c, hs: c.hs > o.hs });
      if (c.deaths > o.deaths) victims.push(c);
    }
    noteKills(killers, victims, d);
    victims.forEach((v, i) => {
      const k = killers.length ? killers[Math.min(i, killers.length - 1)] : null;
      addKill(k, v, d, now);
    });
  }
  prevPlayers = cur;
  if (feedPhase !== "over") feed = feed.filter((e) => now - e.at < 7000);
}

function addKill(k, v, d, now) {
  const key = (k ? k.c.name : "") + "\u0000" + v.name;
  const seen = recentPairs.get(key);
  if (seen && now - seen < 15000) return;
  recentPairs.set(key, now);
  let weapon = k ? weaponKey((activeWeapon(k.c.p) || {}).name) : "world";
  const demo = d.demo_kills && d.demo_kills[((d.map && d.map.round) || 0) + "|" + v.p.steamid];
  const entry = { killer: k ? k.c.name : "", kside: k ? k.c.side : "", victim: v.name, vside: v.side,
    weapon, hs: !!(k && k.hs), blind: !!(k && (k.c.p.state || {}).flashed > 100),
    smoke: ((v.p.state || {}).smoked || 0) > 100, assist: "", at: now };
  if (demo && demo.w) {
    entry.weapon = demo.w;
    if (demo.a && d.allplayers[demo.a]) entry.assist = d.allplayers[demo.a].name || "";
    entry.flashAssist = !!demo.f;
  } else if (k && ((v.p.state || {}).burning || 0) > 0 && !String(entry.weapon).match(/grenade|molotov|flash|decoy/)) {
    entry.weapon = k.c.side === "ct" ? "incgrenade" : "molotov";
  } else {
    // Near an HE grenade that just went off: killed by it.
    const at = vec(v.p.position) || lastPosOf(v.p.steamid);
    if (at && heBlastNear(at, 320, 900)) entry.weapon = "hegrenade";
  }
  feed.push(entry);
  while (feed.length > 6) feed.shift();
}

export function renderFeed(opts) {
  const box = $("killfeed");
  box.hidden = opts.killfeed === false;
  // A row is made once per kill and kept while the kill stays in the feed.
  const rows = feed.map((e) => e.row || (e.row = feedRow(e)));
  if (rows.length !== box.children.length || rows.some((r, i) => box.children[i] !== r)) box.replaceChildren(...rows);
}
function feedRow(e) {
  const row = el("div", "kill");
  if (e.killer) row.appendChild(el("span", "who " + e.kside, e.killer));
  if (e.blind) row.appendChild(mark("blind", "blind", "◐"));
  if (e.assist) {
    row.appendChild(el("span", "plus", "+"));
    row.appendChild(el("span", "who assist " + e.kside, e.assist));
    if (e.flashAssist) row.appendChild(mark("flashassist", "blind", "⚡"));
  }
  row.appendChild(weaponEl(e.weapon));
  if (e.smoke) row.appendChild(mark("smoke", "smoke", "☁"));
  if (e.hs) row.appendChild(mark("hs", "headshot", "HS"));
  row.appendChild(el("span", "who " + e.vside, e.victim));
  return row;
}


// Entries leave the feed after 7 seconds even while no post arrives.
setInterval(() => {
  const now = Date.now();
  if (feedPhase !== "over" && feed.some((e) => now - e.at >= 7000)) {
    feed = feed.filter((e) => now - e.at < 7000);
    renderFeed(currentOptions());
  }
}, 500);

