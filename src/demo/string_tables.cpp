// String tables: the players' user info and, when entities are decoded, the
// classes' baselines. Other tables are created but their entries skipped.
#include "demo/entities.h"
#include "demo/reader.h"
#include "demo/snappy.h"
#include "demo/wire.h"

namespace brivo::demo {

Status DemoReader::createTable(std::span<const uint8_t> msg) {
  if (tables_.size() >= limits_.maxTables) return Error("trop de tables de chaînes");
  Table t;
  uint64_t entries = 0;
  bool compressed = false;
  std::span<const uint8_t> data;
  ProtoReader p(msg);
  while (p.next()) {
    switch (p.field()) {
      case 1:
        t.name = p.text();
        break;
      case 2:
        entries = p.value();
        break;
      case 3:
        t.fixedSize = p.value() != 0;
        break;
      case 5:
        t.sizeBits = int(p.value());
        break;
      case 6:
        t.flags = int(p.value());
        break;
      case 7:
        data = p.bytes();
        break;
      case 9:
        compressed = p.value() != 0;
        break;
      case 10:
        t.varintBits = p.value() != 0;
        break;
      default:
        break;
    }
  }
  if (p.failed()) return Error("table de chaînes mal formée");
  if (entries > limits_.maxEntries || t.sizeBits < 0 || t.sizeBits > 32 * 8 * 1024)
    return Error("table de chaînes démesurée");
  tables_.push_back(std::move(t));
  Table& table = tables_.back();
  if (!wanted(table)) return okStatus();
  if (compressed) {
    std::string raw;
    if (auto s = snappyUncompress(data, raw, limits_.maxFrame); !s)
      return s.error().wrap("table de chaînes");
    scratch_ = std::move(raw);
    return tableEntries(table, asBytes(scratch_), size_t(entries));
  }
  return tableEntries(table, data, size_t(entries));
}

Status DemoReader::updateTable(std::span<const uint8_t> msg) {
  uint64_t id = ~0ull, entries = 0;
  std::span<const uint8_t> data;
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() == 1) id = p.value();
    if (p.field() == 2) entries = p.value();
    if (p.field() == 3) data = p.bytes();
  }
  if (p.failed()) return Error("mise à jour de table mal formée");
  if (id >= tables_.size()) return errorf("mise à jour d'une table inconnue ({})", id);
  if (entries > limits_.maxEntries) return Error("mise à jour de table démesurée");
  if (!wanted(tables_[size_t(id)])) return okStatus();
  return tableEntries(tables_[size_t(id)], data, size_t(entries));
}

// Entries: an index step, a key (possibly sharing a prefix with one of the
// last 32 keys) and a value (fixed size, or sized, possibly Snappy).
Status DemoReader::tableEntries(Table& t, std::span<const uint8_t> data, size_t count) {
  BitReader r(data);
  int64_t index = -1;
  std::vector<std::string> history;
  std::vector<uint8_t> value;
  for (size_t i = 0; i < count; ++i) {
    if (r.bit()) {
      ++index;
    } else {
      index = int64_t(r.varuint32()) + 1;
    }
    if (index < 0 || size_t(index) >= limits_.maxEntries)
      return Error("index d'entrée hors limites");
    std::string key;
    if (r.bit()) {
      if (r.bit()) {
        uint32_t at = r.bits(5), len = r.bits(5);
        if (at < history.size()) key = history[at].substr(0, len);
      }
      for (size_t n = 0; n < 4096; ++n) {
        char c = char(r.bits(8));
        if (c == 0 || r.overflowed()) break;
        key.push_back(c);
      }
      if (history.size() >= 32) history.erase(history.begin());
      history.push_back(key);
    }
    if (size_t(index) >= t.keys.size()) t.keys.resize(size_t(index) + 1);
    if (!key.empty()) t.keys[size_t(index)] = key;
    if (r.bit()) {
      size_t bitsLen;
      bool packed = false;
      if (t.fixedSize) {
        bitsLen = size_t(t.sizeBits);
      } else {
        if (t.flags & 1) packed = r.bit();
        bitsLen = size_t(t.varintBits ? r.ubitvar() : r.bits(17)) * 8;
      }
      if (bitsLen > r.remainingBits()) return Error("valeur d'entrée tronquée");
      value.clear();
      r.bytesInto(bitsLen / 8, value);
      if (bitsLen % 8) value.push_back(uint8_t(r.bits(int(bitsLen % 8))));
      if (packed) {
        std::string raw;
        if (auto s = snappyUncompress(value, raw, limits_.maxFrame); !s)
          return s.error().wrap("entrée de table");
        value.assign(raw.begin(), raw.end());
      }
      if (auto s = tableValue(t, int(index), value); !s) return s;
    }
    if (r.overflowed()) return Error("table de chaînes tronquée");
  }
  return okStatus();
}

bool DemoReader::wanted(const Table& t) const {
  return t.name == "userinfo" || (entities_ && t.name == "instancebaseline");
}

Status DemoReader::tableValue(Table& t, int index, std::span<const uint8_t> value) {
  if (t.name == "userinfo") {
    playerEntry(index, value);
    return okStatus();
  }
  return entities(entities_->setBaseline(t.keys[size_t(index)], value));
}

void DemoReader::playerEntry(int index, std::span<const uint8_t> data) {
  PlayerInfo info;
  uint64_t xuid = 0;
  ProtoReader p(data);
  while (p.next()) {
    switch (p.field()) {
      case 1:
        info.name = p.text();
        break;
      case 2:
        xuid = p.value();
        break;
      case 3:
        info.userId = int32_t(p.value());
        break;
      case 4:
        info.steamId = p.value();
        break;
      case 5:
        info.fake = p.value() != 0;
        break;
      default:
        break;
    }
  }
  if (p.failed() || data.empty()) return;
  if (!info.steamId) info.steamId = xuid;
  if (info.fake) info.steamId = 0;  // bots share the key "0"
  players_[index] = info;
  sink_.onPlayerInfo(index, info);
}

}  // namespace brivo::demo
