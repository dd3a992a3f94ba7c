#include "demo/reader.h"

#include <cstring>

#include "demo/entities.h"
#include "demo/snappy.h"
#include "demo/wire.h"

namespace brivo::demo {

namespace {

constexpr char kMagic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};
constexpr size_t kFileHeader = 16;  // magic + two 32-bit offsets

// Frame commands.
constexpr uint32_t kStop = 0, kFileHeaderCmd = 1, kSendTables = 4, kClassInfo = 5, kPacket = 7,
                   kSignonPacket = 8;
constexpr uint32_t kCompressed = 64;

// Network message types inside packets.
constexpr uint32_t kSetConVar = 6;
constexpr uint32_t kServerInfo = 40, kPacketEntities = 55;
constexpr uint32_t kCreateStringTable = 44, kUpdateStringTable = 45;
constexpr uint32_t kGameEventList = 205, kGameEventMsg = 207;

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

}  // namespace

DemoReader::DemoReader(std::span<const uint8_t> file, DemoSink& sink, DemoLimits limits)
    : file_(file), sink_(sink), limits_(limits) {
  if (sink.wantsEntities()) entities_ = std::make_unique<EntityDecoder>(sink, limits_);
}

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
  if (pos_ >= file_.size()) {
    done_ = true;
    return Error(fmt::format("démo tronquée à {} octets (pas de fin de démo)", file_.size()));
  }
  size_t at = pos_;
  uint32_t cmd, tick, size;
  if (!readVarint(file_, pos_, cmd) || !readVarint(file_, pos_, tick) ||
      !readVarint(file_, pos_, size)) {
    done_ = true;
    return errorf("trame illisible à l'octet {}", at);
  }
  if (size > file_.size() - pos_ || size > limits_.maxFrame) {
    done_ = true;
    return errorf("trame de {} octets à l'octet {} : dépasse la fin du fichier", size, at);
  }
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

Status DemoReader::packet(std::span<const uint8_t> data) {
  BitReader r(data);
  while (r.remainingBits() >= 8) {
    uint32_t type = r.ubitvar();
    uint32_t size = r.varuint32();
    if (r.overflowed() || size > r.remainingBits() / 8) return Error("message réseau tronqué");
    bool entityMessage = entities_ && (type == kServerInfo || type == kPacketEntities);
    if (type != kSetConVar && type != kCreateStringTable && type != kUpdateStringTable &&
        type != kGameEventList && type != kGameEventMsg && !entityMessage) {
      r.skipBytes(size);
      continue;
    }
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

}  // namespace brivo::demo
