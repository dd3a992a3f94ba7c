#include "hud/options.h"

#include <cmath>
#include <initializer_list>
#include <vector>

#include "common/json_number.h"
#include "common/strings.h"
#include "hud/console_key.h"

namespace brivo::hud {
namespace {

enum class Kind { Bool, Word, Int, Double, Text, Colour };

struct Opt {
  const char* key;
  Kind kind;
  json def;
  json fallback;
  double lo = 0, hi = 0;                     // Int, Double
  std::vector<std::string_view> words = {};  // Word
  size_t cut = 0;                            // Text
  bool trim = false;                         // Text
};

Opt B(const char* k, bool d, bool f) { return {k, Kind::Bool, d, f}; }
Opt W(const char* k, const char* d, const char* f, std::initializer_list<std::string_view> w) {
  return {k, Kind::Word, d, f, 0, 0, std::vector<std::string_view>(w)};
}
Opt I(const char* k, int d, double lo, double hi, int f) { return {k, Kind::Int, d, f, lo, hi}; }
Opt T(const char* k, const char* d, size_t cut, bool trim) {
  return {k, Kind::Text, d, "", 0, 0, {}, cut, trim};
}
Opt C(const char* k, const char* d, const char* f) { return {k, Kind::Colour, d, f}; }

// The option table; `eco`, `ecoHide`, `bombMode`, `vetoScreenTitle`,
// `consoleKey` and `colors` have rules of their own below.
const std::vector<Opt>& table() {
  static const std::vector<Opt> t = {
      B("photos", true, false),
      W("portraitSource", "photo", "photo", {"photo", "skin", "logo"}),
      B("radar", true, false),
      B("util", true, false),
      B("veto", true, false),
      B("breakScreen", false, false),
      T("mvp", "", 60, false),
      T("title", "", 80, false),
      W("layout", "horizontal", "vertical", {"vertical", "horizontal"}),
      W("flatStyle", "v2", "v1", {"v1", "v2"}),
      W("radarPos", "topleft", "topleft", {"topleft", "bottomleft"}),
      I("radarSize", 330, 150, 560, 300),
      B("radarBg", false, true),
      C("radarBgColor", "#0c0e12", "#0c0e12"),
      I("radarBgOpacity", 55, 0, 100, 55),
      I("radarDot", 30, 8, 60, 13),
      W("radarMarker", "p1", "p1", {"p1", "p2", "p3", "p4", "p5", "p6"}),
      B("radarZoom", true, true),
      I("radarZoomThreshold", 6, 1, 6, 3),
      I("cardsSize", 100, 70, 160, 100),
      B("killfeed", true, true),
      I("killfeedSize", 155, 70, 160, 100),
      I("killfeedTop", 32, 0, 500, 24),
      C("killfeedBgColor", "#0c0e12", "#0c0e12"),
      I("killfeedBgOpacity", 80, 0, 100, 82),
      I("scoreTop", 0, 0, 400, 0),
      I("utilX", 0, -800, 800, 0),
      I("utilY", -48, -800, 800, 0),
      I("utilHide", 5, 0, 60, 0),
      I("ecoX", 0, -800, 800, 0),
      I("ecoY", -42, -800, 800, 0),
      B("roundHistory", false, false),
      I("roundHistoryTop", 160, 0, 900, 210),
      I("roundHistoryHide", 27, 0, 60, 0),
      I("bombTop", 92, 0, 600, 90),
      B("bombTimer", true, true),
      I("aliveTop", 112, 0, 900, 150),
      I("aliveX", 0, -900, 900, 0),
      B("aliveInfo", true, false),
      B("deathSkull", false, true),
      I("deathSkullTime", 4, 1, 15, 4),
      W("vetoPos", "topleft", "top", {"top", "bottom", "topleft", "topright", "radar"}),
      W("vetoStyle", "cards", "chips", {"chips", "cards"}),
      I("vetoTop", 60, 0, 900, 60),
      W("vetoAnchor", "radar-above", "radar-below",
        {"radar-below", "radar-above", "topleft", "topright", "score-below", "score-above", "below",
         "above"}),
      B("vetoScreen", false, false),
      T("vetoScreenSub", "Groupe Stage PGL", 40, true),
      C("vetoScreenAccent", "#2b49bf", "#c0392b"),
      C("vetoScreenBg", "#16181f", "#16181f"),
      B("victoryScreen", false, true),
      I("victoryDelay", 5, 0, 20, 5),
      B("roundScore", true, true),
      W("roundScorePos", "top", "top", {"top", "bottom", "left", "right"}),
      I("roundScoreTime", 14, 1, 15, 5),
      I("roundScoreScale", 160, 50, 200, 100),
      B("adrScreen", false, false),
      B("entryScreen", false, false),
      W("killBadge", "tally", "tally", {"tally", "dark", "team", "off"}),
      W("headerStyle", "classic", "classic", {"classic", "compact"}),
      W("topbarStyle", "v3", "v1", {"v1", "v2", "v3"}),
      I("topbarSize", 100, 60, 150, 100),
      B("logoSquare", true, false),
      W("cardStyle", "blast", "iem", {"iem", "esl", "blast", "pgl"}),
      W("specLayout", "stacked", "inline", {"inline", "stacked"}),
      I("specWidth", 380, 380, 900, 460),
      T("teamCtName", "", 40, true),
      T("teamTName", "", 40, true),
      B("swapTeams", false, false),
      B("autoSwapHalf", true, true),
      B("hideNames", false, false),
      B("clutch", false, false),
      W("mapSide", "ct", "auto", {"auto", "ct", "t"}),
      I("replayVolume", 100, 0, 100, 100),
      B("autoObs", false, false),
      B("autoObsSwitch", false, false),
      B("autoObsFreeze", false, false),
  };
  return t;
}

bool isColour(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 7 || s[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Truncated toward zero, then clamped (`v` is a number).
long long clampInt(const json& v, double lo, double hi) {
  return jsonIntegerClamped<long long>(v, static_cast<long long>(lo), static_cast<long long>(hi))
      .value_or(static_cast<long long>(lo));
}

const json* member(const json& in, const char* key) {
  if (!in.is_object()) return nullptr;
  auto it = in.find(key);
  return it == in.end() ? nullptr : &*it;
}

json sanitizeOne(const Opt& o, const json* v) {
  switch (o.kind) {
    case Kind::Bool:
      return (v && v->is_boolean()) ? *v : o.fallback;
    case Kind::Word:
      if (v && v->is_string())
        for (auto w : o.words)
          if (v->get_ref<const std::string&>() == w) return *v;
      return o.fallback;
    case Kind::Int:
      return (v && v->is_number()) ? json(clampInt(*v, o.lo, o.hi)) : o.fallback;
    case Kind::Double:
      return o.fallback;
    case Kind::Text: {
      if (!v || !v->is_string()) return o.fallback;
      std::string_view s = v->get_ref<const std::string&>();
      if (o.trim) s = trimSpace(s);
      return cutUtf8(s, o.cut);
    }
    case Kind::Colour:
      return isColour(v ? *v : json()) ? *v : o.fallback;
  }
  return o.fallback;
}

}  // namespace

std::string cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Step back over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

long long jsonInt(const json& v) {
  // Kept within the integers a page's script holds exactly.
  constexpr long long kLimit = 9000000000000000LL;
  return jsonIntegerClamped<long long>(v, -kLimit, kLimit).value_or(0);
}

json hudDefaultOptions() {
  json o = json::object();
  for (const auto& e : table()) o[e.key] = e.def;
  o["eco"] = true;
  o["ecoHide"] = 5;
  o["bombMode"] = "score";
  o["vetoScale"] = 1.0;
  o["vetoScreenTitle"] = "MAP VETO";
  o["consoleKey"] = "kp7";
  // Bright enough for the score figures to read against the top bar (3.9:1 and 4.1:1).
  o["colors"] = {{"ct", "#3d5cff"}, {"t", "#d92b2b"}, {"smoke", "#cdcdd2"}};
  return o;
}

json hudSanitizeOptions(const json& in) {
  json o = json::object();
  for (const auto& e : table()) o[e.key] = sanitizeOne(e, member(in, e.key));

  // eco falls back to the submitted util boolean.
  if (auto v = member(in, "eco"); v && v->is_boolean())
    o["eco"] = *v;
  else if (auto u = member(in, "util"); u && u->is_boolean())
    o["eco"] = *u;
  else
    o["eco"] = false;

  // ecoHide falls back to the submitted utilHide.
  if (auto v = member(in, "ecoHide"); v && v->is_number())
    o["ecoHide"] = clampInt(*v, 0, 60);
  else if (auto u = member(in, "utilHide"); u && u->is_number())
    o["ecoHide"] = clampInt(*u, 0, 60);
  else
    o["ecoHide"] = 0;

  // bombMode: one of three words, else derived from the older flags.
  auto bm = member(in, "bombMode");
  if (bm && bm->is_string() && (*bm == "alert" || *bm == "score" || *bm == "off")) {
    o["bombMode"] = *bm;
  } else if (auto bis = member(in, "bombInScore"); bis && bis->is_boolean() && bis->get<bool>()) {
    o["bombMode"] = "score";
  } else if (o["bombTimer"].get<bool>()) {
    o["bombMode"] = "alert";
  } else {
    o["bombMode"] = "off";
  }

  if (auto v = member(in, "vetoScale"); v && v->is_number()) {
    double d = v->get<double>();
    o["vetoScale"] = d < 0.5 ? 0.5 : (d > 1.8 ? 1.8 : d);
  } else {
    o["vetoScale"] = 1.0;
  }

  std::string title;
  if (auto v = member(in, "vetoScreenTitle"); v && v->is_string())
    title = cutUtf8(trimSpace(v->get_ref<const std::string&>()), 40);
  o["vetoScreenTitle"] = title.empty() ? std::string("MAP VETO") : title;

  auto ck = member(in, "consoleKey");
  o["consoleKey"] = validConsoleKey(ck && ck->is_string() ? ck->get_ref<const std::string&>() : "");

  static const json kColourFallback = {{"ct", "#14b3a5"}, {"t", "#d6336c"}, {"smoke", "#cdcdd2"}};
  json colors = json::object();
  const json* c = member(in, "colors");
  for (auto& [k, f] : kColourFallback.items()) {
    const json* v = (c && c->is_object()) ? member(*c, k.c_str()) : nullptr;
    colors[k] = (v && isColour(*v)) ? *v : f;
  }
  o["colors"] = std::move(colors);
  return o;
}

json hudSanitizeVeto(const json& in) {
  json out = json::array();
  if (!in.is_array()) return out;
  size_t n = 0;
  for (const auto& e : in) {
    if (n++ >= 9) break;
    auto str = [&](const char* k) -> std::string {
      const json* v = member(e, k);
      return (v && v->is_string()) ? cutUtf8(v->get_ref<const std::string&>(), 60) : std::string();
    };
    std::string action = str("action");
    if (action != "ban" && action != "pick" && action != "decider") action = "pick";
    std::string map = str("map");
    if (map.empty()) continue;
    out.push_back({{"action", action},
                   {"map", map},
                   {"pickedBy", str("pickedBy")},
                   {"score", str("score")},
                   {"winner", str("winner")}});
  }
  return out;
}

json hudSanitizeSeries(const json& in) {
  const json* bo = member(in, "bestOf");
  if (!bo || !bo->is_number() || !(bo->get<double>() > 1)) return nullptr;
  const json* wins = member(in, "wins");
  return json{{"bestOf", *bo}, {"wins", wins ? *wins : json(nullptr)}};
}

}  // namespace brivo::hud
