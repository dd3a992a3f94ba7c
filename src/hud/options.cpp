/*
 * Holds the table of HUD options and turns any submitted or restored JSON into a complete, checked
 * set. Each table row fills two records, the values of a fresh installation and the fallbacks, and
 * queues the rule for its field; built() assembles them once, on first use. sanitized() starts
 * from the fallbacks, decodes the input over them, applies the rules and last settles bombMode,
 * and the public functions write the record back as JSON. Veto lists and series records are
 * outside the table and are checked member by member at the end.
 */
#include "hud/options.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "common/json_number.h"
#include "common/settings.h"
#include "common/strings.h"
#include "hud/console_key.h"

namespace brivo::hud {

// Declared ahead because the table's colours row needs it before its definition. The pointer only
// selects the overload by type: the table passes null, and it is not read.
const settings::Fields<HudColors>& settingsFields(const HudColors*);

namespace {

using settings::Decode;
using Fields = settings::Fields<HudOptions>;
using O = HudOptions;

// Exactly seven bytes, so the short form "#fff" and colour names are turned down. The cast matters
// because isxdigit is undefined for negative char values.
bool isColour(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A colour "#rrggbb" kept as sent (letter case too), else the fallback.
settings::Fix<std::string> colour() {
  return [](std::string& v, const std::string& fallback) {
    if (!isColour(v)) v = fallback;
  };
}

// The option table. Each row gives the key, the value of a fresh
// installation, what a submitted or restored value must be to be kept and
// the fallback used otherwise (a member missing or of another JSON type
// takes the fallback too). The field list is read over the fallbacks.
struct Table {
  // The two records differ on purpose: a fresh installation gets a radarSize of 330, while a set
  // sent without that member gets 300.
  HudOptions defaults, fallbacks;
  // Adding a field is put off until the whole table is read, because the field list is constructed
  // from the finished fallbacks.
  std::vector<std::function<void(Fields&)>> rows;

  // Without a fix, a value of the right type is kept whatever it is. The key is captured as a
  // pointer, so it must outlive the table, as the string literals do.
  template <typename T>
  Table& row(const char* key, T O::*m, T def, T fallback, settings::Fix<T> fix = {}) {
    defaults.*m = std::move(def);
    fallbacks.*m = std::move(fallback);
    rows.push_back([=](Fields& f) { f.add(key, m, fix); });
    return *this;
  }
  Table& flag(const char* key, bool O::*m, bool def, bool fallback) {
    return row(key, m, def, fallback);
  }
  // Truncated toward zero, then held within [lo, hi].
  Table& number(const char* key, int O::*m, int def, int lo, int hi, int fallback) {
    defaults.*m = def;
    fallbacks.*m = fallback;
    // With radarSize, 900 becomes 560 and 20 becomes 150, while a string takes the fallback of 300
    // rather than a bound.
    rows.push_back([=](Fields& f) { f.addWithin(key, m, lo, hi); });
    return *this;
  }
  // Held within [lo, hi], not truncated.
  Table& scale(const char* key, double O::*m, double def, double lo, double hi, double fallback) {
    defaults.*m = def;
    fallbacks.*m = fallback;
    // A vetoScale of 2.5 becomes 1.8, and 1.25 stays as it is.
    rows.push_back([=](Fields& f) { f.addWithin(key, m, lo, hi); });
    return *this;
  }
  // The match is exact, case included, so "Photo" is not "photo" and takes the fallback. The list
  // is captured by value because the rule runs long after this call has returned.
  Table& word(const char* key, std::string O::*m, const char* def, const char* fallback,
              std::vector<std::string_view> words) {
    return row<std::string>(key, m, def, fallback, [words](std::string& v, const std::string& fb) {
      if (std::find(words.begin(), words.end(), v) == words.end()) v = fb;
    });
  }
  // The first `cut` bytes, white space trimmed first when `trim`.
  Table& text(const char* key, std::string O::*m, const char* def, size_t cut, bool trim) {
    // The fallback is empty even when the default is not: a fresh installation shows a
    // vetoScreenSub, a set without one shows none. The result of cutUtf8 is complete before v is
    // overwritten, so reading v through a view is sound.
    return row<std::string>(key, m, def, "", [cut, trim](std::string& v, const std::string&) {
      v = cutUtf8(trim ? trimSpace(v) : std::string_view(v), cut);
    });
  }
  Table& colourRow(const char* key, std::string O::*m, const char* def, const char* fallback) {
    return row<std::string>(key, m, def, fallback, colour());
  }
};

// The field list carries the fallbacks inside it; the defaults are kept apart because only
// hudDefaultOptions gives them out.
struct Built {
  HudOptions defaults;
  Fields fields;
};

const Built& built() {
  // A local static is initialised once even when several threads arrive together, and the
  // reference returned stays valid afterwards.
  static const Built b = [] {
    Table t;
    // The order of these rows is the order in which hudOptionsInTableOrder lists the options. In
    // number rows the figures are default, low, high, fallback.
    t.flag("photos", &O::photos, true, false)
        .word("portraitSource", &O::portraitSource, "photo", "photo", {"photo", "skin", "logo"})
        .flag("radar", &O::radar, true, false)
        .flag("util", &O::util, true, false)
        // Falls back to the submitted `util` (hudSanitizeOptions).
        .flag("eco", &O::eco, true, false)
        .flag("veto", &O::veto, true, false)
        .flag("breakScreen", &O::breakScreen, false, false)
        .text("mvp", &O::mvp, "", 60, false)
        .text("title", &O::title, "", 80, false)
        .word("layout", &O::layout, "horizontal", "vertical", {"vertical", "horizontal"})
        .word("flatStyle", &O::flatStyle, "v2", "v1", {"v1", "v2"})
        .word("radarPos", &O::radarPos, "topleft", "topleft", {"topleft", "bottomleft"})
        .number("radarSize", &O::radarSize, 330, 150, 560, 300)
        .flag("radarBg", &O::radarBg, false, true)
        .colourRow("radarBgColor", &O::radarBgColor, "#0c0e12", "#0c0e12")
        .number("radarBgOpacity", &O::radarBgOpacity, 55, 0, 100, 55)
        .number("radarDot", &O::radarDot, 30, 8, 60, 13)
        .word("radarMarker", &O::radarMarker, "p1", "p1", {"p1", "p2", "p3", "p4", "p5", "p6"})
        .flag("radarZoom", &O::radarZoom, true, true)
        .number("radarZoomThreshold", &O::radarZoomThreshold, 6, 1, 6, 3)
        .number("cardsSize", &O::cardsSize, 100, 70, 160, 100)
        // The admin page's kill-feed switch; older saved sets keep theirs on.
        .flag("killfeed", &O::killfeed, true, true)
        .number("killfeedSize", &O::killfeedSize, 155, 70, 160, 100)
        .number("killfeedTop", &O::killfeedTop, 32, 0, 500, 24)
        .colourRow("killfeedBgColor", &O::killfeedBgColor, "#0c0e12", "#0c0e12")
        .number("killfeedBgOpacity", &O::killfeedBgOpacity, 80, 0, 100, 82)
        .number("scoreTop", &O::scoreTop, 0, 0, 400, 0)
        .number("utilX", &O::utilX, 0, -800, 800, 0)
        .number("utilY", &O::utilY, -48, -800, 800, 0)
        .number("utilHide", &O::utilHide, 5, 0, 60, 0)
        .number("ecoX", &O::ecoX, 0, -800, 800, 0)
        .number("ecoY", &O::ecoY, -42, -800, 800, 0)
        // Falls back to the submitted `utilHide` (hudSanitizeOptions).
        .number("ecoHide", &O::ecoHide, 5, 0, 60, 0)
        .flag("roundHistory", &O::roundHistory, false, false)
        .number("roundHistoryTop", &O::roundHistoryTop, 160, 0, 900, 210)
        .number("roundHistoryHide", &O::roundHistoryHide, 27, 0, 60, 0)
        .number("bombTop", &O::bombTop, 92, 0, 600, 90)
        // Derived when it is none of "alert", "score", "off" (hudSanitizeOptions).
        .row<std::string>("bombMode", &O::bombMode, "score", "")
        .flag("bombTimer", &O::bombTimer, true, true)
        .number("aliveTop", &O::aliveTop, 112, 0, 900, 150)
        .number("aliveX", &O::aliveX, 0, -900, 900, 0)
        .flag("aliveInfo", &O::aliveInfo, true, false)
        .flag("deathSkull", &O::deathSkull, false, true)
        .number("deathSkullTime", &O::deathSkullTime, 4, 1, 15, 4)
        .word("vetoPos", &O::vetoPos, "topleft", "top",
              {"top", "bottom", "topleft", "topright", "radar"})
        .word("vetoStyle", &O::vetoStyle, "cards", "chips", {"chips", "cards"})
        .scale("vetoScale", &O::vetoScale, 1.0, 0.5, 1.8, 1.0)
        .number("vetoTop", &O::vetoTop, 60, 0, 900, 60)
        .word("vetoAnchor", &O::vetoAnchor, "radar-above", "radar-below",
              {"radar-below", "radar-above", "topleft", "topright", "score-below", "score-above",
               "below", "above"})
        .flag("vetoScreen", &O::vetoScreen, false, false)
        .row<std::string>("vetoScreenTitle", &O::vetoScreenTitle, "MAP VETO", "MAP VETO",
                          [](std::string& v, const std::string& fallback) {
                            // Emptiness is tested after the trim, so a title of blanks becomes
                            // "MAP VETO". The other text rows accept an empty value.
                            v = cutUtf8(trimSpace(v), 40);
                            if (v.empty()) v = fallback;
                          })
        .text("vetoScreenSub", &O::vetoScreenSub, "Groupe Stage PGL", 40, true)
        .colourRow("vetoScreenAccent", &O::vetoScreenAccent, "#2b49bf", "#c0392b")
        .colourRow("vetoScreenBg", &O::vetoScreenBg, "#16181f", "#16181f")
        .flag("victoryScreen", &O::victoryScreen, false, true)
        .number("victoryDelay", &O::victoryDelay, 5, 0, 20, 5)
        .flag("roundScore", &O::roundScore, true, true)
        .word("roundScorePos", &O::roundScorePos, "top", "top", {"top", "bottom", "left", "right"})
        .number("roundScoreTime", &O::roundScoreTime, 14, 1, 15, 5)
        .number("roundScoreScale", &O::roundScoreScale, 160, 50, 200, 100)
        .flag("adrScreen", &O::adrScreen, false, false)
        .flag("entryScreen", &O::entryScreen, false, false)
        .word("killBadge", &O::killBadge, "tally", "tally", {"tally", "dark", "team", "off"})
        .word("headerStyle", &O::headerStyle, "classic", "classic", {"classic", "compact"})
        .word("topbarStyle", &O::topbarStyle, "v3", "v1", {"v1", "v2", "v3"})
        .number("topbarSize", &O::topbarSize, 100, 60, 150, 100)
        .flag("logoSquare", &O::logoSquare, true, false)
        .word("cardStyle", &O::cardStyle, "blast", "iem", {"iem", "esl", "blast", "pgl"})
        .word("specLayout", &O::specLayout, "stacked", "inline", {"inline", "stacked"})
        .number("specWidth", &O::specWidth, 380, 380, 900, 460)
        .text("teamCtName", &O::teamCtName, "", 40, true)
        .text("teamTName", &O::teamTName, "", 40, true)
        .flag("swapTeams", &O::swapTeams, false, false)
        .flag("autoSwapHalf", &O::autoSwapHalf, true, true)
        .flag("hideNames", &O::hideNames, false, false)
        .flag("clutch", &O::clutch, false, false)
        .word("mapSide", &O::mapSide, "ct", "auto", {"auto", "ct", "t"})
        .number("replayVolume", &O::replayVolume, 100, 0, 100, 100)
        .flag("autoObs", &O::autoObs, false, false)
        .flag("autoObsSwitch", &O::autoObsSwitch, false, false)
        .flag("autoObsFreeze", &O::autoObsFreeze, false, false)
        .row<std::string>("consoleKey", &O::consoleKey, "kp7", "",
                          [](std::string& v, const std::string&) { v = validConsoleKey(v); })
        // Bright enough for the score figures to read against the top bar
        // (3.9:1 and 4.1:1); each member falls back on its own.
        .row("colors", &O::colors, HudColors{"#3d5cff", "#d92b2b", "#cdcdd2"},
             settingsFields(static_cast<const HudColors*>(nullptr)).defaults());
    // Constructed only now, when every row has stored its fallback; the loop then adds the fields
    // in row order.
    Fields f(t.fallbacks);
    for (const auto& add : t.rows) add(f);
    return Built{t.defaults, std::move(f)};
  }();
  return b;
}

// The pointer leads into the given document, so it is good only while that document lives
// unchanged.
const json* member(const json& in, const char* key) {
  if (!in.is_object()) return nullptr;
  auto it = in.find(key);
  return it == in.end() ? nullptr : &*it;
}

// The record of a submitted or restored set, by the table's rules.
HudOptions sanitized(const json& in) {
  const Fields& fields = built().fields;
  // Starting from the fallbacks means that input which is not an object still yields a complete
  // record.
  HudOptions o = fields.defaults();
  if (in.is_object()) {
    // eco and ecoHide fall back to the submitted util and utilHide.
    json older = json::object();
    // The older values are decoded first so the set's own members win. {"util": true} alone turns
    // eco on although its fallback is false; {"util": true, "eco": false} leaves it off.
    if (const json* u = member(in, "util")) older["eco"] = *u;
    if (const json* u = member(in, "utilHide")) older["ecoHide"] = *u;
    (void)fields.decode(older, o, Decode::Lenient);
    (void)fields.decode(in, o, Decode::Lenient);
  }
  // Runs after both decodes, so the rules judge the final values, including those taken over from
  // utilHide.
  fields.correct(o);
  // bombMode: one of three words, else derived from the older flag and the
  // bomb timer.
  if (o.bombMode != "alert" && o.bombMode != "score" && o.bombMode != "off") {
    // The row's fallback is "", so a set without bombMode comes here too. {"bombInScore": true}
    // gives "score", {"bombTimer": false} gives "off", and an empty set gives "alert" because
    // bombTimer falls back to true.
    const json* bis = member(in, "bombInScore");
    o.bombMode = (bis && bis->is_boolean() && bis->get<bool>()) ? "score"
                 : o.bombTimer                                  ? "alert"
                                                                : "off";
  }
  return o;
}

}  // namespace

// The colours are checked one by one: with ct "red" and t "#112233", t is kept and ct becomes
// "#14b3a5". These values are the fallbacks; a fresh installation has the brighter ones of the
// table.
const settings::Fields<HudColors>& settingsFields(const HudColors*) {
  static const auto f = settings::Fields<HudColors>(HudColors{"#14b3a5", "#d6336c", "#cdcdd2"})
                            .add("ct", &HudColors::ct, colour())
                            .add("t", &HudColors::t, colour())
                            .add("smoke", &HudColors::smoke, colour());
  return f;
}

// The limit counts bytes, not characters, so the result can be shorter than max. "aé" is three
// bytes; cut at 2, the byte at index 2 continues the "é", so n steps back to 1 and "a" is left.
std::string cutUtf8(std::string_view s, size_t max) {
  // Past this return s is longer than max, which keeps s[n] below within the text.
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Step back over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

long long jsonInt(const json& v) {
  // Kept within the integers a page's script holds exactly.
  constexpr long long kLimit = 9000000000000000LL;
  // The limit lies just under 2^53, which is 9007199254740992. A value that yields no integer
  // counts as 0.
  return jsonIntegerClamped<long long>(v, -kLimit, kLimit).value_or(0);
}

// Not the same as sanitizing an empty object, which gives the fallbacks: radarSize is 330 here and
// 300 there.
json hudDefaultOptions() { return json(built().fields.toJson(built().defaults)); }

// The output is written from the record, so keys unknown to the table do not come through.
json hudSanitizeOptions(const json& in) { return json(built().fields.toJson(sanitized(in))); }

// The ordered type keeps the row order, whereas plain json sorts its members by key. The options
// are sanitized again on the way, so a partial set comes out complete.
nlohmann::ordered_json hudOptionsInTableOrder(const json& options) {
  return built().fields.toJson(sanitized(options));
}

json hudSanitizeVeto(const json& in) {
  json out = json::array();
  if (!in.is_array()) return out;
  size_t n = 0;
  for (const auto& e : in) {
    // Counts the entries read, not those kept: an entry without a map uses up one of the nine
    // places.
    if (n++ >= 9) break;
    // An entry that is not an object reads as "" for each key, so it is dropped below for want of
    // a map. Texts are cut at 60 bytes.
    auto str = [&](const char* k) -> std::string {
      const json* v = member(e, k);
      return (v && v->is_string()) ? cutUtf8(v->get_ref<const std::string&>(), 60) : std::string();
    };
    std::string action = str("action");
    // An unknown or missing action counts as a pick, so the step is kept.
    if (action != "ban" && action != "pick" && action != "decider") action = "pick";
    std::string map = str("map");
    if (map.empty()) continue;
    // Each step is rebuilt from these five members, so anything else sent with it is left behind.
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
  // The comparison is negated so that a NaN fails it too. A bestOf of 1 gives null, since one map
  // makes no series; 3 goes through.
  if (!bo || !bo->is_number() || !(bo->get<double>() > 1)) return nullptr;
  const json* wins = member(in, "wins");
  // Both values are passed on as sent, and wins is not checked; when absent it is written as null
  // so the member is present either way.
  return json{{"bestOf", *bo}, {"wins", wins ? *wins : json(nullptr)}};
}

}  // namespace brivo::hud
