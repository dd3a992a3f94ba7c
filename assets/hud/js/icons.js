// Weapons and icons: our own SVG files, inlined so that CSS tints them.
import { el } from "./dom.js";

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
export const NADE_ORDER = ["flashbang", "smokegrenade", "molotov", "incgrenade", "hegrenade", "decoy"];

export function weaponKey(name) { return String(name || "").replace(/^weapon_/, ""); }
export function weaponLabel(name) { const k = weaponKey(name); return WEAPON_NAMES[k] || k.toUpperCase(); }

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
export function fillIcon(box, name) {
  box.dataset.icon = name;
  const svg = iconCache.get(name);
  if (svg) box.replaceChildren(svg.cloneNode(true));
  else if (svg === null) box.classList.add("missing");
  else if (iconWaiting.has(name)) iconWaiting.get(name).push(box);
  else { iconWaiting.set(name, [box]); loadIcon(name); }
}
export function icon(name, cls) {
  const box = el("span", "ico" + (cls ? " " + cls : ""));
  if (name) fillIcon(box, name);
  return box;
}
// A weapon: its icon, with its name as text beside it (hidden by the style
// sheet where the icon says enough; shown when there is no icon).
export function weaponEl(name, cls) {
  const w = el("span", cls || "weapon");
  const ic = weaponIcon(name);
  if (ic) w.appendChild(icon(ic));
  else w.classList.add("noicon");
  w.appendChild(el("span", "lbl", weaponLabel(name)));
  return w;
}
// A mark in the kill feed: a glyph, with its old text sign kept for readers.
export function mark(cls, glyph, sign) {
  const m = el("span", "mark " + cls);
  m.append(icon(glyph), el("span", "lbl", sign));
  return m;
}


// Icons are fetched once at start so the first kill shows its weapon at once.
export function preloadIcons() {
  for (const name of ICON_NAMES) if (!iconCache.has(name) && !iconWaiting.has(name)) fillIcon(el("span"), name);
  for (const box of document.querySelectorAll("[data-icon]")) fillIcon(box, box.dataset.icon);
}
