// Utility and economy per side, above the player cards.
import { $, SILENT, el } from "./dom.js";
import { icon } from "./icons.js";
import { grenadesOf, playersOf, sideOf } from "./state.js";

// Utility and economy show during freeze time and for the first utilHide or
// ecoHide seconds of live play (0: the whole round); the silent preview
// shows them all the time.
let liveSince = 0;
const UTIL_KINDS = [["flashbang", "Flash"], ["smokegrenade", "Fumi"], ["molotov", "Molo"], ["hegrenade", "HE"]];
export function renderUtil(d, opts, leftSide) {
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

