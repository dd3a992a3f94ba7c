// The sample match that the preview (?preview, ?demo) shows until the game
// speaks, at the moment chosen with the scene buttons.
import { $, PREVIEW, el } from "./dom.js";

const SCENES = [["buy", "Achats"], ["live", "En jeu"], ["bomb", "Bombe"], ["over", "Fin de manche"], ["end", "Fin du match"]];
let scene = "live";
export function sampleMatch(base) {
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
    // The sample is played on Mirage: the game's figures for its radar.
    map_calibration: { resolution: 5, offset: { x: 3230, y: 3407 } },
    allplayers,
    grenades: scene === "live" ? { 1: { owner: "76561190000000006", type: "smoke", position: "-500, -800, -160", effecttime: "6.0" } } : {},
  });
  if (scene === "bomb") d.bomb = { state: "planted", countdown: "31.4", position: "-300, -2050, -160" };
  return d;
}
// The buttons that choose the sample's moment; `onScene` draws it again.
export function sceneBar(onScene) {
  if (!PREVIEW || $("scenes")) return;
  const bar = el("div", "");
  bar.id = "scenes";
  for (const [k, label] of SCENES) {
    const b = el("button", k === scene ? "on" : "", label);
    b.dataset.scene = k;
    b.addEventListener("click", () => {
      scene = k;
      for (const x of bar.children) x.classList.toggle("on", x.dataset.scene === k);
      onScene();
    });
    bar.appendChild(b);
  }
  document.body.appendChild(bar);
}
