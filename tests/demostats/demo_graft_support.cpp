#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "demo/reader.h"
#include "demo_graft.h"
#include "support/testsupport.h"

namespace brivo::test {

std::vector<uint8_t> fixtureDemo(const std::string& name) {
  std::ifstream f(fixturesDir() / "cs2" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

namespace {

void varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void bytesField(std::vector<uint8_t>& out, int field, const std::vector<uint8_t>& b) {
  varint(out, uint64_t(field) << 3 | 2);
  varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

class BitWriter {
 public:
  void bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i, ++pos_) {
      if (pos_ / 8 == out_.size()) out_.push_back(0);
      if (v >> i & 1) out_[pos_ / 8] |= uint8_t(1u << (pos_ % 8));
    }
  }
  void ubitvar(uint32_t v) {
    if (v < 16) return bits(v, 6);
    if (v < 256) return bits((v & 15) | 16, 6), bits(v >> 4, 4);
    bits((v & 15) | 32, 6), bits(v >> 4, 8);
  }
  void varuint(uint32_t v) {
    std::vector<uint8_t> b;
    varint(b, v);
    for (uint8_t c : b) bits(c, 8);
  }
  const std::vector<uint8_t>& out() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
};

struct Value {
  enum { Int, Float, Text } kind;
  int64_t i = 0;
  float f = 0;
  std::string s;
};

struct Collect : demo::DemoSink {
  std::map<int, demo::PlayerInfo> players;
  void onPlayerInfo(int slot, const demo::PlayerInfo& p) override { players[slot] = p; }
};

Value I(int64_t v) { return {Value::Int, v}; }
Value F(float v) { return {Value::Float, 0, v}; }
Value S(std::string v) { return {Value::Text, 0, 0, std::move(v)}; }

}  // namespace

GraftedDemo graftedDemo() {
  GraftedDemo g;
  std::vector<uint8_t> file = fixtureDemo("14065.dem");
  Collect c;
  demo::DemoReader r(file, c);
  size_t stopAt = 0;
  for (;;) {
    size_t at = r.offset();
    auto more = r.next();
    if (!more) return g;
    if (!*more) {
      stopAt = at;
      break;
    }
  }
  int human = -1, bot1 = -1, bot2 = -1;
  for (const auto& [slot, p] : c.players) {
    if (p.steamId != 0 && human < 0) {
      human = slot;
      g.humanSteamId = p.steamId;
    } else if (p.steamId == 0 && bot1 < 0) {
      bot1 = slot;
    } else if (p.steamId == 0 && bot2 < 0) {
      bot2 = slot;
    }
  }
  if (human < 0 || bot1 < 0 || bot2 < 0) return g;
  std::map<std::string, int32_t> ids;
  for (const auto& [id, name] : r.eventNames()) ids[name] = id;

  using Keys = std::map<std::string, Value>;
  const std::vector<std::pair<std::string, Keys>> events = {
      {"player_team", {{"userid", I(human)}, {"team", I(2)}}},
      {"player_team", {{"userid", I(bot1)}, {"team", I(3)}}},
      {"player_team", {{"userid", I(bot2)}, {"team", I(3)}}},
      {"player_blind", {{"userid", I(bot1)}, {"attacker", I(human)}, {"blind_duration", F(2)}}},
      {"player_blind", {{"userid", I(bot1)}, {"attacker", I(human)}, {"blind_duration", F(0.5)}}},
      {"player_blind", {{"userid", I(bot2)}, {"attacker", I(bot1)}, {"blind_duration", F(3)}}},
      {"player_hurt",
       {{"userid", I(bot1)},
        {"attacker", I(human)},
        {"weapon", S("hegrenade")},
        {"dmg_health", I(40)}}},
      {"player_hurt",
       {{"userid", I(human)},
        {"attacker", I(human)},
        {"weapon", S("hegrenade")},
        {"dmg_health", I(12)}}},
      {"player_death",
       {{"userid", I(bot1)},
        {"attacker", I(human)},
        {"assister", I(bot2)},
        {"assistedflash", I(1)},
        {"weapon", S("ak47")}}},
      {"round_end", {{"winner", I(2)}, {"reason", I(9)}}},
      {"player_death",
       {{"userid", I(bot2)},
        {"attacker", I(human)},
        {"assister", I(bot1)},
        {"weapon", S("knife_t")}}},
      {"round_end", {{"winner", I(3)}, {"reason", I(12)}}},
  };
  BitWriter w;
  for (const auto& [name, keys] : events) {
    auto it = ids.find(name);
    if (it == ids.end()) return {};
    std::vector<uint8_t> msg;
    varint(msg, 2 << 3);
    varint(msg, uint64_t(it->second));
    for (const auto& key : r.eventKeys(it->second)) {
      std::vector<uint8_t> k;
      auto v = keys.find(key);
      if (v != keys.end()) {
        if (v->second.kind == Value::Int) {
          varint(k, 4 << 3);
          varint(k, uint64_t(v->second.i));
        } else if (v->second.kind == Value::Float) {
          k.push_back(3 << 3 | 5);
          uint32_t u;
          std::memcpy(&u, &v->second.f, 4);
          for (int i = 0; i < 4; ++i) k.push_back(uint8_t(u >> (8 * i)));
        } else {
          bytesField(k, 2, std::vector<uint8_t>(v->second.s.begin(), v->second.s.end()));
        }
      }
      bytesField(msg, 3, k);
    }
    w.ubitvar(207);  // game event
    w.varuint(uint32_t(msg.size()));
    for (uint8_t b : msg) w.bits(b, 8);
  }
  std::vector<uint8_t> packet;
  bytesField(packet, 3, w.out());
  std::vector<uint8_t> frame;
  varint(frame, 7);  // packet
  varint(frame, uint64_t(r.tick()));
  varint(frame, packet.size());
  frame.insert(frame.end(), packet.begin(), packet.end());

  file.insert(file.begin() + std::ptrdiff_t(stopAt), frame.begin(), frame.end());
  // The header's offsets point past the stop frame: they move by the graft.
  for (size_t at : {size_t(8), size_t(12)}) {
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    if (v >= stopAt) v += uint32_t(frame.size());
    std::memcpy(file.data() + at, &v, 4);
  }
  g.bytes = std::move(file);
  return g;
}

}  // namespace brivo::test
