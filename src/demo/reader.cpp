/*
 * Walks a demo held in memory and reports its header, players and game events to a sink. Each step
 * takes one frame, unpacks it if compressed and hands it on by command; packets are split into
 * bit-packed network messages, and these go to the handlers for events, server variables, string
 * tables and entities. Event descriptions and string tables are remembered, because later messages
 * refer to them by id. Entity data is decoded just when the sink asks for it. The first error ends
 * the reading, but what the sink has received by then stays delivered.
 */
#include "demo/reader.h"

#include <cstring>

#include "demo/entities.h"
#include "demo/snappy.h"
#include "demo/wire.h"

namespace brivo::demo {

namespace {

// The closing zero is part of the signature, so all eight bytes are compared.
constexpr char kMagic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};
constexpr size_t kFileHeader = 16;  // magic + two 32-bit offsets

// Frame commands.
constexpr uint32_t kStop = 0, kFileHeaderCmd = 1, kSendTables = 4, kClassInfo = 5, kPacket = 7,
                   kSignonPacket = 8;
// A flag added to the command: 71 is 64 + 7, a compressed packet.
constexpr uint32_t kCompressed = 64;

// Network message types inside packets.
constexpr uint32_t kSetConVar = 6;
constexpr uint32_t kServerInfo = 40, kPacketEntities = 55;
constexpr uint32_t kCreateStringTable = 44, kUpdateStringTable = 45;
constexpr uint32_t kGameEventList = 205, kGameEventMsg = 207;

// Seven bits per byte, lowest first, with the high bit set on all but the last: AC 02 gives 44 +
// (2 << 7) = 300. It fails at the end of the data or when a fifth byte still announces another;
// pos has moved even then.
bool readVarint(std::span<const uint8_t> d, size_t& pos, uint32_t& out) {
  out = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (pos >= d.size()) return false;
    uint8_t b = d[pos++];
    out |= uint32_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// If a key occurs twice, the first one wins. The pointer is valid until the keys change.
const EventValue* GameEvent::find(std::string_view key) const {
  for (auto& [k, v] : keys)
    if (k == key) return &v;
  return nullptr;
}

// 64-bit values are kept apart from the others because a double holds integers exactly only up to
// 2^53, too few for a SteamID64. Floats are cut toward zero (2.9 gives 2), and a text value gives
// the default.
int64_t GameEvent::integer(std::string_view key, int64_t def) const {
  const EventValue* v = find(key);
  if (!v) return def;
  switch (v->kind) {
    case EventValue::Kind::U64:
      return int64_t(v->u64);
    case EventValue::Kind::Int:
    case EventValue::Kind::Bool:
    case EventValue::Kind::Float:
      return int64_t(v->number);
    default:
      return def;
  }
}

double GameEvent::number(std::string_view key, double def) const {
  const EventValue* v = find(key);
  if (!v) return def;
  if (v->kind == EventValue::Kind::U64) return double(v->u64);
  if (v->kind == EventValue::Kind::Text || v->kind == EventValue::Kind::None) return def;
  return v->number;
}

std::string GameEvent::text(std::string_view key) const {
  const EventValue* v = find(key);
  return v && v->kind == EventValue::Kind::Text ? v->text : std::string();
}

DemoReader::DemoReader(std::span<const uint8_t> file, DemoSink& sink, DemoLimits limits)
    : file_(file), sink_(sink), limits_(limits) {
  // Without a decoder entities_ stays null, and the frames, messages and tables that feed it are
  // passed over.
  if (sink.wantsEntities()) entities_ = std::make_unique<EntityDecoder>(sink, limits_);
}

// Defined here, where entities.h makes EntityDecoder a complete type, as the unique_ptr needs to
// delete it.
DemoReader::~DemoReader() = default;

std::vector<std::string> DemoReader::eventKeys(int32_t id) const {
  std::vector<std::string> out;
  if (auto it = events_.find(id); it != events_.end())
    for (const auto& k : it->second.keys) out.push_back(k.name);
  return out;
}

Status DemoReader::run() {
  for (;;) {
    auto r = next();
    if (!r) return r.error();
    if (!*r) return okStatus();
  }
}

// Handles one frame: true when there may be more, false at the end of the demo, an error
// otherwise. Each error sets done_, so a further call returns false instead of resuming in the
// middle of damaged data.
Result<bool> DemoReader::next() {
  if (done_) return false;
  if (!started_) {
    if (file_.size() < kFileHeader || std::memcmp(file_.data(), kMagic, sizeof kMagic) != 0) {
      done_ = true;
      return Error("pas une démo CS2 (signature PBDEMS2 absente)");
    }
    pos_ = kFileHeader;
    started_ = true;
  }
  // A complete demo ends with a stop frame, so running out of bytes before one is an error and not
  // a normal end.
  if (pos_ >= file_.size()) {
    done_ = true;
    return Error(fmt::format("démo tronquée à {} octets (pas de fin de démo)", file_.size()));
  }
  // Kept for the error messages, since pos_ moves on while the frame is read.
  size_t at = pos_;
  uint32_t cmd, tick, size;
  if (!readVarint(file_, pos_, cmd) || !readVarint(file_, pos_, tick) ||
      !readVarint(file_, pos_, size)) {
    done_ = true;
    return errorf("trame illisible à l'octet {}", at);
  }
  // Compares with what is left instead of adding to pos_, which rules out an overflow. The
  // subtraction can't wrap, because readVarint never moves pos_ past the end.
  if (size > file_.size() - pos_ || size > limits_.maxFrame) {
    done_ = true;
    return errorf("trame de {} octets à l'octet {} : dépasse la fin du fichier", size, at);
  }
  // The tick is read as unsigned, so 0xffffffff becomes -1 here.
  tick_ = int32_t(tick);
  auto payload = file_.subspan(pos_, size);
  pos_ += size;
  bool compressed = (cmd & kCompressed) != 0;
  cmd &= ~kCompressed;
  if (cmd == kStop) {
    done_ = true;
    // The file ends with an index frame after the stop, at the offset the
    // file header gives: a file cut there lost its end.
    uint32_t info = uint32_t(file_[8]) | uint32_t(file_[9]) << 8 | uint32_t(file_[10]) << 16 |
                    uint32_t(file_[11]) << 24;
    // An offset of 0 skips the check. Otherwise the frame there must have a readable header and
    // its whole payload inside the file; c and t are read just to reach the size.
    size_t p = info;
    uint32_t c, t, n;
    if (info != 0 && (p >= file_.size() || !readVarint(file_, p, c) || !readVarint(file_, p, t) ||
                      !readVarint(file_, p, n) || n > file_.size() - p))
      return errorf("démo tronquée à {} octets (index final manquant)", file_.size());
    return false;
  }
  if (compressed) {
    if (auto s = snappyUncompress(payload, buf_, limits_.maxFrame); !s) {
      done_ = true;
      return s.error().wrap(fmt::format("trame à l'octet {}", at));
    }
    // From here on the payload points into buf_, which the next compressed frame overwrites, so
    // handlers must not keep the span.
    payload = asBytes(buf_);
  }
  if (auto s = frame(cmd, payload); !s) {
    done_ = true;
    return s.error().wrap(fmt::format("trame à l'octet {}", at));
  }
  return true;
}

Status DemoReader::frame(uint32_t cmd, std::span<const uint8_t> payload) {
  switch (cmd) {
    case kFileHeaderCmd:
      return header(payload);
    case kPacket:
    case kSignonPacket: {
      ProtoReader p(payload);
      // The network messages are in field 3; the packet's other fields are skipped.
      while (p.next())
        if (p.field() == 3 && p.wireType() == 2) {
          if (auto s = packet(p.bytes()); !s) return s;
        }
      if (p.failed()) return Error("paquet mal formé");
      return okStatus();
    }
    case kSendTables:
      if (entities_) return entities_->sendTables(payload);
      return okStatus();
    case kClassInfo:
      if (entities_) return entities_->classInfo(payload);
      return okStatus();
    default:
      // Full packets repeat state already delivered; the rest (send tables,
      // class info, user commands...) is not needed here.
      return okStatus();
  }
}

Status DemoReader::header(std::span<const uint8_t> msg) {
  DemoHeader h;
  ProtoReader p(msg);
  while (p.next()) {
    switch (p.field()) {
      case 3:
        h.serverName = p.text();
        break;
      case 4:
        h.clientName = p.text();
        break;
      case 5:
        h.mapName = p.text();
        break;
      case 6:
        h.gameDirectory = p.text();
        break;
      case 13:
        h.buildNum = int32_t(p.value());
        break;
      default:
        break;
    }
  }
  if (p.failed()) return Error("en-tête mal formé");
  sink_.onHeader(h);
  return okStatus();
}

// Messages follow one another without byte alignment: a type, a size in bytes, then the body.
// Fewer than 8 bits left over are padding, which ends the loop.
Status DemoReader::packet(std::span<const uint8_t> data) {
  BitReader r(data);
  while (r.remainingBits() >= 8) {
    uint32_t type = r.ubitvar();
    uint32_t size = r.varuint32();
    // The size is checked in whole bytes before anything is copied: with 100 bits left, 12 bytes
    // pass and 13 fail.
    if (r.overflowed() || size > r.remainingBits() / 8) return Error("message réseau tronqué");
    bool entityMessage = entities_ && (type == kServerInfo || type == kPacketEntities);
    // A type handled in message() must also be let through here, or it is skipped before it gets
    // there.
    if (type != kSetConVar && type != kCreateStringTable && type != kUpdateStringTable &&
        type != kGameEventList && type != kGameEventMsg && !entityMessage) {
      r.skipBytes(size);
      continue;
    }
    // A body may start in the middle of a byte, so it is copied out to be parsed as bytes. The
    // buffer is reused, and spans into it last until the next message.
    body_.clear();
    r.bytesInto(size, body_);
    if (auto s = message(type, body_); !s) return s;
  }
  return okStatus();
}

Status DemoReader::message(uint32_t type, std::span<const uint8_t> msg) {
  switch (type) {
    case kSetConVar:
      return conVars(msg);
    case kGameEventList:
      return eventList(msg);
    case kGameEventMsg:
      return gameEvent(msg);
    case kCreateStringTable:
      return createTable(msg);
    case kUpdateStringTable:
      return updateTable(msg);
    case kServerInfo: {
      ProtoReader p(msg);
      // The entities_ pointer needs no test in this case or the next, since packet() lets these
      // types through just when a decoder exists.
      while (p.next())
        if (p.field() == 11 && p.wireType() == 0) entities_->setMaxClasses(uint32_t(p.value()));
      if (p.failed()) return Error("informations du serveur mal formées");
      return okStatus();
    }
    case kPacketEntities:
      return entities_->packetEntities(msg, tick_);
    default:
      return okStatus();
  }
}

// Server variables reach the demo as their own message; they are reported
// as the game's "server_cvar" event, one per variable.
Status DemoReader::conVars(std::span<const uint8_t> msg) {
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    ProtoReader list(p.bytes());
    while (list.next()) {
      if (list.field() != 1 || list.wireType() != 2) continue;
      // The one event object is reused for all events, so a sink that wants to keep an event must
      // copy it.
      GameEvent& e = event_;
      e.name = "server_cvar";
      e.tick = tick_;
      e.keys.clear();
      ProtoReader v(list.bytes());
      while (v.next()) {
        if (v.field() == 1 || v.field() == 2) {
          EventValue val;
          val.kind = EventValue::Kind::Text;
          val.text = v.text();
          e.keys.emplace_back(v.field() == 1 ? "name" : "value", std::move(val));
        }
      }
      if (v.failed()) return Error("variables serveur mal formées");
      ++eventCounts_[e.name];
      sink_.onGameEvent(e);
    }
    if (list.failed()) return Error("variables serveur mal formées");
  }
  if (p.failed()) return Error("variables serveur mal formées");
  return okStatus();
}

Status DemoReader::eventList(std::span<const uint8_t> msg) {
  // A new list replaces the old one entirely, and ids from an earlier list are no longer known.
  events_.clear();
  eventNames_.clear();
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() != 1 || p.wireType() != 2) continue;
    if (events_.size() >= limits_.maxEventTypes) return Error("trop de types d'événements");
    int32_t id = -1;
    EventDesc d;
    ProtoReader q(p.bytes());
    while (q.next()) {
      if (q.field() == 1) {
        id = int32_t(q.value());
      } else if (q.field() == 2) {
        d.name = q.text();
      } else if (q.field() == 3 && q.wireType() == 2) {
        KeyDesc k;
        ProtoReader kr(q.bytes());
        while (kr.next()) {
          if (kr.field() == 1) k.type = int(kr.value());
          if (kr.field() == 2) k.name = kr.text();
        }
        if (kr.failed()) return Error("liste d'événements mal formée");
        // The order of the keys matters: gameEvent matches values to them by position.
        d.keys.push_back(std::move(k));
      }
    }
    if (q.failed()) return Error("liste d'événements mal formée");
    eventNames_[id] = d.name;
    events_[id] = std::move(d);
  }
  if (p.failed()) return Error("liste d'événements mal formée");
  return okStatus();
}

// Values come without key names and take them from the event's description by position: keys
// userid, attacker with values 3, 5 give userid = 3, attacker = 5. Surplus values or keys are
// dropped.
Status DemoReader::gameEvent(std::span<const uint8_t> msg) {
  GameEvent& e = event_;
  e.name.clear();
  e.keys.clear();
  e.tick = tick_;
  int32_t id = -1;
  // Collected first and named after the loop, when the event's id is known wherever it stood in
  // the message.
  std::vector<EventValue> values;
  ProtoReader p(msg);
  while (p.next()) {
    if (p.field() == 1) {
      e.name = p.text();
    } else if (p.field() == 2) {
      id = int32_t(p.value());
    } else if (p.field() == 3 && p.wireType() == 2) {
      EventValue v;
      ProtoReader k(p.bytes());
      while (k.next()) {
        switch (k.field()) {
          case 2:
            v.kind = EventValue::Kind::Text;
            v.text = k.text();
            break;
          case 3:
            v.kind = EventValue::Kind::Float;
            v.number = k.asFloat();
            break;
          case 4:
          case 5:
          case 6:
            v.kind = EventValue::Kind::Int;
            // Protobuf sends a negative int32 extended to 64 bits; cutting it to 32 and reading it
            // as signed restores it, so -1 stays -1. A 16-bit 65535 stays 65535.
            v.number = double(int32_t(uint32_t(k.value())));
            break;
          case 7:
            v.kind = EventValue::Kind::Bool;
            v.number = k.value() ? 1 : 0;
            break;
          case 8:
            v.kind = EventValue::Kind::U64;
            v.u64 = k.value();
            break;
          default:
            break;
        }
      }
      if (k.failed()) return Error("événement mal formé");
      values.push_back(std::move(v));
    }
  }
  if (p.failed()) return Error("événement mal formé");
  auto it = events_.find(id);
  if (it != events_.end()) {
    // A name carried by the message itself takes precedence over the one in the list.
    if (e.name.empty()) e.name = it->second.name;
    for (size_t i = 0; i < values.size() && i < it->second.keys.size(); ++i)
      e.keys.emplace_back(it->second.keys[i].name, std::move(values[i]));
  }
  if (e.name.empty()) return okStatus();  // an event type the list never declared
  ++eventCounts_[e.name];
  sink_.onGameEvent(e);
  return okStatus();
}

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
  // Bounds the sizes the message declares before they are used; a fixed value may take at most
  // 262,144 bits, which is 32 KiB.
  if (entries > limits_.maxEntries || t.sizeBits < 0 || t.sizeBits > 32 * 8 * 1024)
    return Error("table de chaînes démesurée");
  // Stored even when its content isn't wanted: updates name a table by its position here, so
  // leaving one out would shift the ids of those that follow.
  tables_.push_back(std::move(t));
  Table& table = tables_.back();
  if (!wanted(table)) return okStatus();
  if (compressed) {
    std::string raw;
    if (auto s = snappyUncompress(data, raw, limits_.maxFrame); !s)
      return s.error().wrap("table de chaînes");
    // Kept in a member, so the bytes outlive this block while tableEntries reads them.
    scratch_ = std::move(raw);
    return tableEntries(table, asBytes(scratch_), size_t(entries));
  }
  return tableEntries(table, data, size_t(entries));
}

Status DemoReader::updateTable(std::span<const uint8_t> msg) {
  // The default id lies beyond any table, so a message without an id is rejected below.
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
    // Also limits how far the resize below can grow the key list.
    if (index < 0 || size_t(index) >= limits_.maxEntries)
      return Error("index d'entrée hors limites");
    std::string key;
    if (r.bit()) {
      if (r.bit()) {
        // Five bits each: one of up to 32 recent keys and a prefix of up to 31 characters. With
        // "player1" at position 0, at = 0 and len = 6 followed by "2" and a zero give "player2".
        uint32_t at = r.bits(5), len = r.bits(5);
        if (at < history.size()) key = history[at].substr(0, len);
      }
      for (size_t n = 0; n < 4096; ++n) {
        char c = char(r.bits(8));
        if (c == 0 || r.overflowed()) break;
        key.push_back(c);
      }
      // A sliding window with the oldest key at position 0; dropping it shifts the positions that
      // later entries refer to.
      if (history.size() >= 32) history.erase(history.begin());
      history.push_back(key);
    }
    if (size_t(index) >= t.keys.size()) t.keys.resize(size_t(index) + 1);
    // An entry without a key keeps the one stored earlier for this index, which tableValue may
    // need for a baseline.
    if (!key.empty()) t.keys[size_t(index)] = key;
    if (r.bit()) {
      size_t bitsLen;
      bool packed = false;
      // A fixed size is given in bits, a variable one in bytes, hence the factor 8. With the low
      // flag bit set, each variable-sized value also starts with a bit telling whether it is
      // compressed.
      if (t.fixedSize) {
        bitsLen = size_t(t.sizeBits);
      } else {
        if (t.flags & 1) packed = r.bit();
        bitsLen = size_t(t.varintBits ? r.ubitvar() : r.bits(17)) * 8;
      }
      if (bitsLen > r.remainingBits()) return Error("valeur d'entrée tronquée");
      value.clear();
      r.bytesInto(bitsLen / 8, value);
      // Bits beyond the last whole byte get a byte of their own: 12 bits make one full byte and
      // one holding 4.
      if (bitsLen % 8) value.push_back(uint8_t(r.bits(int(bitsLen % 8))));
      if (packed) {
        std::string raw;
        if (auto s = snappyUncompress(value, raw, limits_.maxFrame); !s)
          return s.error().wrap("entrée de table");
        value.assign(raw.begin(), raw.end());
      }
      if (auto s = tableValue(t, int(index), value); !s) return s;
    }
    // Tested for each entry, so a count larger than the data ends in an error soon after the bits
    // run out.
    if (r.overflowed()) return Error("table de chaînes tronquée");
  }
  return okStatus();
}

// The entities_ test here is what lets tableValue use the decoder without checking it again.
bool DemoReader::wanted(const Table& t) const {
  return t.name == "userinfo" || (entities_ && t.name == "instancebaseline");
}

Status DemoReader::tableValue(Table& t, int index, std::span<const uint8_t> value) {
  if (t.name == "userinfo") {
    playerEntry(index, value);
    return okStatus();
  }
  return entities_->setBaseline(t.keys[size_t(index)], value);
}

// The entry's index is the player's slot. An empty or malformed entry is ignored without failing
// the parse, and what was known about the slot remains.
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
  // The second id field stands in when the first is missing or 0. The bot rule comes after it, so
  // a bot ends up with 0 whichever field was filled.
  if (!info.steamId) info.steamId = xuid;
  if (info.fake) info.steamId = 0;  // bots share the key "0"
  players_[index] = info;
  sink_.onPlayerInfo(index, info);
}

}  // namespace brivo::demo
