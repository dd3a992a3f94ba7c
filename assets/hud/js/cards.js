// The player cards of both sides and the observed player's panel.
import { $, el } from "./dom.js";
import { icon, weaponEl, weaponKey } from "./icons.js";
import { setPortrait } from "./pictures.js";
import { activeWeapon, bySlot, grenadesOf, hasBomb, inRound, mainWeapon, playersOf, sideOf } from "./state.js";

const cardCache = new Map();
// A new map draws every card afresh.
export function resetCards() { cardCache.clear(); }

export function renderCards(d, opts, leftSide) {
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

export function renderObserved(d, opts, names) {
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
  // A player's own game lists no one else: no card shows the player's money,
  // so the panel does (and is wide enough for it).
  const own = !d.allplayers;
  box.classList.toggle("own", own);
  const st = p.state || {}, ms = p.match_stats || {};
  box.querySelector(".slot").textContent =
    typeof p.observer_slot === "number" ? String((p.observer_slot + 1) % 10) : "";
  box.querySelector(".name").textContent = p.name;
  stat(box.querySelector(".hp"), "health", st.health || 0);
  stat(box.querySelector(".ar"), st.helmet ? "helmet" : "armor", st.armor || 0);
  box.querySelector(".kda").textContent =
    (ms.kills || 0) + " K  " + (ms.assists || 0) + " A  " + (ms.deaths || 0) + " M";
  const money = box.querySelector(".money");
  money.hidden = !own;
  money.textContent = own ? "$" + (st.money || 0) : "";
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
