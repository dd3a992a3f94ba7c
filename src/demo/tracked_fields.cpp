// The values followed in the game-rules entity and the player controllers:
// their field paths in each class, and their changes as they are decoded.
#include <utility>

#include "demo/entities.h"

namespace brivo::demo {

namespace {

// Followed values.
enum What : uint8_t {
  kWarmup = 1,
  kRoundsPlayed,
  kRoundEndCount,
  kWinReason,
  kWinner,
  kTeam,
  kSteamId
};

}  // namespace

void EntityDecoder::track(Class& c, const Serializer& s) {
  auto find = [this](const Serializer& in, std::string_view name) {
    return tables_.find(in, name);
  };
  c.tracked.clear();
  if (c.role == 2) {
    for (auto [name, what] :
         {std::pair<std::string_view, What>{"m_iTeamNum", kTeam}, {"m_steamID", kSteamId}})
      if (int32_t i = find(s, name); i >= 0) c.tracked.push_back({1, {uint32_t(i), 0}, what});
    return;
  }
  int32_t rules = find(s, "m_pGameRules");
  if (rules < 0) return;
  const SendTables::Field& f = tables_.field(s, uint32_t(rules));
  if (f.shape != SendTables::Field::Shape::Pointer || f.child < 0) return;
  const Serializer& inner = tables_.serializers[size_t(f.child)];
  // The round's end is told by a block of values the counter closes; older
  // builds only have the win status and reason.
  bool endBlock =
      find(inner, "m_iRoundEndWinnerTeam") >= 0 && find(inner, "m_eRoundEndReason") >= 0;
  for (auto [name, what] : {std::pair<std::string_view, What>{"m_bWarmupPeriod", kWarmup},
                            {"m_totalRoundsPlayed", kRoundsPlayed},
                            {"m_nRoundEndCount", kRoundEndCount},
                            {endBlock ? "m_eRoundEndReason" : "m_eRoundWinReason", kWinReason},
                            {endBlock ? "m_iRoundEndWinnerTeam" : "m_iRoundWinStatus", kWinner}})
    if (int32_t i = find(inner, name); i >= 0)
      c.tracked.push_back({2, {uint32_t(rules), uint32_t(i)}, what});
}

void EntityDecoder::follow(const Class& c, const FieldPath& p, uint64_t v, int entity,
                           bool& changed) {
  for (const Tracked& t : c.tracked) {
    if (t.len != p.last + 1 || t.path[0] != p.v[0] || (t.len == 2 && t.path[1] != p.v[1])) continue;
    auto set = [&changed](auto& field, auto value) {
      if (field != value) {
        field = value;
        changed = true;
      }
    };
    PlayerControllerState* pc = c.role == 2 && size_t(entity) < controllers_.size()
                                    ? &controllers_[size_t(entity)]
                                    : nullptr;
    switch (t.what) {
      case kWarmup:
        set(rules_.warmup, v != 0);
        break;
      case kRoundsPlayed:
        set(rules_.roundsPlayed, int(int64_t(v)));
        break;
      case kRoundEndCount:
        set(rules_.roundEndCount, int(int64_t(v)));
        set(rules_.hasRoundEndCount, true);
        break;
      case kWinReason:
        set(rules_.winReason, int(int64_t(v)));
        break;
      case kWinner:
        set(rules_.winner, int(int64_t(v)));
        break;
      case kTeam:
        if (pc) set(pc->team, int(int64_t(v)));
        break;
      case kSteamId:
        if (pc) set(pc->steamId, v);
        break;
      default:
        break;
    }
  }
}

}  // namespace brivo::demo
