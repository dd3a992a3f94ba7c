// The map veto: the strip (chips or cards by the radar) and the full screen.
import { $, el } from "./dom.js";
import { logoBox, pictureRev } from "./pictures.js";
import { shortMap } from "./state.js";

export function vetoMapLabel(m) {
  const s = String(m || "").replace(/^de_/, "");
  return s.charAt(0).toUpperCase() + s.slice(1);
}
function isDecider(name) {
  return String(name || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase() === "decider";
}
export function teamLabel(name) { return isDecider(name) ? "DÉCIDEUR" : String(name || ""); }

export function renderVetoStrip(d, opts) {
  const box = $("veto");
  const steps = Array.isArray(d.veto) ? d.veto : [];
  box.hidden = !(opts.veto !== false && steps.length && d.map);
  if (box.hidden) { $("radar").style.marginTop = ""; setVetoBesideRadar(0); return; }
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
// The height a card panel hung on the radar adds to it (0 when there is
// none): the side layout's left column keeps clear of both.
function setVetoBesideRadar(px) {
  document.documentElement.style.setProperty("--veto-beside-radar", px + "px");
}
// The card panel hangs above or below the radar, or at a place of its own;
// the radar moves down when the panel sits above it at the top.
function placeVeto(box, opts, cards) {
  const st = box.style, radar = $("radar");
  st.left = st.right = st.bottom = "";
  radar.style.marginTop = "";
  setVetoBesideRadar(0);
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
    setVetoBesideRadar(Math.ceil(box.getBoundingClientRect().height) + 8);
  } else if (anchor === "topright" || anchor.startsWith("score")) {
    st.left = "auto"; st.right = "20px"; st.top = anchor === "score-above" ? "20px" : "90px";
  } else if (anchor === "below" || anchor === "above") {
    st.top = anchor === "above" ? "80px" : "auto"; st.bottom = anchor === "below" ? "240px" : "";
  } else { st.left = "20px"; st.top = "20px"; }
}

export function renderVetoScreen(d, opts) {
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
    // The map's picture when the streamer gave one, else its name drawn
    // on the card's ground.
    const pic = el("div", "pic");
    const key = String(s.map || "").toLowerCase(), rev = pictureRev("mapshot", key);
    if (rev) {
      const img = el("img");
      img.alt = "";
      img.src = "mapshot/" + encodeURIComponent(key) + "?v=" + rev;
      pic.appendChild(img);
    } else {
      pic.classList.add("drawn");
      pic.appendChild(el("span", "pm", vetoMapLabel(s.map)));
    }
    const word = s.action === "ban" ? "BAN" : s.action === "decider" ? "DÉCIDEUR" :
      (s.map === current && !s.score ? "EN COURS" : "PICK");
    c.append(pic, el("span", "act", word), el("span", "m", vetoMapLabel(s.map)));
    if (s.action !== "decider" && s.pickedBy && !isDecider(s.pickedBy)) c.append(logoBox(s.pickedBy), el("span", "by", s.pickedBy));
    if (s.score) c.appendChild(el("span", "res", s.score + (s.winner ? " · " + s.winner : "")));
    row.appendChild(c);
  }
  box.replaceChildren(head, row);
}
