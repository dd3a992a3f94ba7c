"use strict";
// The broadcast HUD: everything is drawn from the payloads of /events. Text
// from the game or the internet is only ever set with textContent.

const $ = (id) => document.getElementById(id);
const PARAMS = new URLSearchParams(location.search);
// ?preview (or ?demo): a sample match stands in while the game sends none;
// ?preview=1 is the admin page's silent preview.
const PREVIEW = PARAMS.has("preview") || PARAMS.has("demo");
const SILENT = PARAMS.get("preview") === "1";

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

// --- icons: our own SVG files, inlined so that CSS tints them ---
const ICON_NAMES = new Set([
  "hkp2000", "glock", "p250", "deagle", "fiveseven", "elite", "tec9", "cz75a", "usp_silencer", "revolver",
  "mp7", "mp9", "bizon", "mac10", "ump45", "p90", "mp5sd", "sawedoff", "nova", "mag7", "xm1014", "m249", "negev",
  "galilar", "famas", "ak47", "m4a1", "m4a1_silencer", "ssg08", "sg556", "aug", "awp", "scar20", "g3sg1",
  "taser", "c4", "knife", "knife_t", "bayonet", "knife_karambit", "knife_butterfly", "knife_flip", "knife_gut",
  "decoy", "molotov", "incgrenade", "flashbang", "smokegrenade", "hegrenade",
  "armor", "helmet", "health", "kills", "assists", "skull", "defuse", "blind", "headshot", "bomb", "smoke",
  "fire", "timer", "elimination", "ammo", "star", "money",
]);
const iconCache = new Map();   // name -> parsed <svg>, or null when it could not be had
const iconWaiting = new Map(); // name -> boxes waiting for it

// The icon of a weapon as the game names it ("weapon_ak47", "knife_karambit", "inferno"), or "".
function weaponIcon(name) {
  const k = weaponKey(name);
  if (ICON_NAMES.has(k)) return k;
  if (/knife|bayonet/.test(k)) return "knife";
  if (k === "inferno") return "molotov";
  if (k === "world") return "skull";
  return "";
}
function loadIcon(name) {
  fetch("icons/" + name + ".svg")
    .then((r) => (r.ok ? r.text() : Promise.reject(new Error(String(r.status)))))
    .then((t) => {
      const doc = new DOMParser().parseFromString(t, "image/svg+xml");
      const svg = doc.documentElement;
      if (svg.localName !== "svg" || doc.querySelector("parsererror, script, foreignObject")) return null;
      svg.setAttribute("aria-hidden", "true");
      return document.importNode(svg, true);
    })
    .catch(() => null)
    .then((svg) => {
      iconCache.set(name, svg);
      for (const box of iconWaiting.get(name) || []) fillIcon(box, name);
      iconWaiting.delete(name);
    });
}
// Puts the icon into `box` now, or as soon as it is loaded.
function fillIcon(box, name) {
  box.dataset.icon = name;
  const svg = iconCache.get(name);
  if (svg) box.replaceChildren(svg.cloneNode(true));
  else if (svg === null) box.classList.add("missing");
  else if (iconWaiting.has(name)) iconWaiting.get(name).push(box);
  else { iconWaiting.set(name, [box]); loadIcon(name); }
}
function icon(name, cls) {
  const box = el("span", "ico" + (cls ? " " + cls : ""));
  if (name) fillIcon(box, name);
  return box;
}
// A weapon: its icon, with its name as text beside it (hidden by the style
// sheet where the icon says enough; shown when there is no icon).
function weaponEl(name, cls) {
  const w = el("span", cls || "weapon");
  const ic = weaponIcon(name);
  if (ic) w.appendChild(icon(ic));
  else w.classList.add("noicon");
  w.appendChild(el("span", "lbl", weaponLabel(name)));
  return w;
}
// A mark in the kill feed: a glyph, with its old text sign kept for readers.
function mark(cls, glyph, sign) {
  const m = el("span", "mark " + cls);
  m.append(icon(glyph), el("span", "lbl", sign));
  return m;
}

// --- state kept between payloads (reset when the map changes) ---
let mapName = null;
let prevPlayers = null;   // steamid -> {kills, deaths, hs, name, team}
let feed = [];            // {killer, victim, kteam, vteam, weapon, hs, at, ...}
let feedPhase = "";       // round phase of the last post: the feed is held while a round is over
let recentPairs = new Map();
let bombRef = null;       // {value, at} of the explosion countdown
let defuseRef = null;     // {value, at, total}
let lastPayload = null;
const photoMiss = new Map(); // slug -> time of the last failed try

function resetMatch() {
  cardCache.clear();
  prevPlayers = null;
  feed = [];
  feedPhase = "";
  recentPairs = new Map();
  bombRef = null;
  defuseRef = null;
  trails = new Map();
  bursts = [];
  heBlasts = [];
  deathMarks = [];
  lastPos = new Map();
  radarCenter = null;
  agg = new Map();
  entryRound = -1;
  mvpsBefore = new Map();
}

// --- names ---
function cleanTeamName(n) {
  return String(n || "").trim().replace(/^team[_ \-]+/i, "").trim();
}
// The file name of a name's picture, as the server sends it with each name.
function slugOf(n) {
  const slugs = (lastPayload && lastPayload.slugs) || {};
  return typeof slugs[n] === "string" ? slugs[n] : "";
}
function monogram(n) {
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

function displayedNames(map, opts, round) {
  let ctManual = opts.teamCtName || "", tManual = opts.teamTName || "";
  if (namesSwapped(map, opts, round)) [ctManual, tManual] = [tManual, ctManual];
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
  const slug = slugOf(name);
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
  const aliveOf = (side) => players.filter((p) => sideOf(p) === side && ((p.state || {}).health || 0) > 0);
  const clutchOf = (side) => {
    const mine = aliveOf(side), them = aliveOf(side === "ct" ? "t" : "ct").length;
    if (!opts.clutch || !inRound(d) || mine.length !== 1 || them < 1) return null;
    if (side === "t" && them === 1) return null;
    return { id: mine[0].steamid, n: them };
  };
  for (const [id, side] of [["cardsL", leftSide], ["cardsR", leftSide === "ct" ? "t" : "ct"]]) {
    const box = $(id);
    box.className = "cards " + (id === "cardsL" ? "left " : "right ") + side + " " + layout + " " +
      (layout === "vertical" ? "style-" + cardStyleOf(opts) : "flat-" + (opts.flatStyle === "v2" ? "v2" : "v1"));
    const list = players.filter((p) => sideOf(p) === side).sort(bySlot);
    const clutch = clutchOf(side);
    const cards = list.map((p) => {
      const cl = clutch && clutch.id === p.steamid ? clutch.n : 0;
      // A card is rebuilt only when what it shows changed; its money, which
      // moves for all ten at once at each buy, and the health of a player
      // still alive are written in place.
      // (Position and view direction change on every post; the card shows neither.)
      const st = p.state || {};
      const hp = st.health || 0;
      const key = JSON.stringify([p.name, p.observer_slot, hp > 0, st.armor, st.helmet,
        st.defusekit, st.flashed, st.smoked, st.burning, st.round_kills, st.round_killhs,
        p.match_stats, p.weapons, side, p.steamid === observed, opts.killBadge, cl]);
      const money = "$" + (st.money || 0);
      const old = cardCache.get(p.steamid);
      if (old && old.key === key) {
        if (old.money !== money) {
          old.el.querySelector(".info .money").textContent = money;
          old.money = money;
        }
        if (old.hp !== hp) {
          setCardHealth(old.el, hp);
          old.hp = hp;
        }
        return old.el;
      }
      const c = card(p, side, p.steamid === observed, d, opts);
      if (cl) {
        c.classList.add("clutch");
        c.appendChild(el("div", "clutchtag", "CLUTCH 1v" + cl));
      }
      cardCache.set(p.steamid, { key, el: c, money, hp });
      return c;
    });
    if (cards.length !== box.children.length || cards.some((c, i) => box.children[i] !== c))
      box.replaceChildren(...cards);
    for (const c of cards) fitName(c.querySelector(".name"));
  }
}
// A name too wide for its box is drawn smaller, down to 14 px, before the
// style sheet's ellipsis cuts it. Done again only when the box or the name changes.
function fitName(e) {
  if (!e) return;
  const key = e.textContent + "|" + e.clientWidth;
  if (e.dataset.fit === key) return;
  e.style.fontSize = "";
  let px = parseFloat(getComputedStyle(e).fontSize) || 16;
  while (e.scrollWidth > e.clientWidth && px > 14) {
    px = Math.max(14, px - 0.5);
    e.style.fontSize = px + "px";
  }
  e.dataset.fit = e.textContent + "|" + e.clientWidth;
}
const cardCache = new Map();
const CARD_STYLES = ["iem", "esl", "blast", "pgl"];
function cardStyleOf(opts) { return CARD_STYLES.includes(opts.cardStyle) ? opts.cardStyle : "blast"; }

function card(p, side, observed, d, opts) {
  const st = p.state || {}, ms = p.match_stats || {};
  const hp = st.health || 0;
  const c = el("div", "card " + side);
  c.dataset.steamid = p.steamid;
  if (hp <= 0) c.classList.add("dead");
  if (observed) c.classList.add("observed");
  const bar = el("div", "hpbar");
  bar.appendChild(el("div", "fill"));
  const line = el("div", "line");
  line.append(el("span", "slot", typeof p.observer_slot === "number" ? (p.observer_slot + 1) % 10 : ""),
    el("span", "name", p.name || ""), el("span", "hp"));
  const info = el("div", "info");
  const w = mainWeapon(p);
  const armor = el("span", "armor" + (st.helmet ? " helmet" : ""));
  if (st.armor) armor.append(icon(st.helmet ? "helmet" : "armor"), el("b", "", st.armor));
  info.append(armor,
    el("span", "money", "$" + (st.money || 0)),
    el("span", "kda", (ms.kills || 0) + "/" + (ms.assists || 0) + "/" + (ms.deaths || 0)),
    w ? weaponEl(w.name) : el("span", "weapon"));
  const gear = el("div", "gear");
  for (const g of grenadesOf(p)) {
    const n = el("i", "nade " + g);
    n.appendChild(icon(g));
    gear.appendChild(n);
  }
  if (st.defusekit) { const k = el("i", "kit"); k.appendChild(icon("defuse")); gear.appendChild(k); }
  if (hasBomb(p)) { const b = el("i", "c4"); b.appendChild(icon("c4")); gear.appendChild(b); }
  if ((st.round_kills || 0) > 0 && opts.killBadge !== "off") {
    const b = el("span", "rk", "×" + st.round_kills);
    if (st.round_killhs) b.title = "";
    line.appendChild(b);
  }
  c.append(bar, line, info, gear);
  setCardHealth(c, hp);
  // (A dead player's last flash, smoke or fire reading is not drawn.)
  for (const [k, cls] of [["flashed", "flash"], ["smoked", "smoke"], ["burning", "fire"]]) {
    const v = st[k] || 0;
    if (v > 0 && hp > 0) {
      const o = el("div", "fx " + cls);
      o.style.opacity = String(Math.min(1, v / 255));
      c.appendChild(o);
    }
  }
  return c;
}

// The health a card shows: its figure, its bar and the gauge the styles draw.
function setCardHealth(c, hp) {
  const v = Math.max(0, Math.min(100, hp));
  c.style.setProperty("--hp", String(v / 100));
  c.querySelector(".hpbar .fill").style.width = v + "%";
  c.querySelector(".line .hp").textContent = String(hp);
}

// --- observed player ---
function renderObserved(d, opts, names) {
  const box = $("observed");
  const id = d.player && d.player.steamid;
  const p = (id && d.allplayers && d.allplayers[id]) ? Object.assign({ steamid: id }, d.allplayers[id]) : d.player;
  if (!p || !p.name || !p.state || (d.player && d.player.activity === "menu")) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const side = sideOf(p);
  box.classList.remove("ct", "t", "inline", "stacked");
  box.classList.add(side, opts.specLayout === "inline" ? "inline" : "stacked");
  const st = p.state || {}, ms = p.match_stats || {};
  box.querySelector(".slot").textContent =
    typeof p.observer_slot === "number" ? String((p.observer_slot + 1) % 10) : "";
  box.querySelector(".name").textContent = p.name;
  stat(box.querySelector(".hp"), "health", st.health || 0);
  stat(box.querySelector(".ar"), st.helmet ? "helmet" : "armor", st.armor || 0);
  box.querySelector(".kda").textContent =
    (ms.kills || 0) + " K  " + (ms.assists || 0) + " A  " + (ms.deaths || 0) + " M";
  const w = activeWeapon(p);
  const wkey = w ? weaponKey(w.name) : "";
  const wbox = box.querySelector(".weapon");
  if (wbox.dataset.key !== wkey) {
    wbox.dataset.key = wkey;
    const made = w ? weaponEl(w.name) : null;
    wbox.classList.toggle("noicon", !!made && made.classList.contains("noicon"));
    wbox.replaceChildren(...(made ? [...made.childNodes] : []));
  }
  box.querySelector(".ammo").textContent =
    w && w.ammo_clip !== undefined ? w.ammo_clip + " / " + (w.ammo_reserve || 0) : "";
  const nades = grenadesOf(p);
  const nbox = box.querySelector(".nades");
  if (nbox.dataset.key !== nades.join()) {
    nbox.dataset.key = nades.join();
    nbox.replaceChildren(...nades.map((g) => icon(g, g)));
  }
  // Without pictures the panel keeps its text only (and asks for none).
  const photo = box.querySelector(".photo");
  photo.hidden = opts.photos === false;
  if (!photo.hidden) setPortrait(photo, p, d, opts, names);
}

// A glyph and a number; the glyph is made again only when it changes.
function stat(box, glyph, value) {
  if (box.dataset.glyph !== glyph) {
    box.dataset.glyph = glyph;
    box.replaceChildren(icon(glyph), el("b"));
  }
  box.lastChild.textContent = String(value);
}

// The observed player's picture as portraitSource says: the player's photo,
// the side's character, or the logo of the player's team.
function setPortrait(box, p, d, opts, names) {
  const source = opts.portraitSource === "skin" || opts.portraitSource === "logo" ? opts.portraitSource : "photo";
  box.dataset.source = source;
  if (source === "photo") return setPhoto(box, p, d.photo_rev);
  const img = box.querySelector("img");
  const side = sideOf(p);
  const slug = slugOf(names[side]);
  const src = source === "skin" ? "skins/" + (side === "t" ? "hudterro" : "hudct") + ".png"
    : slug ? "logo/" + slug + "?v=" + (d.logo_rev || 0) : "";
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  box.classList.remove("has-photo");
  if (!src) return;
  img.onload = () => { if (img.dataset.src === src) box.classList.add("has-photo"); };
  img.onerror = () => {};
  img.src = src;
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
// The round's last kills stay up while the round is over and leave when the
// next round's freeze time begins.
function trackKills(d, opts) {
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
    const at = vec(v.p.position) || (lastPos.get(v.p.steamid) || {}).pos;
    heBlasts = heBlasts.filter((b) => Date.now() - b.at < 900);
    if (at && heBlasts.some((b) => dist(b.pos, at) <= 320)) entry.weapon = "hegrenade";
  }
  feed.push(entry);
  while (feed.length > 6) feed.shift();
}

function renderFeed(opts) {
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
  if (feedPhase !== "over" && feed.some((e) => now - e.at >= 7000)) {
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

const HOW_ICON = { bomb: "bomb", defuse: "defuse", time: "timer", elimination: "elimination" };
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

// --- utility and economy ---
// Utility and economy show during freeze time and for the first utilHide or
// ecoHide seconds of live play (0: the whole round); the silent preview
// shows them all the time.
let liveSince = 0;
const UTIL_KINDS = [["flashbang", "Flash"], ["smokegrenade", "Fumi"], ["molotov", "Molo"], ["hegrenade", "HE"]];
function renderUtil(d, opts, leftSide) {
  const box = $("util");
  const ph = (d.phase_countdowns && d.phase_countdowns.phase) || (d.round && d.round.phase) || "";
  if (ph !== "live") liveSince = 0;
  else if (!liveSince) liveSince = Date.now();
  const within = (secs) => ph === "freezetime" || (ph === "live" && (!(secs > 0) || Date.now() - liveSince < secs * 1000));
  const showUtil = opts.util !== false && (SILENT || within(Number(opts.utilHide) || 0));
  const showEco = opts.eco !== false && (SILENT || within(Number(opts.ecoHide) || 0));
  box.hidden = !(d.allplayers && (showUtil || showEco));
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
    const losses = Math.min(4, ((d.map || {})["team_" + side] || {}).consecutive_round_losses || 0);
    const nades = UTIL_KINDS.map(([k]) => (count[k] || 0) + (k === "molotov" ? count.incgrenade || 0 : 0));
    // Built again only when a figure changed: the strip shows all freeze time long.
    const key = JSON.stringify([side, showUtil, showEco, kits, nades, money, equip, buy, losses]);
    if (part.dataset.key === key) continue;
    part.dataset.key = key;
    // Two rows, each moved by its own offsets: the economy above the utility.
    // Each kind of utility: its icon and how many, its name kept as text.
    const items = [], eco = [];
    const utilEl = (cls, glyph, label, n) => {
      const u = el("span", "u " + cls);
      u.append(icon(glyph), el("span", "lbl", label), el("b", "", n));
      return u;
    };
    if (showUtil) {
      if (side === "ct") items.push(utilEl("kit", "defuse", "Kits", kits));
      UTIL_KINDS.forEach(([k, label], i) => items.push(utilEl(k, k, label, nades[i])));
    }
    if (showEco) {
      const bonus = el("span", "u bonus", "+$" + (1400 + 500 * losses) + " ");
      for (let i = 0; i < 4; i++) bonus.appendChild(el("i", i < losses ? "on" : ""));
      eco.push(el("span", "u money", "$" + money), el("span", "u equip", "Équip. $" + equip),
        el("span", "u buy " + buy.toLowerCase(), buy), bonus);
    }
    part.className = "side " + cls + " " + side;
    const row = (kind, list) => {
      const r = el("div", "row " + kind);
      r.hidden = !list.length;
      r.append(...list);
      return r;
    };
    part.replaceChildren(row("eco", eco), row("utility", items));
  }
}

// --- radar ---
let mapsCal = null; // maps/maps.json, loaded once
fetch("maps/maps.json").then((r) => (r.ok ? r.json() : {})).catch(() => ({})).then((j) => {
  mapsCal = j && typeof j === "object" ? j : {};
  askRadar();
});
// The radar is drawn at most once a frame, whoever asks for it: a payload,
// the timer that moves grenades and bursts between posts, the calibration.
let radarAsked = false;
function askRadar() {
  if (radarAsked) return;
  radarAsked = true;
  requestAnimationFrame(() => {
    radarAsked = false;
    drawRadar();
  });
}
let trails = new Map();  // grenade id -> {side, type, pts, endedAt}
let bursts = [];         // HE and flash detonations: {pos, type, at}
let heBlasts = [];       // HE detonations kept for the kill feed: {pos, at}
let deathMarks = [];     // {pos, side, at}
let lastPos = new Map(); // steamid -> {pos, alive}
let radarZoomNow = 1, radarCenter = null;
const radarImg = new Image();
radarImg.onerror = () => { radarImg.dataset.failed = radarImg.dataset.want || ""; };

function vec(s) {
  const a = String(s || "").split(",").map((v) => parseFloat(v));
  return a.length >= 2 && isFinite(a[0]) && isFinite(a[1]) ? a : null;
}
function shortMap(name) {
  const s = String(name || "").trim();
  return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
}
function dist(a, b) { return Math.hypot(a[0] - b[0], a[1] - b[1], (a[2] || 0) - (b[2] || 0)); }

// World position -> radar pixels on a size x size picture.
function radarPoint(cal, p, size) {
  const k = size / 1024;
  let left = ((p[0] + cal.offset.x) / cal.resolution) * k;
  let top = (1024 - (p[1] + cal.offset.y) / cal.resolution) * k;
  let lower = false;
  if (isFinite(p[2])) {
    for (const s of cal.splits || []) {
      const r = s.zRange || {};
      if (p[2] >= r.min && p[2] < r.max) {
        const o = s.offset || {};
        left += ((Number(o.x) || 0) / 100) * size;
        top -= ((Number(o.y) || 0) / 100) * size;
        lower = true;
        break;
      }
    }
  }
  return { x: left, y: top, lower };
}

const FLYING = ["frag", "flashbang", "smoke", "decoy", "firebomb"];
function trackRadar(d) {
  const now = performance.now();
  const side = {};
  for (const p of playersOf(d)) side[p.steamid] = sideOf(p);
  const seen = new Set();
  for (const [id, g] of Object.entries(d.grenades || {})) {
    if (!g) continue;
    seen.add(id);
    const pos = vec(g.position);
    const flying = FLYING.includes(g.type) && !(parseFloat(g.effecttime) > 0);
    let t = trails.get(id);
    if (!t && pos && flying) trails.set(id, (t = { side: side[g.owner] || "ct", type: g.type, pts: [], endedAt: 0 }));
    if (!t) continue;
    if (flying && pos && !t.endedAt) {
      t.pts.push(pos);
      if (t.pts.length > 64) t.pts.shift();
    } else if (!flying && !t.endedAt) t.endedAt = now;
  }
  for (const [id, t] of trails) {
    if (seen.has(id)) continue;
    if (!t.endedAt) {
      t.endedAt = now;
      const at = t.pts[t.pts.length - 1];
      if (at && (t.type === "frag" || t.type === "flashbang")) bursts.push({ pos: at, type: t.type, at: now });
      if (at && t.type === "frag") heBlasts.push({ pos: at, at: Date.now() });
    }
  }
  if (d.allplayers) {
    const opts = d.options || {};
    for (const p of playersOf(d)) {
      const pos = vec(p.position);
      const alive = ((p.state || {}).health || 0) > 0;
      const old = lastPos.get(p.steamid);
      if (old && old.alive && !alive && opts.deathSkull)
        deathMarks.push({ pos: pos || old.pos, side: sideOf(p), at: now });
      lastPos.set(p.steamid, { pos: pos || (old && old.pos), alive });
    }
  }
}

function rgba(hex, opacity) {
  const m = /^#([0-9a-f]{6})$/i.exec(String(hex || ""));
  const n = m ? parseInt(m[1], 16) : 0x0c0e12;
  return "rgba(" + (n >> 16) + "," + ((n >> 8) & 255) + "," + (n & 255) + "," + opacity + ")";
}
// The side colours as the options set them (read from the options, not the
// style sheet, so drawing never forces a style recalculation).
function sideColour(side) {
  const c = ((lastPayload && lastPayload.options) || {}).colors || {};
  const v = side === "t" ? c.t : c.ct;
  return /^#[0-9a-f]{6}$/i.test(v || "") ? v : side === "t" ? "#f0a431" : "#5aa9ff";
}

function drawRadar() {
  const d = lastPayload, box = $("radar");
  if (!box) return;
  const opts = (d && d.options) || {};
  const cal = d && d.map && mapsCal && mapsCal[shortMap(d.map.name)];
  // The victory screen covers the radar's corner: the radar steps aside.
  box.hidden = !(cal && cal.offset && cal.resolution > 0 && opts.radar !== false && !$("hud").hidden &&
    $("victory").hidden);
  if (box.hidden) return;
  const name = shortMap(d.map.name);
  const size = Math.max(150, Math.min(560, Number(opts.radarSize) || 330));
  const cv = box.querySelector("canvas");
  if (cv.width !== size) { cv.width = size; cv.height = size; }
  box.style.width = box.style.height = size + "px";
  box.className = opts.radarPos === "bottomleft" ? "bottomleft" : "topleft";
  const want = "maps/" + name + ".png";
  if (radarImg.dataset.want !== want) { radarImg.dataset.want = want; radarImg.src = want; }
  const now = performance.now();
  const players = playersOf(d).map((p) => {
    const pos = vec(p.position);
    return { p, pos, pt: pos && radarPoint(cal, pos, size), alive: ((p.state || {}).health || 0) > 0 };
  });

  // Framing: a few players left alive are zoomed on, with a margin.
  const live = players.filter((q) => q.alive && q.pt);
  let zoom = 1, cx = size / 2, cy = size / 2;
  const threshold = Number(opts.radarZoomThreshold) || 3;
  if (opts.radarZoom !== false && live.length >= 1 && live.length <= threshold) {
    const xs = live.map((q) => q.pt.x), ys = live.map((q) => q.pt.y);
    const w = Math.max(...xs) - Math.min(...xs), h = Math.max(...ys) - Math.min(...ys);
    zoom = Math.max(1, Math.min(2.6, size / (Math.max(w, h) + 0.4 * size)));
    cx = (Math.max(...xs) + Math.min(...xs)) / 2;
    cy = (Math.max(...ys) + Math.min(...ys)) / 2;
  }
  const half = size / 2 / zoom;
  cx = Math.max(half, Math.min(size - half, cx));
  cy = Math.max(half, Math.min(size - half, cy));
  box.dataset.zoom = zoom.toFixed(2);
  // Eased towards the framing so the camera glides.
  radarZoomNow += (zoom - radarZoomNow) * 0.25;
  if (!radarCenter) radarCenter = { x: cx, y: cy };
  radarCenter.x += (cx - radarCenter.x) * 0.25;
  radarCenter.y += (cy - radarCenter.y) * 0.25;
  if (Math.abs(radarZoomNow - zoom) < 0.01) { radarZoomNow = zoom; radarCenter = { x: cx, y: cy }; }
  const z = radarZoomNow;

  const ctx = cv.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, size, size);
  const pictured = radarImg.complete && radarImg.naturalWidth && radarImg.dataset.failed !== want;
  if (opts.radarBg || !pictured) {
    // Without a picture of the map the dots still need a ground to read on.
    ctx.fillStyle = opts.radarBg ? rgba(opts.radarBgColor, (Number(opts.radarBgOpacity) || 0) / 100)
      : "rgba(12,14,18,0.5)";
    ctx.fillRect(0, 0, size, size);
  }
  ctx.setTransform(z, 0, 0, z, size / 2 - radarCenter.x * z, size / 2 - radarCenter.y * z);
  if (pictured) ctx.drawImage(radarImg, 0, 0, size, size);
  else {
    ctx.strokeStyle = "rgba(255,255,255,.18)";
    ctx.lineWidth = 1 / z;
    ctx.strokeRect(0.5, 0.5, size - 1, size - 1);
  }
  const unit = size / 1024 / cal.resolution; // radar pixels per world unit
  const colours = opts.colors || {};
  for (const g of Object.values(d.grenades || {})) {
    if (!g) continue;
    const pos = vec(g.position);
    if (g.type === "smoke" && parseFloat(g.effecttime) > 0 && pos) {
      const q = radarPoint(cal, pos, size);
      ctx.fillStyle = rgba(colours.smoke || "#c8ccd4", 0.55);
      ctx.beginPath();
      ctx.arc(q.x, q.y, 144 * unit, 0, Math.PI * 2);
      ctx.fill();
    } else if (g.type === "inferno" && g.flames) {
      ctx.fillStyle = "rgba(255,110,30,.75)";
      for (const f of Object.values(g.flames)) {
        const fp = vec(f);
        if (!fp) continue;
        const q = radarPoint(cal, fp, size);
        ctx.beginPath();
        ctx.arc(q.x, q.y, Math.max(2 / z, 30 * unit), 0, Math.PI * 2);
        ctx.fill();
      }
    }
  }
  for (const [id, t] of trails) {
    const age = t.endedAt ? now - t.endedAt : 0;
    if (age > 800) { trails.delete(id); continue; }
    if (opts.nadeTrail === false || t.pts.length < 2) continue;
    ctx.strokeStyle = sideColour(t.side);
    ctx.globalAlpha = 1 - age / 800;
    ctx.lineWidth = 2 / z;
    ctx.beginPath();
    t.pts.forEach((p, i) => {
      const q = radarPoint(cal, p, size);
      if (i) ctx.lineTo(q.x, q.y); else ctx.moveTo(q.x, q.y);
    });
    ctx.stroke();
    ctx.globalAlpha = 1;
  }
  bursts = bursts.filter((b) => now - b.at < 650);
  for (const b of bursts) {
    const q = radarPoint(cal, b.pos, size), f = (now - b.at) / 650;
    ctx.fillStyle = b.type === "frag" ? "rgba(255,80,40," + (0.7 * (1 - f)) + ")" : "rgba(255,255,255," + (0.8 * (1 - f)) + ")";
    ctx.beginPath();
    ctx.arc(q.x, q.y, (6 + 14 * f) / z, 0, Math.PI * 2);
    ctx.fill();
  }
  const skullMs = (Number(opts.deathSkullTime) || 4) * 1000;
  deathMarks = deathMarks.filter((m) => now - m.at < skullMs);
  if (opts.deathSkull) {
    ctx.font = "bold " + Math.round(14 / z) + "px sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    for (const m of deathMarks) {
      if (!m.pos) continue;
      const q = radarPoint(cal, m.pos, size);
      ctx.fillStyle = sideColour(m.side);
      ctx.fillText("✕", q.x, q.y);
    }
  }
  const bomb = d.bomb, bpos = bomb && vec(bomb.position);
  if (bpos && ["dropped", "planted", "defusing"].includes(bomb.state)) {
    const q = radarPoint(cal, bpos, size);
    ctx.fillStyle = bomb.state === "dropped" ? "#ffb020" : "#ff3b30";
    ctx.fillRect(q.x - 5 / z, q.y - 5 / z, 10 / z, 10 / z);
  }
  const r = Math.max(4, Math.min(30, (Number(opts.radarDot) || 13) / 2)) / z;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = "bold " + Math.round(r * 1.2 * z) / z + "px sans-serif";
  const marker = RADAR_MARKERS.includes(opts.radarMarker) ? opts.radarMarker : "p1";
  for (const q of players) {
    if (!q.alive || !q.pt) continue;
    const side = sideOf(q.p), st = q.p.state || {};
    const fwd = vec(q.p.forward);
    const a = fwd ? Math.atan2(-fwd[1], fwd[0]) : -Math.PI / 2;
    ctx.fillStyle = sideColour(side);
    // Every marker but the arrow (which turns itself) shows where the player
    // looks; p2's cone is the long, wide one of its thumbnail.
    if (fwd && marker !== "p4") {
      const long = marker === "p2" ? 3.4 : 2.6, wide = marker === "p2" ? 0.6 : 0.45;
      ctx.globalAlpha = 0.45;
      ctx.beginPath();
      ctx.moveTo(q.pt.x, q.pt.y);
      ctx.arc(q.pt.x, q.pt.y, r * long, a - wide, a + wide);
      ctx.closePath();
      ctx.fill();
      ctx.globalAlpha = 1;
    }
    markerPath(ctx, marker, q.pt.x, q.pt.y, r, a);
    if (marker === "p3") {
      ctx.strokeStyle = sideColour(side);
      ctx.lineWidth = r * 0.36;
      ctx.stroke();
    } else {
      ctx.fill();
      if (marker !== "p2") {
        ctx.strokeStyle = marker === "p6" ? "#fff" : "#101218";
        ctx.lineWidth = 2 / z;
        ctx.stroke();
      }
    }
    if ((st.flashed || 0) > 128) {
      ctx.strokeStyle = "#fff";
      ctx.lineWidth = 3 / z;
      ctx.stroke();
    }
    if (q.pt.lower) {
      ctx.strokeStyle = "rgba(0,0,0,.7)";
      ctx.lineWidth = 2 / z;
      ctx.stroke();
    }
    if (hasBomb(q.p)) {
      ctx.fillStyle = "#ff3b30";
      ctx.fillRect(q.pt.x + r * 0.5, q.pt.y - r * 1.3, r * 0.8, r * 0.8);
    }
    if (typeof q.p.observer_slot === "number") {
      ctx.fillStyle = marker === "p3" ? "#fff" : "#101218";
      ctx.fillText(String((q.p.observer_slot + 1) % 10), q.pt.x, q.pt.y + 0.5 / z);
    }
  }
}

// The player markers: p1 a disc, p2 a disc with a long view cone, p3 a ring,
// p4 a triangle pointing where the player looks, p5 a rounded square, p6 a
// diamond. The path is left open for the caller to fill or stroke.
const RADAR_MARKERS = ["p1", "p2", "p3", "p4", "p5", "p6"];
function markerPath(ctx, marker, x, y, r, a) {
  ctx.beginPath();
  if (marker === "p4") {
    const c = Math.cos(a), s = Math.sin(a);
    // A broad triangle, its tip ahead, wide enough for the number.
    const pt = (f, l) => [x + c * f - s * l, y + s * f + c * l];
    const tip = pt(r * 1.6, 0), b1 = pt(-r * 0.9, r * 1.3), b2 = pt(-r * 0.9, -r * 1.3);
    ctx.moveTo(tip[0], tip[1]);
    ctx.lineTo(b1[0], b1[1]);
    ctx.lineTo(b2[0], b2[1]);
    ctx.closePath();
  } else if (marker === "p5") {
    ctx.roundRect(x - r, y - r, 2 * r, 2 * r, r * 0.2);
  } else if (marker === "p6") {
    const h = r * 1.25;
    ctx.moveTo(x, y - h);
    ctx.lineTo(x + h, y);
    ctx.lineTo(x, y + h);
    ctx.lineTo(x - h, y);
    ctx.closePath();
  } else {
    ctx.arc(x, y, r, 0, Math.PI * 2);
  }
}
setInterval(askRadar, 50);

// --- aggregates of the map: damage per round, headshots, entries ---
let agg = new Map();       // steamid -> {name, side, dmg: {round: max}, hsk, entryK, entryD, kills}
let entryRound = -1;
let mvpsBefore = new Map(); // steamid -> mvps when the round was last not over
function aggOf(id) {
  let a = agg.get(id);
  if (!a) agg.set(id, (a = { name: "", side: "ct", dmg: {}, hsk: 0, entryK: 0, entryD: 0 }));
  return a;
}
// The round a payload belongs to, from 1: the one being played, or the one
// that just ended while its result shows.
function roundKey(d) {
  const r = (d.map && d.map.round) || 0;
  return d.round && d.round.phase === "over" ? r : r + 1;
}
function trackAggregates(d) {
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
function noteKills(killers, victims, d) {
  const key = roundKey(d);
  for (const k of killers) if (k.hs) aggOf(k.c.p.steamid).hsk++;
  if (entryRound === key || !victims.length) return;
  entryRound = key;
  if (killers.length) aggOf(killers[0].c.p.steamid).entryK++;
  for (const v of victims) aggOf(v.p.steamid).entryD++;
}
function adrOf(id, rounds) {
  const a = agg.get(id);
  if (!a || rounds <= 0) return 0;
  let sum = 0;
  for (const [r, v] of Object.entries(a.dmg)) if (Number(r) <= rounds) sum += v;
  return sum / rounds;
}
function demoStat(d, id) { return (d.demo_stats && d.demo_stats[id]) || {}; }
function assistsOf(d, p) {
  const a = (p.match_stats || {}).assists || 0;
  return a || demoStat(d, p.steamid).assists || 0;
}
function ratingOf(d, p) {
  const rounds = Math.max(1, (d.map && d.map.round) || 0), ms = p.match_stats || {};
  const r = 0.5724 + 1.1843 * (ms.kills || 0) / rounds - 0.5329 * (ms.deaths || 0) / rounds +
    0.0996 * assistsOf(d, p) / rounds;
  return Math.max(0, r);
}
function kdOf(p) {
  const ms = p.match_stats || {};
  return ((ms.kills || 0) / Math.max(1, ms.deaths || 0)).toFixed(2);
}

function statTable(d, side, cols) {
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

// --- round scoreboard ---
let overSince = 0, overRound = -1;
function renderRoundScore(d, opts, names, leftSide) {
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
  let mvp = players.find((p) => ((p.match_stats || {}).mvps || 0) > (mvpsBefore.get(p.steamid) ?? Infinity));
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

// --- ADR and Entry screens ---
function renderResults(d, opts) {
  const box = $("results");
  const mode = opts.adrScreen ? "adr" : opts.entryScreen ? "entry" : "";
  box.hidden = !mode || !d.allplayers;
  if (box.hidden) return;
  const rounds = (d.map && d.map.round) || 0;
  const rows = playersOf(d).map((p) => {
    const a = agg.get(p.steamid) || { entryK: 0, entryD: 0 };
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

// --- victory screen ---
let gameOverSince = 0;
function renderVictory(d, opts, names) {
  const box = $("victory");
  const over = d.map && d.map.phase === "gameover";
  if (!over) { gameOverSince = 0; box.hidden = true; return; }
  if (!gameOverSince) gameOverSince = Date.now();
  box.hidden = !(opts.victoryScreen && Date.now() - gameOverSince >= (Number(opts.victoryDelay) || 0) * 1000);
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
  award("ENTRY KILLS", (p) => (agg.get(p.steamid) || {}).entryK || 0, String);
  award("HEADSHOTS", (p) => {
    const k = (p.match_stats || {}).kills || 0;
    return k ? (100 * ((agg.get(p.steamid) || {}).hsk || 0)) / k : 0;
  }, (v) => Math.round(v) + " %");
  if (d.demo_stats) {
    award("ENNEMIS AVEUGLÉS", (p) => demoStat(d, p.steamid).blinded || 0, String);
    award("DÉGÂTS UTILITAIRES", (p) => demoStat(d, p.steamid).utilDmg || 0, String);
  }
  box.replaceChildren(el("div", "v-title", "VICTOIRE"), score, tables, tiles);
}

// --- veto strip, veto screen, break screen ---
function vetoMapLabel(m) {
  const s = String(m || "").replace(/^de_/, "");
  return s.charAt(0).toUpperCase() + s.slice(1);
}
function isDecider(name) {
  return String(name || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase() === "decider";
}
function teamLabel(name) { return isDecider(name) ? "DÉCIDEUR" : String(name || ""); }
function logoBox(name, rev) {
  const b = el("div", "logo");
  b.append(el("img"), el("span", "mono"));
  setLogo(b, name, rev);
  return b;
}
function renderVetoStrip(d, opts) {
  const box = $("veto");
  const steps = Array.isArray(d.veto) ? d.veto : [];
  box.hidden = !(opts.veto !== false && steps.length && d.map);
  if (box.hidden) { $("radar").style.marginTop = ""; return; }
  const current = shortMap(d.map.name);
  const cards = opts.vetoStyle === "cards";
  box.className = (cards ? "cards anchor-" + (opts.vetoAnchor || "radar-below") : "chips pos-" + (opts.vetoPos || "top"));
  box.style.setProperty("--scale", String(Number(opts.vetoScale) || 1));
  box.style.top = cards ? "" : (Number(opts.vetoTop) || 60) + "px";
  const shown = steps.filter((s) => s.action !== "ban");
  box.classList.toggle("scroll", cards && shown.filter((s) => s.score).length >= 5);
  box.replaceChildren(...shown.map((s) => {
    const c = el("div", "vmap " + s.action + (s.map === current ? " live" : ""));
    c.append(el("span", "m", vetoMapLabel(s.map)), el("span", "by", teamLabel(s.action === "decider" ? "decider" : s.pickedBy)));
    if (s.score) c.appendChild(el("span", "res", s.score + (s.winner ? " · " + s.winner : "")));
    else if (s.map === current) c.appendChild(el("span", "res", "EN COURS"));
    return c;
  }));
  placeVeto(box, opts, cards);
}
// The card panel hangs above or below the radar, or at a place of its own;
// the radar moves down when the panel sits above it at the top.
function placeVeto(box, opts, cards) {
  const st = box.style, radar = $("radar");
  st.left = st.right = st.bottom = "";
  radar.style.marginTop = "";
  if (!cards) return;
  const size = Math.max(150, Math.min(560, Number(opts.radarSize) || 330));
  const radarBottom = opts.radarPos === "bottomleft";
  const anchor = opts.vetoAnchor || "radar-below";
  if (anchor === "radar-below" || anchor === "radar-above") {
    st.left = "20px";
    if (anchor === "radar-above" && radarBottom) { st.top = "auto"; st.bottom = 20 + size + 8 + "px"; }
    else if (anchor === "radar-above") { st.top = "20px"; radar.style.marginTop = box.offsetHeight + 8 + "px"; }
    else if (radarBottom) { st.top = "auto"; st.bottom = "20px"; radar.style.marginTop = ""; }
    else st.top = 20 + size + 8 + "px";
  } else if (anchor === "topright" || anchor.startsWith("score")) {
    st.left = "auto"; st.right = "20px"; st.top = anchor === "score-above" ? "20px" : "90px";
  } else if (anchor === "below" || anchor === "above") {
    st.top = anchor === "above" ? "80px" : "auto"; st.bottom = anchor === "below" ? "240px" : "";
  } else { st.left = "20px"; st.top = "20px"; }
}

function renderVetoScreen(d, opts) {
  const box = $("vetoscreen");
  const steps = Array.isArray(d.veto) ? d.veto : [];
  box.hidden = !opts.vetoScreen;
  if (box.hidden) return;
  box.style.setProperty("--accent", /^#[0-9a-f]{6}$/i.test(opts.vetoScreenAccent || "") ? opts.vetoScreenAccent : "#c0392b");
  box.style.setProperty("--bg", /^#[0-9a-f]{6}$/i.test(opts.vetoScreenBg || "") ? opts.vetoScreenBg : "#16181f");
  const current = d.map ? shortMap(d.map.name) : "";
  const head = el("div", "vs-head");
  head.append(el("div", "t", opts.vetoScreenTitle || "MAP VETO"), el("div", "s", opts.vetoScreenSub || ""));
  const row = el("div", "vs-cards");
  for (const s of steps) {
    const c = el("div", "vs-card " + s.action);
    const pic = el("div", "pic");
    const img = el("img");
    img.alt = "";
    img.onerror = () => img.remove();
    img.src = "mapshot/" + encodeURIComponent(String(s.map || "").toLowerCase());
    pic.appendChild(img);
    const word = s.action === "ban" ? "BAN" : s.action === "decider" ? "DÉCIDEUR" :
      (s.map === current && !s.score ? "EN COURS" : "PICK");
    c.append(pic, el("span", "act", word), el("span", "m", vetoMapLabel(s.map)));
    if (s.action !== "decider" && s.pickedBy && !isDecider(s.pickedBy)) c.append(logoBox(s.pickedBy, d.logo_rev), el("span", "by", s.pickedBy));
    if (s.score) c.appendChild(el("span", "res", s.score + (s.winner ? " · " + s.winner : "")));
    row.appendChild(c);
  }
  box.replaceChildren(head, row);
}
function renderBreak(d, opts) {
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
    t.append(logoBox(names[side], d.logo_rev), el("span", "n", names[side]), pips);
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

// --- replay shown at freeze time ---
let replayShownFor = null;
function renderReplay(d, opts) {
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

// --- the payload ---
function applyColors(opts) {
  const c = opts.colors || {};
  const root = document.documentElement.style;
  if (c.ct) root.setProperty("--ct", c.ct);
  if (c.t) root.setProperty("--t", c.t);
}

// The top bar's layout and the header's size are classes on the HUD's root,
// changed only when the options change, so a payload restyles nothing.
const TOPBAR_STYLES = ["v1", "v2", "v3"];
let lookKey = "";
function applyLook(opts) {
  const bar = TOPBAR_STYLES.includes(opts.topbarStyle) ? opts.topbarStyle : "v1";
  const header = opts.headerStyle === "compact" ? "compact" : "classic";
  const key = bar + " " + header;
  if (key === lookKey) return;
  lookKey = key;
  const hud = $("hud");
  for (const v of TOPBAR_STYLES) hud.classList.toggle("topbar-" + v, v === bar);
  hud.classList.toggle("header-classic", header === "classic");
  hud.classList.toggle("header-compact", header === "compact");
}

// Sizes, places and the kill feed's background: custom properties the style
// sheet reads, set again only when the options change. The player cards, the
// top bar and the kill feed grow from the edge they are anchored to, so a
// larger size never pushes them off the screen.
let sizesKey = "";
function clampOpt(v, lo, hi, dflt) {
  const n = Number(v);
  return typeof v === "number" && isFinite(n) ? Math.max(lo, Math.min(hi, n)) : dflt;
}
function applySizes(opts) {
  const vars = {
    "--cards-scale": clampOpt(opts.cardsSize, 70, 160, 100) / 100,
    "--topbar-scale": clampOpt(opts.topbarSize, 60, 150, 100) / 100,
    "--score-top": clampOpt(opts.scoreTop, 0, 400, 0) + "px",
    "--feed-scale": clampOpt(opts.killfeedSize, 70, 160, 155) / 100,
    "--feed-top": clampOpt(opts.killfeedTop, 0, 500, 32) + "px",
    "--feed-bg": rgba(opts.killfeedBgColor || "#0c0e12", clampOpt(opts.killfeedBgOpacity, 0, 100, 80) / 100),
    "--alive-top": clampOpt(opts.aliveTop, 0, 900, 112) + "px",
    "--alive-x": clampOpt(opts.aliveX, -900, 900, 0) + "px",
    "--util-x": clampOpt(opts.utilX, -800, 800, 0) + "px",
    "--util-y": clampOpt(opts.utilY, -800, 800, -48) + "px",
    "--eco-x": clampOpt(opts.ecoX, -800, 800, 0) + "px",
    "--eco-y": clampOpt(opts.ecoY, -800, 800, -42) + "px",
    "--spec-width": clampOpt(opts.specWidth, 380, 900, 380) + "px",
  };
  const logo = opts.logoSquare === false ? "round" : "square";
  // The observed player's panel rises above the bottom bar when a side of
  // the bar would reach under it.
  const cards = Math.min(700 * vars["--cards-scale"], 940);
  const lifted = opts.layout === "horizontal" && 10 + cards > (1920 - parseFloat(vars["--spec-width"])) / 2;
  const key = JSON.stringify([vars, logo, lifted]);
  if (key === sizesKey) return;
  sizesKey = key;
  const root = document.documentElement.style;
  for (const [k, v] of Object.entries(vars)) root.setProperty(k, String(v));
  document.body.dataset.logo = logo;
  $("observed").classList.toggle("lifted", lifted);
}

// The alive counter hangs at its own height, but never over the top bar (its
// clock tab included) nor over the bomb strip under it. Measuring them makes
// the browser lay the page out there and then, so it is done again only when
// what decides the place may have changed: the counter or the bomb strip
// shown or hidden, the sizes and looks from the options, or one of those
// boxes resized (told by an observer after the browser's own layout). A
// payload that changes none of these measures nothing.
let aliveKey = "";
const aliveWatch = new ResizeObserver(() => {
  aliveKey = "";
  placeAliveIfMoved();
});
for (const id of ["topbar", "center", "bomb"]) aliveWatch.observe($(id));
function placeAliveIfMoved() {
  const alive = $("alive"), bomb = $("bomb");
  const key = [alive.hidden, bomb.hidden, bomb.className, sizesKey, lookKey].join("|");
  if (key === aliveKey) return;
  aliveKey = key;
  placeAlive();
}
function placeAlive() {
  const alive = $("alive"), bomb = $("bomb");
  alive.style.top = "";
  if (alive.hidden) return;
  const over = [$("topbar"), $("center")];
  if (!bomb.hidden && bomb.classList.contains("score")) over.push(bomb);
  const below = Math.ceil(Math.max(...over.map((e) => e.getBoundingClientRect().bottom))) + 4;
  if (alive.getBoundingClientRect().top < below) alive.style.top = below + "px";
}

function show(d) {
  lastPayload = d;
  const opts = d.options || {};
  applyColors(opts);
  applyLook(opts);
  applySizes(opts);
  const map = d.map;
  // The break and veto screens stay available between maps.
  renderBreak(d, opts);
  renderVetoScreen(d, opts);
  $("wait").hidden = !!map || !!opts.breakScreen || !!opts.vetoScreen;
  $("hud").hidden = !map;
  if (!map) {
    askRadar();
    return;
  }
  if (map.name !== mapName) {
    mapName = map.name;
    resetMatch();
  }
  trackRadar(d);
  trackAggregates(d);
  const leftSide = opts.swapTeams ? "t" : "ct";
  const names = displayedNames(map, opts, d.round);
  renderTop(d, opts, names, leftSide);
  const alive = $("alive");
  const players = playersOf(d);
  alive.hidden = !(opts.aliveInfo && players.length && inRound(d));
  if (!alive.hidden) {
    const n = (s) => players.filter((p) => sideOf(p) === s && ((p.state || {}).health || 0) > 0).length;
    alive.textContent = n(leftSide) + " vs " + n(leftSide === "ct" ? "t" : "ct");
  }
  renderCards(d, opts, leftSide);
  renderObserved(d, opts, names);
  trackKills(d, opts);
  renderFeed(opts);
  renderBomb(d, opts);
  placeAliveIfMoved();
  renderHistory(d, opts);
  renderUtil(d, opts, leftSide);
  renderVetoStrip(d, opts);
  renderRoundScore(d, opts, names, leftSide);
  renderResults(d, opts);
  renderVictory(d, opts, names);
  coverHistory();
  renderReplay(d, opts);
  askRadar();
}
// The round-history strip steps aside while the end-of-round table or the
// victory screen is up: it would show through them.
function coverHistory() {
  $("history").classList.toggle("covered", !$("roundscore").hidden || !$("victory").hidden);
}

// Screens that come and go with time between posts.
let historyKey = "", historyChanged = 0;
setInterval(() => {
  const d = lastPayload;
  if (!d || !d.map || $("hud").hidden) return;
  const opts = d.options || {};
  const leftSide = opts.swapTeams ? "t" : "ct";
  const names = displayedNames(d.map, opts, d.round);
  renderRoundScore(d, opts, names, leftSide);
  renderVictory(d, opts, names);
  coverHistory();
  hideStaleHistory(opts);
}, 500);
function hideStaleHistory(opts) {
  const box = $("history");
  if (!opts.roundHistory) return;
  const key = box.textContent;
  if (key !== historyKey) { historyKey = key; historyChanged = Date.now(); }
  const after = Number(opts.roundHistoryHide) || 0;
  box.classList.toggle("faded", after > 0 && Date.now() - historyChanged > after * 1000);
}

// --- the sample match of the preview ---
const SCENES = [["buy", "Achats"], ["live", "En jeu"], ["bomb", "Bombe"], ["over", "Fin de manche"], ["end", "Fin du match"]];
let scene = "live";
let rawPayload = {};
function sampleMatch(base) {
  const roster = [
    ["CT", "Nova", -1620, -1980, 100, "weapon_m4a1_silencer"], ["CT", "Kestrel", -1410, -2120, 100, "weapon_awp"],
    ["CT", "Orion", -470, -650, 74, "weapon_famas"], ["CT", "Lumen", -2050, 520, 100, "weapon_m4a1"],
    ["CT", "Vega", -1900, 380, 0, "weapon_usp_silencer"],
    ["T", "Brasier", 1150, 40, 100, "weapon_ak47"], ["T", "Silex", 980, -220, 88, "weapon_ak47"],
    ["T", "Rafale", 120, -1450, 52, "weapon_galilar"], ["T", "Onyx", -300, -2050, 100, "weapon_ak47"],
    ["T", "Zéphyr", 420, -700, 0, "weapon_glock"],
  ];
  const live = scene !== "buy";
  const allplayers = {};
  roster.forEach(([team, name, x, y, hp, gun], i) => {
    const id = String(76561190000000001n + BigInt(i));
    const alive = !live || hp > 0;
    const weapons = { weapon_0: { name: "weapon_knife", type: "Knife", state: "holstered" },
      weapon_1: { name: gun, type: gun.includes("usp") || gun.includes("glock") ? "Pistol" : gun.includes("awp") ? "SniperRifle" : "Rifle",
        state: "active", ammo_clip: 24, ammo_reserve: 90 },
      weapon_2: { name: "weapon_flashbang", type: "Grenade", state: "holstered", ammo_reserve: 1 },
      weapon_3: { name: "weapon_smokegrenade", type: "Grenade", state: "holstered", ammo_reserve: 1 } };
    if (team === "T" && name === "Onyx" && scene !== "bomb") weapons.weapon_4 = { name: "weapon_c4", type: "C4", state: "holstered" };
    allplayers[id] = {
      name, team, observer_slot: i === 9 ? 0 : i + 1, position: x + ", " + y + ", -160", forward: team === "CT" ? "0.7, 0.7, 0" : "-0.7, -0.7, 0",
      state: { health: alive ? (live ? hp : 100) : 0, armor: 100, helmet: true, money: 1200 + 450 * i, equip_value: 4700 + 100 * i,
        flashed: 0, smoked: 0, burning: 0, round_kills: live && hp === 100 ? 1 : 0, round_killhs: 0, round_totaldmg: live ? 60 + 9 * i : 0,
        defusekit: team === "CT" && i % 2 === 0 },
      match_stats: { kills: 8 + (i * 7) % 11, assists: i % 4, deaths: 6 + (i * 5) % 7, mvps: i % 3, score: 20 + i },
      weapons,
    };
  });
  const phase = { buy: "freezetime", live: "live", bomb: "bomb", over: "over", end: "over" }[scene];
  const d = Object.assign({}, base, {
    provider: undefined,
    map: { name: "de_mirage", phase: scene === "end" ? "gameover" : "live", round: scene === "end" ? 22 : 17,
      team_ct: { name: "Brivo Nord", score: scene === "end" ? 13 : 9, consecutive_round_losses: 1 },
      team_t: { name: "Brivo Sud", score: scene === "end" ? 9 : 8, consecutive_round_losses: 0 } },
    round: { phase: phase === "bomb" ? "live" : phase, bomb: scene === "bomb" ? "planted" : undefined, win_team: scene === "over" ? "CT" : undefined },
    phase_countdowns: { phase, phase_ends_in: scene === "bomb" ? "31.4" : scene === "buy" ? "14.0" : "63.0" },
    player: { steamid: "76561190000000001" },
    allplayers,
    grenades: scene === "live" ? { 1: { owner: "76561190000000006", type: "smoke", position: "-500, -800, -160", effecttime: "6.0" } } : {},
  });
  if (scene === "bomb") d.bomb = { state: "planted", countdown: "31.4", position: "-300, -2050, -160" };
  return d;
}
function sceneBar() {
  if (!PREVIEW || $("scenes")) return;
  const bar = el("div", "");
  bar.id = "scenes";
  for (const [k, label] of SCENES) {
    const b = el("button", k === scene ? "on" : "", label);
    b.dataset.scene = k;
    b.addEventListener("click", () => {
      scene = k;
      for (const x of bar.children) x.classList.toggle("on", x.dataset.scene === k);
      resetMatch();
      receive(rawPayload);
    });
    bar.appendChild(b);
  }
  document.body.appendChild(bar);
}
// A payload as it comes, or the sample match in its place in preview mode.
function receive(d) {
  rawPayload = d;
  const sample = PREVIEW && !d.map;
  const bar = $("scenes");
  if (bar) bar.hidden = !sample;
  show(sample ? sampleMatch(d) : d);
}

function connect() {
  const es = new EventSource("/events");
  es.onmessage = (e) => {
    let d;
    try { d = JSON.parse(e.data); } catch (_) { return; }
    if (d && typeof d === "object") receive(d);
  };
}
$("wait").hidden = false;
// Icons are fetched once at start so the first kill shows its weapon at once.
for (const name of ICON_NAMES) if (!iconCache.has(name) && !iconWaiting.has(name)) fillIcon(el("span"), name);
for (const box of document.querySelectorAll("[data-icon]")) fillIcon(box, box.dataset.icon);
sceneBar();
if (PREVIEW) receive({});
connect();
