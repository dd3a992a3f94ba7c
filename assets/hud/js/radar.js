// The radar: the map picture with players, grenades, bursts, the bomb and
// death marks, drawn at most once a frame.
import { $, rgba } from "./dom.js";
import { pictureRev } from "./pictures.js";
import { currentOptions, dist, hasBomb, payload, playersOf, shortMap, sideOf, vec } from "./state.js";

// The radar is drawn at most once a frame, whoever asks for it: a payload,
// the timer that moves grenades and bursts between posts, the map picture.
let radarAsked = false;
export function askRadar() {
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
radarImg.onload = () => askRadar();
radarImg.onerror = () => { radarImg.dataset.failed = radarImg.dataset.want || ""; };

// A new map forgets the grenades, bursts, marks and framing of the last one.
export function resetRadar() {
  trails = new Map();
  bursts = [];
  heBlasts = [];
  deathMarks = [];
  lastPos = new Map();
  radarCenter = null;
}
// Whether an HE grenade went off within `range` world units of `pos` less
// than `ms` milliseconds ago (the kill feed names it as the weapon).
export function heBlastNear(pos, range, ms) {
  heBlasts = heBlasts.filter((b) => Date.now() - b.at < ms);
  return heBlasts.some((b) => dist(b.pos, pos) <= range);
}
// Where a player was last seen, or undefined.
export function lastPosOf(id) { return (lastPos.get(id) || {}).pos; }



// Whether the payload places anyone on the map.
function placed(d) {
  return playersOf(d).some((p) => vec(p.position));
}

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
export function trackRadar(d) {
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

// The side colours as the options set them (read from the options, not the
// style sheet, so drawing never forces a style recalculation).
function sideColour(side) {
  const c = currentOptions().colors || {};
  const v = side === "t" ? c.t : c.ct;
  return /^#[0-9a-f]{6}$/i.test(v || "") ? v : side === "t" ? "#f0a431" : "#5aa9ff";
}

function drawRadar() {
  const d = payload(), box = $("radar");
  if (!box) return;
  const opts = (d && d.options) || {};
  // The calibration of the map played comes with the payload: the installed
  // game's own figures, else those shipped with Brivo.
  const cal = d && d.map && d.map_calibration;
  // The victory screen covers the radar's corner: the radar steps aside. A
  // player's own game tells no one's position: nothing to draw, no radar.
  box.hidden = !(cal && cal.offset && cal.resolution > 0 && opts.radar !== false && !$("hud").hidden &&
    $("victory").hidden && placed(d));
  if (box.hidden) return;
  const name = shortMap(d.map.name);
  const size = Math.max(150, Math.min(560, Number(opts.radarSize) || 330));
  const cv = box.querySelector("canvas");
  if (cv.width !== size) { cv.width = size; cv.height = size; }
  box.style.width = box.style.height = size + "px";
  box.className = opts.radarPos === "bottomleft" ? "bottomleft" : "topleft";
  // The map's picture only when the streamer put one in maps/.
  const rev = pictureRev("radar", name);
  const want = rev ? "maps/" + encodeURIComponent(name) + ".png?v=" + rev : "";
  if (radarImg.dataset.want !== want) {
    radarImg.dataset.want = want;
    if (want) radarImg.src = want;
    else radarImg.removeAttribute("src");
  }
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
  const pictured = !!want && radarImg.complete && radarImg.naturalWidth > 0 &&
    radarImg.dataset.failed !== want;
  box.dataset.ground = pictured ? "picture" : "disc";
  const ground = opts.radarBg ? rgba(opts.radarBgColor, (Number(opts.radarBgOpacity) || 0) / 100)
    : "rgba(12,14,18,0.55)";
  if (pictured && opts.radarBg) {
    ctx.fillStyle = ground;
    ctx.fillRect(0, 0, size, size);
  } else if (!pictured) {
    // Without a picture of the map the players and the bomb are drawn on a
    // dark disc, so they read on any game image.
    ctx.fillStyle = ground;
    ctx.beginPath();
    ctx.arc(size / 2, size / 2, size / 2, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.setTransform(z, 0, 0, z, size / 2 - radarCenter.x * z, size / 2 - radarCenter.y * z);
  if (pictured) ctx.drawImage(radarImg, 0, 0, size, size);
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
