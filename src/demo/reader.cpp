/*
 * Walks a demo frame by frame and hands what it finds to a sink. next() has fill() bring bytes
 * into a sliding window, reads a frame's head, decompresses the payload if flagged and passes it
 * to frame(), which splits packets into network messages for message(). pos_ and base_ are offsets
 * in the file, the reading position and the window's start, so pos_ - base_ indexes the window. A
 * framing or event error ends the parse, whereas one from the entity decoder only marks the
 * entities lost until fullPacket() restores them.
 */
#include "demo/reader.h"

#include <algorithm>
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
                   kSignonPacket = 8, kFullPacket = 13;
constexpr uint32_t kCompressed = 64;

// Network message types inside packets.
constexpr uint32_t kSetConVar = 6;
constexpr uint32_t kServerInfo = 40, kPacketEntities = 55;
constexpr uint32_t kCreateStringTable = 44, kUpdateStringTable = 45;
constexpr uint32_t kGameEventList = 205, kGameEventMsg = 207;

// Takes seven bits a byte, lowest group first: AC 02 gives 0x2c + (2 << 7) = 300. False means that
// the bytes ran out or that the fifth one still had its top bit set; pos has moved by then.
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

// The longest frame head: three varints of five bytes.
constexpr size_t kFrameHead = 15;
// Bytes asked of the input at a time.
constexpr size_t kChunk = 1u << 20;

}  // namespace

DemoReader::DemoReader(DemoInput& input, DemoSink& sink, DemoLimits limits)
    : input_(&input), sink_(sink), limits_(limits) {
  // Asked once, here: without a decoder entities_ stays null, and frame() and packet() test that
  // before they use it.
  if (sink.wantsEntities()) entities_ = std::make_unique<EntityDecoder>(sink, limits_);
  if (auto w = input.whole(); w.data()) {
    window_ = w;
    ended_ = true;
  }
}

DemoReader::DemoReader(std::span<const uint8_t> file, DemoSink& sink, DemoLimits limits)
    : sink_(sink), limits_(limits) {
  if (sink.wantsEntities()) entities_ = std::make_unique<EntityDecoder>(sink, limits_);
  window_ = file;
  // input_ stays null here, so ended_ must be true from the start: fill() then returns before it
  // would reach input_.
  ended_ = true;
}

// Defined here because the header only declares EntityDecoder, and unique_ptr needs the complete
// type to delete it.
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

Result<bool> DemoReader::fill(size_t n) {
  if (available() >= n) return true;
  if (ended_) return false;
  // Keep what is left at the front, then read until n bytes are there.
  size_t left = available();
  // With base_ 1000 and pos_ 1600, the bytes from index 600 on move to the front. The two ranges
  // may overlap, hence memmove.
  if (left && pos_ != base_) std::memmove(store_.data(), store_.data() + (pos_ - base_), left);
  base_ = pos_;
  // Grown after the move, as resize keeps the front bytes; it may reallocate, so window_ is stale
  // until it is set again below.
  if (store_.size() < std::max(n, kChunk)) store_.resize(std::max(n, kChunk));
  while (left < n) {
    auto got = input_->read(std::span<uint8_t>(store_).subspan(left));
    if (!got) {
      ended_ = true;
      window_ = std::span<const uint8_t>(store_.data(), left);
      return got.error().wrap("lecture de la démo");
    }
    if (*got == 0) {
      ended_ = true;
      break;
    }
    left += *got;
  }
  window_ = std::span<const uint8_t>(store_.data(), left);
  return left >= n;
}

Result<bool> DemoReader::next() {
  // A demo that ends in error says also, once, that its entities were lost.
  auto stop = [this](Error e) -> Result<bool> {
    // Set first, so that a later call returns false instead of resuming in the middle of a frame.
    done_ = true;
    if (entityError_) return Error(e.message() + " ; auparavant, " + entityError_->message());
    return e;
  };
  auto ahead = [this] { return window_.subspan(pos_ - base_); };
  if (done_) return false;
  if (!started_) {
    auto got = fill(kFileHeader);
    if (!got) return stop(got.error());
    auto head = ahead();
    // Compares only the bytes there are: a file cut after "PBD" matches and is reported as
    // truncated, while an empty one is not a demo.
    size_t n = std::min(head.size(), sizeof kMagic);
    if (head.empty() || std::memcmp(head.data(), kMagic, n) != 0)
      return stop(Error("pas une démo CS2 (signature PBDEMS2 absente)"));
    if (!*got)
      return stop(errorf("démo tronquée à {} octets (en-tête de fichier incomplet)", head.size()));
    indexAt_ = uint32_t(head[8]) | uint32_t(head[9]) << 8 | uint32_t(head[10]) << 16 |
               uint32_t(head[11]) << 24;
    pos_ = kFileHeader;
    started_ = true;
  }
  // False is not yet an error, as the last frame may be shorter than fifteen bytes. If a varint
  // fails, it tells a cut file from a malformed head.
  auto got = fill(kFrameHead);
  if (!got) return stop(got.error());
  if (available() == 0) return stop(errorf("démo tronquée à {} octets (pas de fin de démo)", pos_));
  size_t at = pos_;
  uint32_t cmd, tick, size;
  auto head = ahead();
  size_t used = 0;
  if (!readVarint(head, used, cmd) || !readVarint(head, used, tick) ||
      !readVarint(head, used, size)) {
    if (!*got)
      return stop(errorf("démo tronquée à {} octets (trame incomplète à l'octet {})",
                         at + head.size(), at));
    return stop(errorf("trame illisible à l'octet {}", at));
  }
  // Checked before fill(), which would otherwise grow store_ to whatever size the file claims.
  if (size > limits_.maxFrame)
    return stop(errorf("trame de {} octets à l'octet {} : démesurée", size, at));
  got = fill(used + size);
  if (!got) return stop(got.error());
  if (!*got)
    return stop(errorf("démo tronquée à {} octets (trame de {} octets à l'octet {} incomplète)",
                       at + available(), size, at));
  tick_ = int32_t(tick);
  // Taken afresh from the window, since fill() may have moved the bytes head pointed to, and
  // before pos_ goes past the frame.
  auto payload = ahead().subspan(used, size);
  pos_ += used + size;
  bool compressed = (cmd & kCompressed) != 0;
  cmd &= ~kCompressed;
  if (cmd == kStop) {
    done_ = true;
    // The file ends with an index frame after the stop, at the offset the
    // file header gives: a file cut there lost its end.
    if (indexAt_ != 0)
      if (auto s = endIndex(); !s) return stop(s.error());
    // The demo itself ended well, yet the first entity error is returned in place of false; done_
    // is set, so the next call returns false.
    if (entityError_) return *entityError_;
    return false;
  }
  frameAt_ = at;
  if (compressed) {
    if (auto s = snappyUncompress(payload, buf_, limits_.maxFrame); !s)
      return stop(s.error().wrap(fmt::format("trame à l'octet {}", at)));
    payload = asBytes(buf_);
  }
  if (auto s = frame(cmd, payload); !s)
    return stop(s.error().wrap(fmt::format("trame à l'octet {}", at)));
  return true;
}

// Moves n bytes on without keeping them; false when the file ends first.
Result<bool> DemoReader::skip(size_t n) {
  // Steps of at most kChunk keep store_ from growing with n. A false from fill() is no failure
  // here: what is available is consumed, and only an empty step means the end.
  while (n > 0) {
    auto got = fill(std::min(n, kChunk));
    if (!got) return got.error();
    size_t step = std::min(available(), n);
    if (step == 0) return false;
    pos_ += step;
    n -= step;
  }
  return true;
}

// The index frame at the offset the file header gives, after the stop (it
// normally follows it at once). Only its presence matters.
Status DemoReader::endIndex() {
  auto missing = [this] {
    return errorf("démo tronquée à {} octets (index final manquant)", pos_ + available());
  };
  // With the index at 5000 and pos_ at 4990, ten bytes are skipped; once pos_ is at or past the
  // offset, reading goes on from pos_.
  if (pos_ < indexAt_) {
    auto got = skip(indexAt_ - pos_);
    if (!got) return got.error();
    if (!*got) return missing();
  }
  auto got = fill(kFrameHead);
  if (!got) return got.error();
  auto head = window_.subspan(pos_ - base_);
  size_t used = 0;
  uint32_t c, t, n;
  if (!readVarint(head, used, c) || !readVarint(head, used, t) || !readVarint(head, used, n)) {
    if (!*got) return missing();
    return errorf("index final illisible à l'octet {}", pos_);
  }
  got = skip(used + size_t(n));
  if (!got) return got.error();
  if (!*got) return missing();
  return okStatus();
}

// An entity error stops the entities, not the demo: the events go on, and
// the entities start again from the next full update.
Status DemoReader::entities(Status s) {
  if (s) return s;
  // Only the first error of the parse is kept, for next() to report; a loss after a recovery sets
  // the flag again but leaves entityError_ alone.
  if (!entitiesLost_) {
    entitiesLost_ = true;
    if (!entityError_)
      entityError_ =
          s.error().wrap(fmt::format("entités abandonnées à la trame de l'octet {}", frameAt_));
  }
  return okStatus();
}

Status DemoReader::frame(uint32_t cmd, std::span<const uint8_t> payload) {
  switch (cmd) {
    case kFileHeaderCmd:
      return header(payload);
    case kPacket:
      ++stats_.packetFrames;
      [[fallthrough]];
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
      if (entities_) return entities(entities_->sendTables(payload));
      return okStatus();
    case kClassInfo:
      if (entities_) return entities(entities_->classInfo(payload));
      return okStatus();
    case kFullPacket:
      if (entities_ && entitiesLost_) return fullPacket(payload);
      return okStatus();
    default:
      // User commands, console commands... are not needed here.
      return okStatus();
  }
}

// A full update, which repeats the whole state: only read when the
// entities were lost, to start them again from it.
Status DemoReader::fullPacket(std::span<const uint8_t> payload) {
  // The network messages sit two levels down, in field 3 of field 2, and the last such field wins.
  // With none, data stays empty and the entities stay lost.
  std::span<const uint8_t> data;
  ProtoReader p(payload);
  while (p.next()) {
    if (p.field() != 2 || p.wireType() != 2) continue;
    ProtoReader q(p.bytes());
    while (q.next())
      if (q.field() == 3 && q.wireType() == 2) data = q.bytes();
    if (q.failed()) return Error("image complète mal formée");
  }
  if (p.failed()) return Error("image complète mal formée");
  entities_->forgetEntities();
  BitReader r(data);
  while (r.remainingBits() >= 8) {
    uint32_t type = r.ubitvar();
    uint32_t size = r.varuint32();
    if (r.overflowed() || size > r.remainingBits() / 8) return Error("message réseau tronqué");
    if (type != kPacketEntities) {
      r.skipBytes(size);
      continue;
    }
    body_.clear();
    r.bytesInto(size, body_);
    if (!entities_->packetEntities(body_, tick_)) return okStatus();  // still lost
    entitiesLost_ = false;
  }
  return okStatus();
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
    // size counts bytes: with 803 bits left, at most 100 fit. The test comes before anything is
    // skipped or copied.
    if (r.overflowed() || size > r.remainingBits() / 8) return Error("message réseau tronqué");
    // message() uses entities_ without a test and relies on this one. Server info passes even
    // while the entities are lost; their updates wait for a full one.
    bool entityMessage =
        entities_ && (type == kServerInfo || (type == kPacketEntities && !entitiesLost_));
    if (type != kSetConVar && type != kCreateStringTable && type != kUpdateStringTable &&
        type != kGameEventList && type != kGameEventMsg && !entityMessage) {
      r.skipBytes(size);
      continue;
    }
    body_.clear();
    // Copied because a body may start in the middle of a byte. body_ is reused, so a handler's
    // span lasts only until the next message.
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
      // Counted before decoding, so a message that fails is included.
      stats_.entityBytes += msg.size();
      return entities(entities_->packetEntities(msg, tick_));
    default:
      return okStatus();
  }
}

}  // namespace brivo::demo
