"use strict";
// The HUD's admin page: edits the options, names, series and media through
// the HUD server's routes and follows /events. Every text from the game is
// set with textContent.

const $ = (id) => document.getElementById(id);
const MEDIA_LIMIT = 8 * 1024 * 1024; // what /api/team-logo and /api/player-photo accept

let options = null;   // the options as last received
let editing = false;  // an edit is waiting to be sent
let saveTimer = 0;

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
}

// --- options ---
function scheduleSave() {
  editing = true;
  clearTimeout(saveTimer);
  saveTimer = setTimeout(async () => {
    try {
      await postJson("/api/options", options);
      say("saveMsg", "Enregistré", true);
    } catch (e) {
      say("saveMsg", "Échec de l'enregistrement : " + e.message);
    }
    editing = false;
  }, 250);
}

function bindInput(input, get, set) {
  if (document.activeElement !== input) get(input);
  if (input.dataset.bound) return;
  input.dataset.bound = "1";
  input.addEventListener(input.type === "text" || input.type === "number" ? "input" : "change", () => {
    set(input);
    scheduleSave();
  });
}

function renderOptions() {
  for (const input of document.querySelectorAll("[data-opt]")) {
    const k = input.dataset.opt;
    bindInput(input,
      (i) => { if (i.type === "checkbox") i.checked = !!options[k]; else i.value = options[k] ?? ""; },
      (i) => { options[k] = i.type === "checkbox" ? i.checked : i.type === "number" ? Number(i.value) : i.value; });
  }
  for (const input of document.querySelectorAll("[data-color]")) {
    const k = input.dataset.color;
    bindInput(input, (i) => { i.value = (options.colors || {})[k] || "#000000"; },
      (i) => { options.colors = Object.assign({}, options.colors, { [k]: i.value }); });
  }
  const box = $("options");
  for (const [k, v] of Object.entries(options)) {
    if (typeof v === "object" || document.querySelector('[data-opt="' + CSS.escape(k) + '"]')) continue;
    const label = el("label", "", k + " ");
    const input = el("input");
    input.type = typeof v === "boolean" ? "checkbox" : typeof v === "number" ? "number" : "text";
    input.dataset.opt = k;
    label.appendChild(input);
    box.appendChild(label);
    bindInput(input,
      (i) => { if (i.type === "checkbox") i.checked = !!options[k]; else i.value = options[k] ?? ""; },
      (i) => { options[k] = i.type === "checkbox" ? i.checked : i.type === "number" ? Number(i.value) : i.value; });
  }
}

$("bo").addEventListener("change", async () => {
  const bo = Number($("bo").value);
  try { await postJson("/api/series", bo > 1 ? { bestOf: bo, wins: {} } : {}); } catch (e) { say("saveMsg", e.message); }
});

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
async function uploadPicture(route, body, file) {
  const encoded = 4 * Math.ceil(file.size / 3) + 200;
  if (encoded > MEDIA_LIMIT) {
    say("mediaMsg", "Fichier trop lourd : " + (encoded / 1048576).toFixed(1) +
      " Mo une fois encodé, 8 Mo au plus (image de 6 Mo environ).");
    return;
  }
  try {
    body.data = await readAsDataUrl(file);
    await postJson(route, body);
    say("mediaMsg", "Image enregistrée", true);
  } catch (e) {
    say("mediaMsg", "Échec de l'envoi : " + e.message);
  }
}

function slugOf(n) {
  return String(n || "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
}

let teamsKey = "";
function renderTeams(d) {
  const box = $("teams");
  const map = d.map;
  // Rebuilt only when something shown changes, so a file being picked is
  // not thrown away by the next payload.
  const key = JSON.stringify([!!map, d.options && [d.options.teamCtName, d.options.teamTName], map &&
    [(map.team_ct || {}).name, (map.team_t || {}).name], d.logo_rev,
    Object.values(d.allplayers || {}).map((p) => [p.name, p.team])]);
  if (key === teamsKey) return;
  teamsKey = key;
  if (!map) { box.replaceChildren(el("div", "", "Aucune partie en cours.")); return; }
  const out = [];
  for (const side of ["ct", "t"]) {
    const o = d.options || {};
    const name = (side === "ct" ? o.teamCtName : o.teamTName) ||
      String((map["team_" + side] || {}).name || "").replace(/^team[_ \-]+/i, "").trim() || side.toUpperCase();
    const row = el("div", "team");
    const img = el("img");
    img.alt = "";
    img.src = "logo/" + slugOf(name) + "?v=" + (d.logo_rev || 0);
    img.onerror = () => { img.style.visibility = "hidden"; };
    const file = el("input");
    file.type = "file";
    file.accept = ".png,.jpg,.jpeg,.gif,.webp,.svg";
    file.dataset.team = name;
    file.addEventListener("change", () => {
      if (file.files[0]) uploadPicture("/api/team-logo", { team: name, name: file.files[0].name }, file.files[0]);
    });
    row.append(img, el("strong", "name", name), file);
    const list = el("ul", "players");
    for (const p of Object.values(d.allplayers || {}))
      if (String(p.team || "").toLowerCase() === side) list.appendChild(el("li", "player", p.name || ""));
    out.push(row, list);
  }
  box.replaceChildren(...out);
}

function renderState(d) {
  const lines = [];
  const map = d.map;
  if (map) {
    lines.push("Carte : " + (map.name || "") + " (" + (map.phase || "") + ")");
    lines.push("Score : " + ((map.team_ct || {}).score || 0) + " – " + ((map.team_t || {}).score || 0));
  }
  if (d.obs) lines.push("OBS : " + (d.obs.connected ? "connecté" : "déconnecté") + (d.obs.error ? " (" + d.obs.error + ")" : ""));
  if (d.auto_obs) lines.push("Observateur automatique : " + (d.auto_obs.enabled ? "actif" : "inactif"));
  $("state").replaceChildren(...lines.map((t) => el("div", "", t)));
}

function show(d) {
  const connected = !!(d.provider || d.map);
  $("conn").textContent = connected ? "CS2 connecté" : "En attente de CS2…";
  $("conn").classList.toggle("on", connected);
  $("map").textContent = d.map ? d.map.name || "" : "";
  if (d.options && !editing) {
    options = JSON.parse(JSON.stringify(d.options));
    renderOptions();
  }
  const sm = d.series_manual;
  if (document.activeElement !== $("bo")) $("bo").value = sm && sm.bestOf > 1 ? String(sm.bestOf) : "1";
  renderTeams(d);
  renderState(d);
}

const es = new EventSource("/events");
es.onmessage = (e) => {
  let d;
  try { d = JSON.parse(e.data); } catch (_) { return; }
  if (d && typeof d === "object") show(d);
};
