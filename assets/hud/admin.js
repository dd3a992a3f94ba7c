"use strict";
// The HUD's admin page: edits the options, names, series, veto and media
// through the HUD server's routes and follows /events. Every text from the
// game, OBS or the internet is set with textContent.

const $ = (id) => document.getElementById(id);
const MEDIA_LIMIT = 8 * 1024 * 1024;  // what /api/team-logo and /api/player-photo accept
const TITLE_LIMIT = 48 * 1024 * 1024; // what /api/title-media accepts
const MAP_POOL = ["de_ancient", "de_anubis", "de_cache", "de_dust2", "de_inferno", "de_mirage", "de_nuke",
  "de_overpass", "de_train", "de_vertigo"];

// One control per option: [key, group, label, kind, choices or [min, max]].
const W = (pairs) => pairs.map((p) => (Array.isArray(p) ? p : [p, p]));
const SCHEMA = [
  ["photos", "display", "Photos des joueurs", "b"],
  ["portraitSource", "display", "Portrait", "w", W([["photo", "Photo"], ["skin", "Personnage"], ["logo", "Logo de l'équipe"]])],
  ["layout", "display", "Disposition des cartes", "w", W([["vertical", "Colonnes"], ["horizontal", "Barre du bas"]])],
  ["cardStyle", "display", "Style des colonnes", "w", W([["iem", "IEM"], ["esl", "ESL"], ["blast", "BLAST"], ["pgl", "PGL"]])],
  ["flatStyle", "display", "Style de la barre", "w", W([["v1", "V1"], ["v2", "V2"]])],
  ["cardsSize", "display", "Taille des cartes (%)", "i", [70, 160]],
  ["killBadge", "display", "Badge de kills", "w", W([["tally", "Éventail"], ["dark", "Compteur sombre"], ["team", "Compteur d'équipe"], ["off", "Aucun"]])],
  ["headerStyle", "display", "En-tête", "w", W([["classic", "Classique"], ["compact", "Compact"]])],
  ["topbarStyle", "display", "Barre du haut", "w", W(["v1", "v2", "v3"])],
  ["topbarSize", "display", "Taille de la barre du haut (%)", "i", [60, 150]],
  ["scoreTop", "display", "Décalage du score (px)", "i", [0, 400]],
  ["logoSquare", "display", "Logos carrés", "b"],
  ["hideNames", "display", "Masquer les noms en manche", "b"],
  ["specLayout", "display", "Joueur observé", "w", W([["inline", "En ligne"], ["stacked", "Empilé"]])],
  ["specWidth", "display", "Largeur du joueur observé", "i", [380, 900]],
  ["killfeed", "display", "Fil des kills", "b"],
  ["killfeedSize", "display", "Taille du fil des kills (%)", "i", [70, 160]],
  ["killfeedTop", "display", "Position du fil des kills (px)", "i", [0, 500]],
  ["killfeedBgColor", "display", "Fond du fil des kills", "c"],
  ["killfeedBgOpacity", "display", "Opacité du fil des kills (%)", "i", [0, 100]],
  ["util", "display", "Utilitaires", "b"],
  ["utilX", "display", "Utilitaires X", "i", [-800, 800]],
  ["utilY", "display", "Utilitaires Y", "i", [-800, 800]],
  ["utilHide", "display", "Masquer les utilitaires après (s, 0 = jamais)", "i", [0, 60]],
  ["eco", "display", "Économie", "b"],
  ["ecoX", "display", "Économie X", "i", [-800, 800]],
  ["ecoY", "display", "Économie Y", "i", [-800, 800]],
  ["ecoHide", "display", "Masquer l'économie après (s, 0 = jamais)", "i", [0, 60]],
  ["bombMode", "display", "Bombe", "w", W([["alert", "Bandeau"], ["score", "Dans la barre du haut"], ["off", "Masquée"]])],
  ["bombTop", "display", "Position du bandeau de bombe (px)", "i", [0, 600]],
  ["bombTimer", "display", "Compte à rebours de la bombe", "b"],
  ["aliveInfo", "display", "Joueurs en vie", "b"],
  ["aliveTop", "display", "Joueurs en vie : position (px)", "i", [0, 900]],
  ["aliveX", "display", "Joueurs en vie : décalage X", "i", [-900, 900]],
  ["clutch", "display", "Signaler les clutchs", "b"],
  ["roundHistoryTop", "display", "Historique : position (px)", "i", [0, 900]],
  ["roundHistoryHide", "display", "Historique : masquer après (s, 0 = jamais)", "i", [0, 60]],
  ["roundScore", "display", "Tableau de fin de manche", "b"],
  ["roundScorePos", "display", "Tableau : position", "w", W([["top", "Haut"], ["bottom", "Bas"], ["left", "Gauche"], ["right", "Droite"]])],
  ["roundScoreTime", "display", "Tableau : durée (s)", "i", [1, 15]],
  ["roundScoreScale", "display", "Tableau : taille (%)", "i", [50, 200]],
  ["victoryDelay", "display", "Écran de victoire : délai (s)", "i", [0, 20]],
  ["radar", "minimap", "Mini-carte", "b"],
  ["radarPos", "minimap", "Position", "w", W([["topleft", "En haut à gauche"], ["bottomleft", "En bas à gauche"]])],
  ["radarSize", "minimap", "Taille (px)", "i", [150, 560]],
  ["radarBg", "minimap", "Fond", "b"],
  ["radarBgColor", "minimap", "Couleur du fond", "c"],
  ["radarBgOpacity", "minimap", "Opacité du fond (%)", "i", [0, 100]],
  ["radarDot", "minimap", "Taille des points", "i", [8, 60]],
  ["radarMarker", "minimap", "Marqueurs", "w", W(["p1", "p2", "p3", "p4", "p5", "p6"])],
  ["radarZoom", "minimap", "Zoom automatique", "b"],
  ["radarZoomThreshold", "minimap", "Zoom à partir de (joueurs en vie)", "i", [1, 6]],
  ["deathSkull", "minimap", "Marques de mort", "b"],
  ["deathSkullTime", "minimap", "Durée des marques (s)", "i", [1, 15]],
  ["mvp", "break", "MVP affiché (vide = le plus de kills)", "t"],
  ["veto", "veto", "Bandeau de veto", "b"],
  ["vetoStyle", "veto", "Style", "w", W([["chips", "Ligne"], ["cards", "Cartes"]])],
  ["vetoPos", "veto", "Position de la ligne", "w", W([["top", "Haut"], ["bottom", "Bas"], ["topleft", "En haut à gauche"], ["topright", "En haut à droite"], ["radar", "Sous la mini-carte"]])],
  ["vetoTop", "veto", "Hauteur de la ligne (px)", "i", [0, 900]],
  ["vetoAnchor", "veto", "Place des cartes", "w", W([["radar-below", "Sous la mini-carte"], ["radar-above", "Au-dessus de la mini-carte"], ["topleft", "En haut à gauche"], ["topright", "En haut à droite"], ["score-below", "Sous le score"], ["score-above", "Au-dessus du score"], ["below", "En bas"], ["above", "En haut"]])],
  ["vetoScale", "veto", "Taille des cartes", "d", [0.5, 1.8]],
  ["vetoScreenTitle", "veto", "Écran de veto : titre", "t"],
  ["vetoScreenSub", "veto", "Écran de veto : sous-titre", "t"],
  ["vetoScreenAccent", "veto", "Écran de veto : couleur d'accent", "c"],
  ["vetoScreenBg", "veto", "Écran de veto : fond", "c"],
  ["replayVolume", "obs", "Volume du replay (%)", "i", [0, 100]],
  ["autoObs", "autoobs", "Activer", "b"],
  ["autoObsSwitch", "autoobs", "Changer de caméra en jeu", "b"],
  ["autoObsFreeze", "autoobs", "Plans pendant le freezetime", "b"],
];
// Options whose choices have a thumbnail in previews/ (named key-value.svg).
const THUMBS = new Set(["cardStyle", "flatStyle", "headerStyle", "topbarStyle", "radarMarker", "portraitSource"]);
const SWITCHES = [["adrScreen", "ADR (J)"], ["entryScreen", "Entry % (H)"], ["breakScreen", "Pause"],
  ["vetoScreen", "Écran de veto"], ["victoryScreen", "Victoire"], ["roundHistory", "Historique des manches"]];
const NAMED_KEYS = ["grave", "kp0", "kp1", "kp2", "kp3", "kp4", "kp5", "kp6", "kp7", "kp8", "kp9", "kpdot", "kpmul",
  "kpsub", "kpadd", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"];
// PC scan codes (set 1) of the keys a browser names by position.
const SCAN = (() => {
  const m = { Backquote: 0x29, Minus: 0x0c, Equal: 0x0d, BracketLeft: 0x1a, BracketRight: 0x1b, Semicolon: 0x27,
    Quote: 0x28, Backslash: 0x2b, IntlBackslash: 0x56, Comma: 0x33, Period: 0x34, Slash: 0x35, Tab: 0x0f,
    Numpad0: 0x52, Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d,
    Numpad7: 0x47, Numpad8: 0x48, Numpad9: 0x49, NumpadDecimal: 0x53, NumpadMultiply: 0x37, NumpadSubtract: 0x4a,
    NumpadAdd: 0x4e, F11: 0x57, F12: 0x58 };
  "1234567890".split("").forEach((c, i) => { m["Digit" + c] = 0x02 + i; });
  for (let i = 1; i <= 10; i++) m["F" + i] = 0x3a + i;
  const rows = [["QWERTYUIOP", 0x10], ["ASDFGHJKL", 0x1e], ["ZXCVBNM", 0x2c]];
  for (const [row, start] of rows) row.split("").forEach((c, i) => { m["Key" + c] = start + i; });
  return m;
})();

let options = null;   // the options as last received, then as edited
let editing = false;  // an edit is waiting to be sent
let saveTimer = 0, sentTimer = 0;
let last = null;      // the last payload

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function say(id, text, ok) {
  const m = $(id);
  m.textContent = text;
  m.classList.toggle("ok", !!ok);
}
async function postJson(path, body) {
  const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error((await r.text()).trim() || "erreur " + r.status);
  return r;
}
function cleanName(n) { return String(n || "").trim().replace(/^team[_ \-]+/i, "").trim(); }
// The file name of a name's picture, as the server sends it with each name.
function slugOf(n) {
  const slugs = (last && last.slugs) || {};
  return typeof slugs[n] === "string" ? slugs[n] : "";
}

// --- options: the whole set is sent on each change ---
function sent() {
  $("sent").textContent = "Envoyé au HUD ✓";
  clearTimeout(sentTimer);
  sentTimer = setTimeout(() => { $("sent").textContent = ""; }, 2000);
}
function scheduleSave() {
  editing = true;
  clearTimeout(saveTimer);
  saveTimer = setTimeout(async () => {
    try {
      await postJson("/api/options", options);
      sent();
    } catch (e) {
      $("sent").textContent = "Échec de l'envoi : " + e.message;
    }
    editing = false;
  }, 250);
}
function setOption(k, v) {
  options[k] = v;
  scheduleSave();
}

function bindInput(input, get, set) {
  if (document.activeElement !== input) get(input);
  if (input.dataset.bound) return;
  input.dataset.bound = "1";
  const ev = input.type === "text" || input.type === "number" ? "input" : "change";
  input.addEventListener(ev, () => {
    set(input);
    scheduleSave();
  });
}
const readInput = (k) => (i) => {
  if (i.type === "checkbox") i.checked = !!options[k];
  else i.value = options[k] ?? "";
};
const writeInput = (k) => (i) => {
  options[k] = i.type === "checkbox" ? i.checked : i.type === "number" ? Number(i.value) : i.value;
};

function buildSchema() {
  for (const [k, group, label, kind, extra] of SCHEMA) {
    const box = document.querySelector('[data-group="' + group + '"]');
    if (!box) continue;
    const l = el("label", "", label + " ");
    let input;
    if (kind === "w") {
      input = el("select");
      for (const [v, t] of extra) { const o = el("option", "", t); o.value = v; input.appendChild(o); }
    } else {
      input = el("input");
      input.type = kind === "b" ? "checkbox" : kind === "i" || kind === "d" ? "number" : kind === "c" ? "color" : "text";
      if (extra && kind !== "w") { input.min = extra[0]; input.max = extra[1]; }
      if (kind === "d") input.step = "0.05";
    }
    input.dataset.opt = k;
    input.id = "opt-" + k;
    l.appendChild(input);
    box.appendChild(l);
    if (kind === "w" && THUMBS.has(k)) box.appendChild(thumbs(k, extra, input));
  }
  const sw = $("switches");
  for (const [k, label] of SWITCHES) {
    const b = el("button", "ghost", label);
    b.dataset.switch = k;
    b.addEventListener("click", () => {
      if (!options) return;
      const on = !options[k];
      options[k] = on;
      // ADR and Entry exclude each other.
      if (on && k === "adrScreen") options.entryScreen = false;
      if (on && k === "entryScreen") options.adrScreen = false;
      renderSwitches();
      scheduleSave();
    });
    sw.appendChild(b);
  }
  for (const k of NAMED_KEYS) { const o = el("option", "", k.toUpperCase()); o.value = k; $("consoleKey").appendChild(o); }
}
// A row of pictures, one per choice; a click chooses as the list would.
function thumbs(k, choices, select) {
  const row = el("div", "thumbs");
  row.dataset.thumbs = k;
  for (const [v, t] of choices) {
    const b = el("button", "thumb");
    b.type = "button";
    b.dataset.value = v;
    b.title = t;
    const img = el("img");
    img.alt = "";
    img.src = "previews/" + k + "-" + v + ".svg";
    b.append(img, el("span", "", t));
    b.addEventListener("click", () => {
      select.value = v;
      select.dispatchEvent(new Event("change"));
      markThumbs();
    });
    row.appendChild(b);
  }
  select.addEventListener("change", markThumbs);
  return row;
}
function markThumbs() {
  for (const row of document.querySelectorAll("[data-thumbs]")) {
    const v = $("opt-" + row.dataset.thumbs).value;
    for (const b of row.children) b.classList.toggle("on", b.dataset.value === v);
  }
}
function renderSwitches() {
  for (const b of document.querySelectorAll("[data-switch]")) b.classList.toggle("on", !!options[b.dataset.switch]);
}

function renderOptions() {
  for (const input of document.querySelectorAll("[data-opt]")) {
    const k = input.dataset.opt;
    bindInput(input, readInput(k), writeInput(k));
  }
  for (const input of document.querySelectorAll("[data-color]")) {
    const k = input.dataset.color;
    bindInput(input, (i) => { i.value = (options.colors || {})[k] || "#000000"; },
      (i) => { options.colors = Object.assign({}, options.colors, { [k]: i.value }); });
  }
  renderSwitches();
  markThumbs();
  const sel = $("consoleKey"), key = String(options.consoleKey || "");
  if (key && ![...sel.options].some((o) => o.value === key)) {
    const o = el("option", "", "Touche " + key.replace(/^sc:/, "0x"));
    o.value = key;
    sel.appendChild(o);
  }
  if (document.activeElement !== sel) sel.value = key;
}
$("consoleKey").addEventListener("change", () => setOption("consoleKey", $("consoleKey").value));
$("captureKey").addEventListener("click", () => {
  say("keyMsg", "Appuyez sur la touche voulue…", true);
  const onKey = (e) => {
    e.preventDefault();
    window.removeEventListener("keydown", onKey, true);
    const sc = SCAN[e.code];
    if (!sc) { say("keyMsg", "Touche sans code connu, choisissez-en une autre."); return; }
    const v = "sc:" + sc.toString(16);
    renderOptions();
    setOption("consoleKey", v);
    if (![...$("consoleKey").options].some((o) => o.value === v)) {
      const o = el("option", "", "Touche 0x" + sc.toString(16));
      o.value = v;
      $("consoleKey").appendChild(o);
    }
    $("consoleKey").value = v;
    say("keyMsg", "Touche enregistrée", true);
  };
  window.addEventListener("keydown", onKey, true);
});

// --- names shown now, and the series ---
function namesNow(d) {
  const o = (d && d.options) || options || {};
  const map = (d && d.map) || {};
  let ct = o.teamCtName || "", t = o.teamTName || "";
  // As the HUD: sides change when round 13 begins, then in the middle of
  // each overtime (an overtime starts on the sides the last half ended on).
  const played = ((map.team_ct || {}).score || 0) + ((map.team_t || {}).score || 0);
  const n = played + (d && d.round && d.round.phase === "over" ? 0 : 1);
  const swapped = o.autoSwapHalf !== false && n > 12 && (n <= 24 || Math.floor((Math.floor((n - 25) / 3) + 1) / 2) % 2 === 0);
  if (swapped) [ct, t] = [t, ct];
  return { ct: ct || cleanName((map.team_ct || {}).name) || "CT", t: t || cleanName((map.team_t || {}).name) || "T" };
}
let series = null; // {bestOf, wins}
function renderSeries() {
  const bo = series && series.bestOf > 1 ? series.bestOf : 1;
  if (document.activeElement !== $("bo")) $("bo").value = String(bo);
  const box = $("wins");
  if (bo <= 1) { box.replaceChildren(); return; }
  const need = Math.ceil(bo / 2), names = namesNow(last);
  box.replaceChildren(...["ct", "t"].map((side) => {
    const name = names[side];
    const w = el("span", "stepper");
    const n = Number((series.wins || {})[name]) || 0;
    const minus = el("button", "ghost", "−"), plus = el("button", "ghost", "+");
    const step = (by) => {
      const wins = Object.assign({}, series.wins);
      wins[name] = Math.max(0, Math.min(need, n + by));
      sendSeries({ bestOf: bo, wins });
    };
    minus.addEventListener("click", () => step(-1));
    plus.addEventListener("click", () => step(1));
    w.append(el("span", "", name), minus, el("strong", "", n), plus);
    return w;
  }));
}
async function sendSeries(s) {
  series = s;
  renderSeries();
  try { await postJson("/api/series", s.bestOf > 1 ? s : { bestOf: 1 }); sent(); }
  catch (e) { say("identityMsg", e.message); }
}
$("bo").addEventListener("change", () => {
  const bo = Number($("bo").value);
  sendSeries({ bestOf: bo, wins: (series && series.wins) || {} });
});

// --- veto ---
let veto = [];       // as stored on the server
let vetoLoaded = false;
function buildVeto() {
  const box = $("vetoSteps");
  for (let i = 0; i < 7; i++) {
    const row = el("div", "veto");
    row.dataset.step = String(i);
    const act = el("select");
    for (const [v, t] of [["ban", "Ban"], ["pick", "Pick"], ["decider", "Décideur"]]) { const o = el("option", "", t); o.value = v; act.appendChild(o); }
    const map = el("select");
    map.appendChild(el("option", "", "—")).value = "";
    for (const m of MAP_POOL) { const o = el("option", "", m); o.value = m; map.appendChild(o); }
    const by = el("select"), winner = el("select");
    const score = el("input");
    score.type = "text";
    score.placeholder = "13-9";
    for (const [name, e] of [["action", act], ["map", map], ["pickedBy", by], ["score", score], ["winner", winner]]) e.dataset.f = name;
    row.append(el("span", "", i + 1), act, map, by, score, winner);
    box.appendChild(row);
  }
}
function teamChoices(sel, value) {
  const names = namesNow(last);
  const want = ["", names.ct, names.t];
  if (value && !want.includes(value)) want.push(value);
  const key = want.join("\u0000");
  if (sel.dataset.key !== key) {
    sel.dataset.key = key;
    sel.replaceChildren(...want.map((n) => { const o = el("option", "", n || "—"); o.value = n; return o; }));
  }
  sel.value = value || "";
}
function renderVeto() {
  const rows = document.querySelectorAll("#vetoSteps .veto");
  rows.forEach((row, i) => {
    if (row.contains(document.activeElement)) return;
    const s = veto[i] || {};
    row.querySelector('[data-f="action"]').value = s.action || (i < 6 ? (i % 4 < 2 ? "ban" : "pick") : "decider");
    row.querySelector('[data-f="map"]').value = s.map || "";
    teamChoices(row.querySelector('[data-f="pickedBy"]'), s.pickedBy || "");
    row.querySelector('[data-f="score"]').value = s.score || "";
    teamChoices(row.querySelector('[data-f="winner"]'), s.winner || "");
  });
}
function readVeto() {
  const out = [];
  for (const row of document.querySelectorAll("#vetoSteps .veto")) {
    const v = (f) => row.querySelector('[data-f="' + f + '"]').value;
    if (!v("map")) continue; // only steps with a map
    out.push({ action: v("action"), map: v("map"), pickedBy: v("pickedBy"), score: v("score"), winner: v("winner") });
  }
  return out;
}
async function sendVeto(list) {
  try {
    await postJson("/api/veto", list);
    veto = list;
    say("vetoMsg", "Veto envoyé", true);
    sent();
  } catch (e) {
    say("vetoMsg", "Échec : " + e.message);
  }
}
$("vetoSend").addEventListener("click", () => sendVeto(readVeto()));

// Manual names belong to teams: when the names shown change, the series
// wins and the veto's team fields follow them.
let shownNames = null;
function followRenames(d) {
  const now = namesNow(d);
  if (!shownNames) { shownNames = now; return; }
  const moves = {};
  for (const side of ["ct", "t"]) if (shownNames[side] !== now[side]) moves[shownNames[side]] = now[side];
  const swap = shownNames.ct === now.t && shownNames.t === now.ct;
  shownNames = now;
  if (!Object.keys(moves).length || swap) return;
  if (series && series.bestOf > 1) {
    const wins = {};
    for (const [k, v] of Object.entries(series.wins || {})) wins[moves[k] || k] = v;
    sendSeries({ bestOf: series.bestOf, wins });
  }
  if (veto.length) {
    const moved = veto.map((s) => Object.assign({}, s, { pickedBy: moves[s.pickedBy] || s.pickedBy, winner: moves[s.winner] || s.winner }));
    sendVeto(moved);
  }
}

// --- media ---
function readAsDataUrl(file) {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(r.result);
    r.onerror = () => fail(r.error);
    r.readAsDataURL(file);
  });
}
// The route reads the JSON body whole: the picture's Base64 text and the
// other members must fit in its limit.
async function uploadPicture(route, body, file, msg = "mediaMsg", limit = MEDIA_LIMIT) {
  const mb = Math.round(limit / 1048576);
  if (file.size > limit) { say(msg, "Fichier trop lourd (max " + mb + " Mo)"); return; }
  const encoded = 4 * Math.ceil(file.size / 3) + 200;
  if (encoded > limit) {
    say(msg, "Fichier trop lourd : " + (encoded / 1048576).toFixed(1) + " Mo une fois encodé, " + mb +
      " Mo au plus (fichier de " + Math.floor((mb * 3) / 4) + " Mo environ).");
    return;
  }
  try {
    body.data = await readAsDataUrl(file);
    await postJson(route, body);
    say(msg, msg === "mediaMsg" ? "Image enregistrée" : "Média enregistré", true);
  } catch (e) {
    say(msg, "Échec de l'envoi : " + e.message);
  }
}
$("titleFile").addEventListener("change", () => {
  const f = $("titleFile").files[0];
  if (f) uploadPicture("/api/title-media", { name: f.name }, f, "identityMsg", TITLE_LIMIT);
});
$("titleRemove").addEventListener("click", async () => {
  try { await postJson("/api/title-media", { remove: true }); say("identityMsg", "Média retiré", true); }
  catch (e) { say("identityMsg", e.message); }
});
for (const [id, path] of [["openLib", "/api/open-teamlib"], ["openShots", "/api/open-mapshots"],
  ["openMaps", "/api/open-maps"]])
  $(id).addEventListener("click", () => fetch(path, { method: "POST" }).catch(() => {}));

// The picture menu: import a file or pick one from the library.
async function openMenu(anchor, kind, name) {
  const menu = $("menu");
  const r = anchor.getBoundingClientRect();
  menu.style.left = Math.min(window.innerWidth - 340, r.left) + "px";
  menu.style.top = r.bottom + 4 + "px";
  const file = el("input");
  file.type = "file";
  file.accept = ".png,.jpg,.jpeg,.gif,.webp,.svg";
  file.addEventListener("change", () => {
    const f = file.files[0];
    if (!f) return;
    menu.hidden = true;
    if (kind === "logo") uploadPicture("/api/team-logo", { team: name, name: f.name }, f);
    else uploadPicture("/api/player-photo", { name, file: f.name }, f);
  });
  const search = el("input");
  search.type = "text";
  search.placeholder = "Rechercher dans la bibliothèque";
  const list = el("ul");
  const close = el("button", "ghost", "Fermer");
  close.addEventListener("click", () => { menu.hidden = true; });
  menu.replaceChildren(el("strong", "", name), el("div", "", "Importer un fichier :"), file, search, list, close);
  menu.hidden = false;
  let lib = { teams: [], players: [] };
  try { lib = await (await fetch("/api/teamlib")).json(); } catch (_) { /* the list stays empty */ }
  const entries = (kind === "logo" ? lib.teams : lib.players) || [];
  const fill = () => {
    const q = search.value.toLowerCase();
    const found = entries.filter((e) => String(e.name).toLowerCase().includes(q) || String(e.slug).includes(q)).slice(0, 100);
    list.replaceChildren(...found.map((e) => {
      const li = el("li", "", e.name);
      li.addEventListener("click", async () => {
        menu.hidden = true;
        try {
          if (kind === "logo") await postJson("/api/team-logo", { team: name, libTeam: e.slug });
          else await postJson("/api/player-photo", { name, libNick: e.slug });
          say("mediaMsg", "Image enregistrée", true);
        } catch (err) { say("mediaMsg", "Échec : " + err.message); }
      });
      return li;
    }));
  };
  search.addEventListener("input", fill);
  fill();
}

// A picture of the live panel, as the button that opens its picture menu.
// Without a picture (the payload lists the pictures that exist: the player's
// own, else the Steam one) the button shows a "+" (drawn by the style sheet)
// in its place, so a picture can be added for anyone.
function pictureButton(cls, src, label, open) {
  const b = el("button", "pic " + cls);
  b.type = "button";
  b.title = label;
  if (src) {
    const img = el("img");
    img.alt = "";
    img.onerror = () => { img.remove(); b.classList.add("empty"); };
    img.src = src;
    b.appendChild(img);
  } else b.classList.add("empty");
  if (open) b.addEventListener("click", () => open(b));
  else b.disabled = true;
  return b;
}

// The address of a picture the payload says exists, with its revision, or "".
function pictureUrl(d, route, kind, key) {
  const rev = key && d.pictures && d.pictures[kind] ? d.pictures[kind][key] : 0;
  return typeof rev === "number" && rev > 0 ? route + encodeURIComponent(key) + "?v=" + rev : "";
}

let teamsKey = "";
function renderTeams(d) {
  const box = $("teams");
  const map = d.map;
  // Rebuilt only when something shown changes, so a file being picked is
  // not thrown away by the next payload.
  const names = namesNow(d);
  const key = JSON.stringify([!!map, names, d.pictures,
    Object.values(d.allplayers || {}).map((p) => [p.name, p.team])]);
  if (key === teamsKey) return;
  teamsKey = key;
  if (!map) { box.replaceChildren(el("div", "", "Aucune partie en cours.")); return; }
  const out = [];
  for (const side of ["ct", "t"]) {
    const name = names[side];
    const row = el("div", "team");
    // A logo needs a team name, not the bare side.
    const known = name !== "CT" && name !== "T";
    const img = pictureButton("logo", pictureUrl(d, "logo/", "logo", slugOf(name)),
      known ? "Logo de " + name : "Nommez l'équipe pour lui donner un logo",
      known ? (b) => openMenu(b, "logo", name) : null);
    const file = el("input", "hidden-file");
    file.type = "file";
    file.accept = ".png,.jpg,.jpeg,.gif,.webp,.svg";
    file.dataset.team = name;
    file.disabled = !known;
    file.addEventListener("change", () => {
      if (file.files[0]) uploadPicture("/api/team-logo", { team: name, name: file.files[0].name }, file.files[0]);
    });
    const edit = el("button", "ghost", "✎");
    edit.title = "Modifier le nom";
    edit.addEventListener("click", () => {
      const v = prompt("Nom de l'équipe", name);
      if (v === null) return;
      // The manual name of the team now on this side, wherever it was entered.
      const o = d.options || {};
      const k = name === (o.teamCtName || "") ? "teamCtName" : name === (o.teamTName || "") ? "teamTName" :
        side === "ct" ? "teamCtName" : "teamTName";
      setOption(k, v.trim());
      renderOptions();
    });
    row.append(img, el("strong", "name", name), edit, file);
    const list = el("ul", "players");
    for (const [id, p] of Object.entries(d.allplayers || {})) {
      if (String(p.team || "").toLowerCase() !== side) continue;
      const li = el("li", "player");
      const pic = pictureButton("photo", pictureUrl(d, "photo/", "photo", slugOf(p.name)) ||
        pictureUrl(d, "photo/", "photo", /^\d{17}$/.test(id) ? "steam-" + id : ""), "Photo de " + (p.name || ""),
        (b) => openMenu(b, "photo", p.name || ""));
      li.append(pic, el("span", "", p.name || ""));
      list.appendChild(li);
    }
    out.push(row, list);
  }
  box.replaceChildren(...out);
}

// --- OBS and the auto observer ---
$("obsConnect").addEventListener("click", async () => {
  try {
    await postJson("/api/obs/connect", { host: $("obsHost").value, port: Number($("obsPort").value), password: $("obsPass").value });
    say("obsMsg", "Connexion demandée", true);
  } catch (e) { say("obsMsg", e.message); }
});
$("replaySave").addEventListener("click", async () => {
  try {
    await postJson("/api/replay/save", {});
    say("obsMsg", "Replay sauvegardé — diffusion au prochain freezetime ✓", true);
  } catch (e) { say("obsMsg", e.message); }
});
function chip(text, cls) { return el("span", "chip " + (cls || ""), text); }
function renderObs(d) {
  const o = d.obs;
  const chips = [];
  if (o) {
    chips.push(o.connected ? chip("OBS : connecté", "ok") : chip(o.error || "OBS : déconnecté", "bad"));
    if (o.connected) chips.push(o.replayActive ? chip("Replay Buffer : actif", "ok") : chip("Replay Buffer : inactif !", "bad"));
  }
  $("obsChips").replaceChildren(...chips);
  const a = d.auto_obs || {};
  const on = !!(d.options || {}).autoObs;
  $("aoChip").replaceChildren(!on ? chip("Désactivé") : a.cs2Focused ? chip("Actif — CS2 au premier plan", "ok") :
    chip("En pause — CS2 n'est pas la fenêtre active", "bad"));
  $("actions").replaceChildren(...(Array.isArray(a.actions) ? a.actions : []).map((x) =>
    el("li", "", (x && x.label) || "")));
}

function renderState(d) {
  const lines = [];
  const map = d.map;
  if (map) {
    lines.push("Carte : " + (map.name || "") + " (" + (map.phase || "") + ")");
    lines.push("Score : " + ((map.team_ct || {}).score || 0) + " – " + ((map.team_t || {}).score || 0));
  }
  $("state").replaceChildren(...lines.map((t) => el("div", "", t)));
}

// --- the preview dock, kept in browser storage ---
const store = {
  get: (k, def) => { try { const v = localStorage.getItem("brivo.preview." + k); return v === null ? def : JSON.parse(v); } catch (_) { return def; } },
  set: (k, v) => { try { localStorage.setItem("brivo.preview." + k, JSON.stringify(v)); } catch (_) { /* private mode */ } },
};
function layoutDock() {
  const on = store.get("on", true), folded = store.get("folded", false);
  const width = Math.max(240, Math.min(1920, Number(store.get("width", 420)) || 420));
  const dock = $("dock");
  $("dockbox").hidden = !on;
  dock.className = store.get("bg", "grid") === "dark" ? "dark" : "grid";
  dock.classList.toggle("folded", folded);
  dock.style.width = width + "px";
  dock.style.height = folded ? "0" : Math.round((width * 1080) / 1920) + "px";
  $("preview").style.transform = "scale(" + width / 1920 + ")";
  $("dockOn").checked = on;
  $("dockBg").value = store.get("bg", "grid");
  if (document.activeElement !== $("dockWidth")) $("dockWidth").value = width;
  $("dockFold").textContent = folded ? "Déplier" : "Replier";
}
$("dockOn").addEventListener("change", () => { store.set("on", $("dockOn").checked); layoutDock(); });
$("dockBg").addEventListener("change", () => { store.set("bg", $("dockBg").value); layoutDock(); });
$("dockWidth").addEventListener("change", () => { store.set("width", Number($("dockWidth").value)); layoutDock(); });
$("dockFold").addEventListener("click", () => { store.set("folded", !store.get("folded", false)); layoutDock(); });
new ResizeObserver(() => {
  const w = $("dock").offsetWidth;
  if (w && Math.abs(w - store.get("width", 420)) > 4 && !$("dock").classList.contains("folded")) {
    store.set("width", w);
    layoutDock();
  }
}).observe($("dock"));

// Sections fold, and stay folded across visits.
for (const s of document.querySelectorAll("section[data-acc]")) {
  const k = "brivo.acc." + s.dataset.acc;
  try { if (localStorage.getItem(k) === "1") s.classList.add("closed"); } catch (_) { /* private mode */ }
  s.querySelector("h2").addEventListener("click", () => {
    s.classList.toggle("closed");
    try { localStorage.setItem(k, s.classList.contains("closed") ? "1" : "0"); } catch (_) { /* private mode */ }
  });
}

function show(d) {
  last = d;
  const connected = !!(d.provider || d.map);
  $("conn").textContent = connected ? "CS2 connecté" : "En attente de CS2…";
  $("conn").classList.toggle("on", connected);
  $("map").textContent = d.map ? d.map.name || "" : "";
  if (d.options && !editing) {
    options = JSON.parse(JSON.stringify(d.options));
    renderOptions();
  }
  if (!series || !document.querySelector("#wins:hover")) series = d.series_manual && d.series_manual.bestOf > 1 ? d.series_manual : null;
  if (!vetoLoaded || !document.querySelector("#vetoSteps:focus-within")) {
    veto = Array.isArray(d.veto) ? d.veto : [];
    vetoLoaded = true;
  }
  renderSeries();
  renderVeto();
  renderTeams(d);
  renderObs(d);
  renderState(d);
  followRenames(d);
}

buildSchema();
buildVeto();
layoutDock();
const es = new EventSource("/events");
es.onmessage = (e) => {
  let d;
  try { d = JSON.parse(e.data); } catch (_) { return; }
  if (d && typeof d === "object") show(d);
};
