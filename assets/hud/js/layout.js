// The page's look from the options: side colours, top bar style, sizes and
// places; the alive counter kept clear of the boxes above it.
import { $, rgba } from "./dom.js";

export function applyColors(opts) {
  const c = opts.colors || {};
  const root = document.documentElement.style;
  if (c.ct) root.setProperty("--ct", c.ct);
  if (c.t) root.setProperty("--t", c.t);
}

// The top bar's layout and the header's size are classes on the HUD's root,
// changed only when the options change, so a payload restyles nothing.
const TOPBAR_STYLES = ["v1", "v2", "v3"];
let lookKey = "";
export function applyLook(opts) {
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
export function applySizes(opts) {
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
    "--radar-size": clampOpt(opts.radarSize, 150, 560, 330) + "px",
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
// clock tab included) nor over the bomb strip or banner under it. Measuring
// them makes the browser lay the page out there and then, so it is done
// again only when what decides the place may have changed: the counter or
// the bomb shown, hidden or moved, the sizes and looks from the options, or
// one of those boxes resized (told by an observer after the browser's own
// layout). A payload that changes none of these measures nothing.
let aliveKey = "";
const aliveWatch = new ResizeObserver(() => {
  aliveKey = "";
  placeAliveIfMoved();
});
for (const id of ["topbar", "center", "bomb"]) aliveWatch.observe($(id));
export function placeAliveIfMoved() {
  const alive = $("alive"), bomb = $("bomb");
  const key = [alive.hidden, bomb.hidden, bomb.className, bomb.style.top, sizesKey, lookKey].join("|");
  if (key === aliveKey) return;
  aliveKey = key;
  placeAlive();
}
function placeAlive() {
  const alive = $("alive"), bomb = $("bomb");
  alive.style.top = "";
  if (alive.hidden) return;
  const over = [$("topbar"), $("center")];
  if (!bomb.hidden) over.push(bomb);
  const below = Math.ceil(Math.max(...over.map((e) => e.getBoundingClientRect().bottom))) + 4;
  if (alive.getBoundingClientRect().top < below) alive.style.top = below + "px";
}
