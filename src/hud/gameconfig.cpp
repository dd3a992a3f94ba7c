#include "hud/gameconfig.h"

#include <set>

#include "common/files.h"
#include "hud/vdf.h"

namespace brivo::hud {
namespace fs = std::filesystem;

std::string gsiConfigText(const std::string& token, const std::string& address) {
  std::string s;
  s += "\"Brivo HUD\"\n{\n";
  s += "\t\"uri\" \"http://" + address + "\"\n";
  s += "\t\"timeout\" \"5.0\"\n";
  s += "\t\"buffer\" \"0.05\"\n";
  s += "\t\"throttle\" \"0.05\"\n";
  s += "\t\"heartbeat\" \"10.0\"\n";
  s += "\t\"auth\"\n\t{\n";
  s += "\t\t\"token\" \"" + token + "\"\n";
  s += "\t}\n";
  s += "\t\"data\"\n\t{\n";
  for (const char* k :
       {"provider", "map", "round", "phase_countdowns", "bomb", "player_id", "player_state",
        "allplayers_id", "allplayers_state", "allplayers_match_stats", "allplayers_weapons",
        "allplayers_position", "allgrenades"})
    s += std::string("\t\t\"") + k + "\" \"1\"\n";
  s += "\t}\n}\n";
  return s;
}

std::string hudOnText() {
  return R"(// hudon.cfg : généré par Brivo.
// Mode broadcast : masque le HUD du jeu pour ne laisser que l'overlay Brivo
// (le fil des éliminations reste affiché).
// Dans la console du jeu : exec hudon   (retour au HUD normal : exec hudoff)
// Ce fichier n'est jamais remplacé par Brivo : tes modifications sont conservées.

// Fil des éliminations seul
cl_draw_only_deathnotices 1
cl_drawhud_force_deathnotices -1

// HUD et radar du jeu
cl_draw_hud 0
cl_radar_always_centered 0
cl_hud_radar_scale 0.001

// Viseur
crosshair 1
cl_show_observer_crosshair 0
cl_crosshairstyle 4
cl_crosshaircolor 5
cl_crosshaircolor_r 255
cl_crosshaircolor_g 255
cl_crosshaircolor_b 255
cl_crosshairalpha 255
cl_crosshairusealpha 1
cl_crosshairsize 3
cl_crosshairthickness 1
cl_crosshairgap -1
cl_crosshairdot 0
cl_crosshair_drawoutline 1
cl_crosshair_outlinethickness 1
cl_crosshair_t 0

// Informations à l'écran
cl_showfps 0
cl_showpos 0
cl_showhelp 0
hud_saytext_time 0
cl_spec_show_bindings false

// Télémétrie
cl_hud_telemetry_frametime_show 0
cl_hud_telemetry_ping_show 0
cl_hud_telemetry_serverrecvmargin_graph_show 0

// Compteur de joueurs, fond et taille du HUD
cl_hud_playercount_showcount 0
cl_hud_background_alpha 0
hud_scaling 0.001

// Panneau de démo : demoui ferme un panneau ouvert et rouvre un panneau fermé
// (Shift+F2 le referme).
demoui

echo ""
echo "=== MODE BROADCAST : HUD du jeu masque, overlay Brivo actif ==="
echo "=== Retour au HUD normal : exec hudoff ==="
echo ""
)";
}

std::string hudOffText() {
  return R"(// hudoff.cfg : généré par Brivo.
// Remet le HUD normal du jeu après le mode broadcast (exec hudon).
// Dans la console du jeu : exec hudoff
// Ce fichier n'est jamais remplacé par Brivo : tes modifications sont conservées.

// Fil des éliminations normal
cl_draw_only_deathnotices 0
cl_drawhud_force_deathnotices 0

// Télémétrie
cl_hud_telemetry_frametime_show 1
cl_hud_telemetry_ping_show 1

// HUD et radar du jeu
cl_draw_hud 1
cl_radar_always_centered 1
cl_hud_radar_scale 1

// Viseur
crosshair 1
cl_show_observer_crosshair 2
// Colle ici le code de partage de ton propre viseur, par exemple :
// apply_crosshair_code CSGO-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX

// Informations à l'écran
cl_showhelp 1
hud_saytext_time 12

// Compteur de joueurs, fond et taille du HUD
cl_hud_playercount_showcount 1
cl_hud_background_alpha 1
hud_scaling 1

echo ""
echo "=== HUD du jeu restaure ==="
echo ""
)";
}

fs::path cs2CfgDirIn(const fs::path& library) {
  return library / "steamapps" / "common" / "Counter-Strike Global Offensive" / "game" / "csgo" /
         "cfg";
}

namespace {

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> findCs2CfgDir(const std::vector<fs::path>& steamRoots,
                                      const std::vector<fs::path>& fallbacks) {
  std::vector<fs::path> withApp, others;
  std::set<fs::path> seen;
  auto add = [&](std::vector<fs::path>& list, const fs::path& lib) {
    fs::path norm = lib.lexically_normal();
    if (seen.insert(norm).second) list.push_back(norm);
  };
  for (const auto& root : steamRoots) {
    if (!isDir(root)) continue;
    auto text = readFile(root / "steamapps" / "libraryfolders.vdf");
    if (text) {
      if (auto libs = parseLibraryFolders(*text, "730"); libs)
        for (const auto& l : *libs) add(l.hasApp ? withApp : others, fs::path(l.path));
    }
    add(others, root);
  }
  for (const auto& lib : withApp)
    if (auto d = cs2CfgDirIn(lib); isDir(d)) return d;
  for (const auto& d : fallbacks)
    if (isDir(d)) return d;
  for (const auto& lib : others)
    if (auto d = cs2CfgDirIn(lib); isDir(d)) return d;
  return std::nullopt;
}

void hudInstallGSIConfig(const GameConfigPlaces& places, const std::string& token,
                         const std::string& address, Logger& log) {
  std::string text = gsiConfigText(token, address);
  // Both copies carry the token: only their owner (the game runs as the same
  // user) may read them.
  (void)writeFileAtomic(places.dataDir / kGsiCopyName, text, 0600);
  auto dir = findCs2CfgDir(places.steamRoots, places.fallbacks);
  if (!dir) {
    // The folder named is the real one on every system.
    log.warn("HUD : dossier cfg de CS2 introuvable — copie hud-gsi.cfg à la main (voir {}).",
             places.dataDir.string());
    return;
  }
  fs::path target = *dir / kGsiFileName;
  if (writeFileAtomic(target, text, 0600))
    log.info("HUD : config GSI installée dans CS2 ({}).", target.string());
  hudInstallViewConfigs(*dir, log);
}

void hudInstallViewConfigs(const fs::path& cfgDir, Logger& log) {
  const std::pair<const char*, std::string> files[] = {{"hudon.cfg", hudOnText()},
                                                       {"hudoff.cfg", hudOffText()}};
  for (const auto& [name, text] : files) {
    fs::path p = cfgDir / name;
    std::error_code ec;
    if (fs::exists(p, ec) || ec) continue;
    if (writeFileAtomic(p, text, 0644)) log.info("HUD : {} installé dans CS2.", name);
  }
}

}  // namespace brivo::hud
