"use strict";
// The broadcast HUD: everything is drawn from the payloads of /events. Text
// from the game or the internet is only ever set with textContent.

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const WEAPON_NAMES = {
  knife: "Couteau", taser: "Zeus", c4: "C4", hegrenade: "HE", flashbang: "Flash",
  smokegrenade: "Fumi", molotov: "Molotov", incgrenade: "Incendiaire", decoy: "Leurre",
  m4a1_silencer: "M4A1-S", m4a1: "M4A4", ak47: "AK-47", awp: "AWP", usp_silencer: "USP-S",
  hkp2000: "P2000", glock: "Glock", deagle: "Deagle", p250: "P250", fiveseven: "Five-SeveN",
  tec9: "Tec-9", cz75a: "CZ75", elite: "Dual Berettas", revolver: "R8", galilar: "Galil",
  famas: "FAMAS", ssg08: "Scout", sg556: "SG 553", aug: "AUG", scar20: "SCAR-20",
  g3sg1: "G3SG1", mac10: "MAC-10", mp9: "MP9", mp7: "MP7", mp5sd: "MP5", ump45: "UMP-45",
  p90: "P90", bizon: "Bizon", nova: "Nova", xm1014: "XM1014", mag7: "MAG-7",
  sawedoff: "Sawed-Off", m249: "M249", negev: "Negev", world: "Monde",
};
const NADE_ORDER = ["flashbang", "smokegrenade", "molotov", "incgrenade", "hegrenade", "decoy"];

function weaponKey(name) { return String(name || "").replace(/^weapon_/, ""); }
function weaponLabel(name) { const k = weaponKey(name); return WEAPON_NAMES[k] || k.toUpperCase(); }

// --- state kept between payloads (reset when the map changes) ---
let mapName = null;
let prevPlayers = null;   // steamid -> {kills, deaths, hs, name, team}
let feed = [];            // {killer, victim, kteam, vteam, weapon, hs, at, ...}
let lastFeedRound = -1;
let recentPairs = new Map();
let bombRef = null;       // {value, at} of the explosion countdown
let defuseRef = null;     // {value, at, total}
let lastPayload = null;
const photoMiss = new Map(); // slug -> time of the last failed try

function resetMatch() {
  cardCache.clear();
  prevPlayers = null;
  feed = [];
  lastFeedRound = -1;
  recentPairs = new Map();
  bombRef = null;
  defuseRef = null;
}

// --- names ---
function cleanTeamName(n) {
  return String(n || "").replace(/^team[_ \-]/i, "").trim();
}
function slugOf(n) {
  return String(n || "").toLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
}
function monogram(n) {
  const words = cleanTeamName(n).split(/\s+/).filter(Boolean);
  if (!words.length) return "?";
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[1][0]).toUpperCase();
}

// Whether the manual names are now on the other side than where they were entered.
function namesSwapped(map, opts) {
  if (opts.autoSwapHalf === false) return false;
  const played = ((map.team_ct && map.team_ct.score) || 0) + ((map.team_t && map.team_t.score) || 0);
  if (played < 12) return false;
  if (played < 24) return true;
  const otBlocks = Math.floor((played - 24) / 3);
  // Second half of regulation ended swapped; each block of three overtime
  // rounds flips again, the first one starting on the regulation sides.
  return otBlocks % 2 === 1;
}

function displayedNames(map, opts) {
  let ctManual = opts.teamCtName || "", tManual = opts.teamTName || "";
  if (namesSwapped(map, opts)) [ctManual, tManual] = [tManual, ctManual];
  return {
    ct: ctManual || cleanTeamName(map.team_ct && map.team_ct.name) || "CT",
    t: tManual || cleanTeamName(map.team_t && map.team_t.name) || "T",
  };
}

// --- helpers ---
function fmtTime(s) {
  if (!(s >= 0) || !isFinite(s)) return "--:--";
  const t = Math.ceil(s);
  return Math.floor(t / 60) + ":" + String(t % 60).padStart(2, "0");
}
function sideOf(p) { return String((p && p.team) || "").toUpperCase() === "T" ? "t" : "ct"; }
function playersOf(d) {
  const out = [];
  for (const [id, p] of Object.entries(d.allplayers || {})) out.push(Object.assign({ steamid: id }, p));
  return out;
}
function bySlot(a, b) {
  const sa = typeof a.observer_slot === "number" ? a.observer_slot : 99;
  const sb = typeof b.observer_slot === "number" ? b.observer_slot : 99;
  return sa - sb;
}
function activeWeapon(p) {
  for (const w of Object.values(p.weapons || {})) if (w && w.state === "active") return w;
  return null;
}
function mainWeapon(p) {
  let best = null;
  for (const w of Object.values(p.weapons || {})) {
    if (!w) continue;
    const t = String(w.type || "");
    if (["Rifle", "SniperRifle", "Submachine Gun", "Shotgun", "Machine Gun"].includes(t)) return w;
    if (t === "Pistol" && !best) best = w;
  }
  return best;
}
function grenadesOf(p) {
  const out = [];
  for (const w of Object.values(p.weapons || {})) {
    if (!w || String(w.type) !== "Grenade") continue;
    const n = Math.max(1, w.ammo_reserve || 1);
    for (let i = 0; i < n; i++) out.push(weaponKey(w.name));
  }
  out.sort((a, b) => NADE_ORDER.indexOf(a) - NADE_ORDER.indexOf(b));
  return out;
}
function hasBomb(p) {
  return Object.values(p.weapons || {}).some((w) => w && weaponKey(w.name) === "c4");
}
function inRound(d) {
  const ph = (d.phase_countdowns && d.phase_countdowns.phase) || (d.round && d.round.phase) || "";
  return ph === "live" || ph === "bomb" || ph === "defuse";
}

// --- logos and photos ---
function setLogo(box, name, rev) {
  const img = box.querySelector("img"), mono = box.querySelector(".mono");
  mono.textContent = monogram(name);
  const slug = slugOf(cleanTeamName(name));
  const src = slug ? "logo/" + slug + "?v=" + (rev || 0) : "";
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  box.classList.remove("has-logo");
  if (!src) { img.removeAttribute("src"); return; }
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-logo"); };
  img.onerror = () => { box.classList.remove("has-logo"); };
  img.src = src;
}

// --- top bar ---
function renderTop(d, opts, names, leftSide) {
  const map = d.map;
  const rightSide = leftSide === "ct" ? "t" : "ct";
  const sides = { left: leftSide, right: rightSide };
  const hide = opts.hideNames && inRound(d);
  for (const [pos, side] of Object.entries(sides)) {
    const box = $(pos === "left" ? "teamL" : "teamR");
    box.className = "team " + pos + " " + side;
    const team = map["team_" + side] || {};
    box.querySelector(".name").textContent = hide ? "" : names[side];
    box.querySelector(".score").textContent = String(team.score || 0);
    setLogo(box.querySelector(".logo"), names[side], d.logo_rev);
    renderPips(box.querySelector(".pips"), d, map, side, names[side]);
  }
  $("roundNo").textContent = "MANCHE " + ((map.round || 0) + 1);
  const pc = d.phase_countdowns;
  const left = pc && pc.phase_ends_in !== undefined ? parseFloat(pc.phase_ends_in) : NaN;
  $("timer").textContent = fmtTime(left);
  $("timer").classList.toggle("low", !!pc && pc.phase === "live" && left <= 10);
  const title = $("title");
  title.textContent = opts.title || "";
  title.hidden = !opts.title;
}

function renderPips(box, d, map, side, name) {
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

// --- player cards ---
function renderCards(d, opts, leftSide) {
  const observed = d.player && d.player.steamid;
  const players = playersOf(d);
  const layout = opts.layout === "horizontal" ? "horizontal" : "vertical";
  for (const [id, side] of [["cardsL", leftSide], ["cardsR", leftSide === "ct" ? "t" : "ct"]]) {
    const box = $(id);
    box.className = "cards " + (id === "cardsL" ? "left " : "right ") + side + " " + layout;
    const list = players.filter((p) => sideOf(p) === side).sort(bySlot);
    const cards = list.map((p) => {
      // A card is rebuilt only when what it shows changed.
      const key = JSON.stringify([p, side, p.steamid === observed, opts.killBadge]);
      const old = cardCache.get(p.steamid);
      if (old && old.key === key) return old.el;
      const c = card(p, side, p.steamid === observed, d, opts);
      cardCache.set(p.steamid, { key, el: c });
      return c;
    });
    if (cards.length !== box.children.length || cards.some((c, i) => box.children[i] !== c))
      box.replaceChildren(...cards);
  }
}
const cardCache = new Map();

function card(p, side, observed, d, opts) {
  const st = p.state || {}, ms = p.match_stats || {};
  const hp = st.health || 0;
  const c = el("div", "card " + side);
  c.dataset.steamid = p.steamid;
  if (hp <= 0) c.classList.add("dead");
  if (observed) c.classList.add("observed");
  const bar = el("div", "hpbar");
  const fill = el("div", "fill");
  fill.style.width = Math.max(0, Math.min(100, hp)) + "%";
  bar.appendChild(fill);
  const line = el("div", "line");
  line.append(el("span", "slot", typeof p.observer_slot === "number" ? (p.observer_slot + 1) % 10 : ""),
    el("span", "name", p.name || ""), el("span", "hp", hp));
  const info = el("div", "info");
  const w = mainWeapon(p);
  info.append(
    el("span", "armor" + (st.helmet ? " helmet" : ""), st.armor ? (st.helmet ? "◆" : "◇") + st.armor : ""),
    el("span", "money", "$" + (st.money || 0)),
    el("span", "kda", (ms.kills || 0) + "/" + (ms.assists || 0) + "/" + (ms.deaths || 0)),
    el("span", "weapon", w ? weaponLabel(w.name) : ""));
  const gear = el("div", "gear");
  for (const g of grenadesOf(p)) gear.appendChild(el("i", "nade " + g, weaponLabel(g)[0]));
  if (st.defusekit) gear.appendChild(el("i", "kit", "KIT"));
  if (hasBomb(p)) gear.appendChild(el("i", "c4", "C4"));
  if ((st.round_kills || 0) > 0 && opts.killBadge !== "off") {
    const b = el("span", "rk", "×" + st.round_kills);
    if (st.round_killhs) b.title = "";
    line.appendChild(b);
  }
  c.append(bar, line, info, gear);
  for (const [k, cls] of [["flashed", "flash"], ["smoked", "smoke"], ["burning", "fire"]]) {
    const v = st[k] || 0;
    if (v > 0) {
      const o = el("div", "fx " + cls);
      o.style.opacity = String(Math.min(1, v / 255));
      c.appendChild(o);
    }
  }
  return c;
}

// --- observed player ---
function renderObserved(d) {
  const box = $("observed");
  const id = d.player && d.player.steamid;
  const p = (id && d.allplayers && d.allplayers[id]) ? Object.assign({ steamid: id }, d.allplayers[id]) : d.player;
  if (!p || !p.name || !p.state || (d.player && d.player.activity === "menu")) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const side = sideOf(p);
  box.className = side;
  const st = p.state || {}, ms = p.match_stats || {};
  box.querySelector(".slot").textContent =
    typeof p.observer_slot === "number" ? String((p.observer_slot + 1) % 10) : "";
  box.querySelector(".name").textContent = p.name;
  box.querySelector(".hp").textContent = "♥ " + (st.health || 0);
  box.querySelector(".ar").textContent = "◆ " + (st.armor || 0);
  box.querySelector(".kda").textContent =
    (ms.kills || 0) + " K  " + (ms.assists || 0) + " A  " + (ms.deaths || 0) + " M";
  const w = activeWeapon(p);
  box.querySelector(".weapon").textContent = w ? weaponLabel(w.name) : "";
  box.querySelector(".ammo").textContent =
    w && w.ammo_clip !== undefined ? w.ammo_clip + " / " + (w.ammo_reserve || 0) : "";
  box.querySelector(".nades").textContent = grenadesOf(p).map((g) => weaponLabel(g)).join(" · ");
  setPhoto(box.querySelector(".photo"), p, d.photo_rev);
}

function setPhoto(box, p, rev) {
  const img = box.querySelector("img");
  const slug = slugOf(p.name);
  let src = slug ? "photo/" + slug + (rev ? "?v=" + rev : "") : "";
  if (img.dataset.src === src) return;
  const missed = photoMiss.get(src);
  if (missed && Date.now() - missed < 15000) return;
  img.dataset.src = src;
  box.classList.remove("has-photo");
  if (!src) return;
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-photo"); };
  img.onerror = () => {
    if (img.dataset.src !== src) return;
    photoMiss.set(src, Date.now());
    if (/^\d{17}$/.test(String(p.steamid || "")) && !img.dataset.steam) {
      img.dataset.steam = "1";
      img.src = "photo/steam-" + p.steamid;
    }
  };
  delete img.dataset.steam;
  img.src = src;
}

// --- kill feed ---
// Kills are deduced from two payloads that both list every player.
function trackKills(d, opts) {
  if (!d.allplayers) return;
  const now = Date.now();
  const round = (d.map && d.map.round) || 0;
  if (round !== lastFeedRound) {
    if (lastFeedRound >= 0) feed = [];
    lastFeedRound = round;
  }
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
    victims.forEach((v, i) => {
      const k = killers.length ? killers[Math.min(i, killers.length - 1)] : null;
      addKill(k, v, d, now);
    });
  }
  prevPlayers = cur;
  feed = feed.filter((e) => now - e.at < 7000);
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
  }
  feed.push(entry);
  while (feed.length > 6) feed.shift();
}

function renderFeed(opts) {
  const box = $("killfeed");
  box.hidden = opts.killfeed === false;
  box.replaceChildren(...feed.map((e) => {
    const row = el("div", "kill");
    if (e.killer) row.appendChild(el("span", "who " + e.kside, e.killer));
    if (e.blind) row.appendChild(el("span", "mark blind", "◐"));
    if (e.assist) {
      row.appendChild(el("span", "plus", "+"));
      row.appendChild(el("span", "who assist " + e.kside, e.assist));
    }
    row.appendChild(el("span", "weapon", weaponLabel(e.weapon)));
    if (e.smoke) row.appendChild(el("span", "mark smoke", "☁"));
    if (e.hs) row.appendChild(el("span", "mark hs", "HS"));
    row.appendChild(el("span", "who " + e.vside, e.victim));
    return row;
  }));
}

// --- bomb ---
function renderBomb(d, opts) {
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
// Entries leave the feed after 7 seconds even while no post arrives.
setInterval(() => {
  const now = Date.now();
  if (feed.some((e) => now - e.at >= 7000)) {
    feed = feed.filter((e) => now - e.at < 7000);
    renderFeed((lastPayload && lastPayload.options) || {});
  }
}, 500);

// --- round history ---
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

const HOW_GLYPH = { bomb: "✹", defuse: "✂", time: "⏱", elimination: "✕" };
function renderHistory(d, opts) {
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
  const out = [];
  for (let i = 0; i < n; i++) {
    const c = cells[i];
    const cell = el("div", "cell" + (c ? " " + c.side : ""));
    cell.appendChild(el("span", "n", i + 1));
    if (c) {
      cell.appendChild(el("span", "how", HOW_GLYPH[c.how] || ""));
      cell.dataset.how = c.how;
    }
    out.push(cell);
  }
  box.replaceChildren(...out);
}

// --- utility and economy ---
function renderUtil(d, opts, leftSide) {
  const box = $("util");
  const ph = (d.phase_countdowns && d.phase_countdowns.phase) || (d.round && d.round.phase) || "";
  box.hidden = !(opts.util !== false && d.allplayers && (ph === "freezetime" || ph === "live"));
  if (box.hidden) return;
  const players = playersOf(d);
  for (const [cls, side] of [["left", leftSide], ["right", leftSide === "ct" ? "t" : "ct"]]) {
    const part = box.querySelector(".side." + cls);
    const mine = players.filter((p) => sideOf(p) === side);
    const alive = mine.filter((p) => ((p.state || {}).health || 0) > 0);
    const count = {};
    for (const p of alive) for (const g of grenadesOf(p)) count[g] = (count[g] || 0) + 1;
    const kits = alive.filter((p) => (p.state || {}).defusekit).length;
    const money = mine.reduce((s, p) => s + ((p.state || {}).money || 0), 0);
    const equip = mine.reduce((s, p) => s + ((p.state || {}).equip_value || 0), 0);
    const avg = mine.length ? equip / mine.length : 0;
    const buy = avg < 2000 ? "ECO" : avg < 4000 ? "LOW" : "FULL";
    const items = [];
    if (side === "ct") items.push(el("span", "u kit", "KIT " + kits));
    for (const [k, label] of [["flashbang", "Flash"], ["smokegrenade", "Fumi"], ["molotov", "Molo"], ["hegrenade", "HE"]]) {
      const n = (count[k] || 0) + (k === "molotov" ? count.incgrenade || 0 : 0);
      items.push(el("span", "u " + k, label + " " + n));
    }
    items.push(el("span", "u money", "$" + money), el("span", "u buy " + buy.toLowerCase(), buy));
    part.className = "side " + cls + " " + side;
    part.replaceChildren(...items);
  }
}

// --- the payload ---
function applyColors(opts) {
  const c = opts.colors || {};
  const root = document.documentElement.style;
  if (c.ct) root.setProperty("--ct", c.ct);
  if (c.t) root.setProperty("--t", c.t);
}

function show(d) {
  lastPayload = d;
  const opts = d.options || {};
  applyColors(opts);
  const map = d.map;
  $("wait").hidden = !!map;
  $("hud").hidden = !map;
  if (!map) return;
  if (map.name !== mapName) {
    mapName = map.name;
    resetMatch();
  }
  const leftSide = opts.swapTeams ? "t" : "ct";
  const names = displayedNames(map, opts);
  renderTop(d, opts, names, leftSide);
  const alive = $("alive");
  const players = playersOf(d);
  alive.hidden = !(opts.aliveInfo && players.length && inRound(d));
  if (!alive.hidden) {
    const n = (s) => players.filter((p) => sideOf(p) === s && ((p.state || {}).health || 0) > 0).length;
    alive.textContent = n(leftSide) + " vs " + n(leftSide === "ct" ? "t" : "ct");
  }
  renderCards(d, opts, leftSide);
  renderObserved(d);
  trackKills(d, opts);
  renderFeed(opts);
  renderBomb(d, opts);
  renderHistory(d, opts);
  renderUtil(d, opts, leftSide);
}

function connect() {
  const es = new EventSource("/events");
  es.onmessage = (e) => {
    let d;
    try { d = JSON.parse(e.data); } catch (_) { return; }
    if (d && typeof d === "object") show(d);
  };
}
$("wait").hidden = false;
connect();
