/*
 * Turns the text of a game overview file into the radar calibration the pages read. parseOverview
 * takes the first block of the parsed text, requires its three figures and gathers the height
 * levels it can read. calibrationJson then converts that record to JSON and cannot fail, so the
 * checks on the figures belong in the parsing step.
 */
#include "hud/overview.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"
#include "hud/vdf.h"

namespace brivo::hud {
namespace {

// A finite number written whole ("-2308", "4.082077"), spaces around allowed.
std::optional<double> number(const VdfNode* n) {
  if (!n || n->block) return std::nullopt;
  std::string_view s = trimSpace(n->value);
  // std::from_chars refuses a leading plus sign, so one is dropped beforehand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12abc", and isfinite is needed because from_chars
  // accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

}  // namespace

Result<Overview> parseOverview(std::string_view text) {
  auto doc = parseVdf(text);
  if (!doc) return doc.error().wrap("aperçu de carte");
  const VdfNode* root = nullptr;
  for (const auto& n : *doc)
    if (n.block) {
      root = &n;
      break;
    }
  if (!root) return Error("aperçu de carte : bloc absent");
  Overview o;
  struct Want {
    const char* key;
    double* out;
  };
  for (auto [key, out] :
       {Want{"pos_x", &o.posX}, Want{"pos_y", &o.posY}, Want{"scale", &o.scale}}) {
    const VdfNode* n = root->find(key);
    if (!n) return errorf("aperçu de carte : {} manquant", key);
    auto v = number(n);
    if (!v) return errorf("aperçu de carte : {} invalide", key);
    *out = *v;
  }
  if (!(o.scale > 0)) return Error("aperçu de carte : scale invalide");
  if (const VdfNode* sections = root->find("verticalsections"); sections && sections->block)
    for (const auto& s : sections->children) {
      if (!s.block) continue;
      auto lo = number(s.find("AltitudeMin")), hi = number(s.find("AltitudeMax"));
      if (!lo || !hi) continue;
      o.levels.push_back({s.key, *lo, *hi});
    }
  return o;
}

nlohmann::json calibrationJson(const Overview& o) {
  using nlohmann::json;
  // With pos_x -2308, pos_y 2000 and scale 4, the offset is x 2308 and y 1024 * 4 - 2000 = 2096.
  json c = {{"resolution", o.scale}, {"offset", {{"x", -o.posX}, {"y", 1024 * o.scale - o.posY}}}};
  // A lone level separates nothing, so its heights are left out.
  if (o.levels.size() < 2) return c;
  json splits = json::array();
  for (const auto& l : o.levels) {
    json range = {{"min", l.zMin}, {"max", l.zMax}};
    // Only the first "default" level fills zRange; a repeated one goes to the splits.
    if (equalsFold(l.name, "default") && !c.contains("zRange"))
      c["zRange"] = range;
    else
      splits.push_back({{"name", l.name}, {"offset", {{"x", 0}, {"y", 0}}}, {"zRange", range}});
  }
  if (!splits.empty()) c["splits"] = std::move(splits);
  return c;
}

}  // namespace brivo::hud
