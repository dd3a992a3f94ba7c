/*
 * Rebuilds RTMP messages from chunk bytes and cuts outgoing messages into chunks. On the reading
 * side a header selects or creates the state of its chunk stream, the data that follows is
 * appended to that stream's body, and a body that reaches its announced length is handed out.
 * Protocol messages that change the reader itself are applied at that same moment, before the next
 * header is parsed. On the writing side a plan records header bytes and payload slices, which can
 * then be joined with the payload. Both directions compress headers against earlier ones on the
 * same chunk stream, so input must be fed, and planned messages sent, in order.
 */
#include "rtmp/chunk.h"

#include <algorithm>

namespace brivo::rtmp {

namespace {

constexpr std::size_t kEagerAllocation = 1u << 20;

std::uint32_t be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// Used for the message stream id, which RTMP sends low byte first, unlike lengths and timestamps.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

}  // namespace

// Detaches the body and deducts its length before looking at the content, so an Abort naming its
// own chunk stream finds no body and deducts nothing twice. The stream keeps its length and type
// for later compressed headers.
Status ChunkReader::completeMessage(std::uint32_t csid, Stream& s, std::vector<Message>& out) {
  Message m;
  m.typeId = s.typeId;
  m.timestamp = s.timestamp;
  m.streamId = s.streamId;
  m.csid = csid;
  m.payload = std::move(s.body);
  s.body.reset();
  inProgress_ -= s.length;
  const ByteVec& b = *m.payload;
  if (m.typeId == kSetChunkSize) {
    if (b.size() < 4) return Error("Set Chunk Size tronqué");
    // The top bit is ignored: 0x80001000 sets 4096. Zero is refused because bytesDue() divides by
    // the chunk size.
    std::uint32_t size = be32(b.data()) & 0x7FFFFFFF;
    if (size < 1) return Error("taille de chunk nulle");
    chunkSize_ = size;
  } else if (m.typeId == kAbort) {
    if (b.size() < 4) return Error("Abort tronqué");
    auto it = streams_.find(be32(b.data()));
    if (it != streams_.end() && it->second.body) {
      it->second.body.reset();
      inProgress_ -= it->second.length;
    }
  }
  out.push_back(std::move(m));
  return okStatus();
}

Result<size_t> ChunkReader::feed(std::span<const std::uint8_t> in, std::vector<Message>& out) {
  size_t pos = 0;
  while (pos < in.size()) {
    // This state survives between calls, so chunk data may be split at any byte, whereas a header
    // must be contiguous in `in`.
    if (cur_) {
      // Inside a chunk's data.
      size_t n = std::min(chunkLeft_, in.size() - pos);
      cur_->body->insert(cur_->body->end(), in.begin() + pos, in.begin() + pos + n);
      pos += n;
      chunkLeft_ -= n;
      if (chunkLeft_ == 0) {
        Stream& s = *cur_;
        cur_ = nullptr;
        if (s.body->size() == s.length) {
          if (auto st = completeMessage(curCsid_, s, out); !st) return st.error();
        }
        last_ = s.body ? &s : nullptr;
      }
      continue;
    }

    // A chunk header: basic header, message header, extended timestamp.
    const std::uint8_t* p = in.data() + pos;
    size_t avail = in.size() - pos;
    std::uint8_t fmt = p[0] >> 6;
    std::uint32_t csid = p[0] & 0x3F;
    size_t basic = 1;
    // Values 0 and 1 announce a longer id. With 1, following bytes 1 and 2 give 64 + 1 + 512 =
    // 577.
    if (csid == 0) {
      if (avail < 2) break;
      csid = 64 + p[1];
      basic = 2;
    } else if (csid == 1) {
      if (avail < 3) break;
      csid = 64 + p[1] + 256u * p[2];
      basic = 3;
    }
    static constexpr size_t kMsgHeader[4] = {11, 7, 3, 0};
    size_t need = basic + kMsgHeader[fmt];
    if (avail < need) break;

    Stream* found = csid < oneByteIds_.size() ? oneByteIds_[csid] : nullptr;
    if (!found) {
      auto it = streams_.find(csid);
      if (it == streams_.end()) {
        if (fmt != 0) return errorf("chunk de type {} sans en-tête précédent (flux {})", fmt, csid);
        // Entries are never removed, so this limit counts the distinct ids seen since the reader
        // was created.
        if (streams_.size() >= limits_.maxChunkStreams) return Error("trop de flux de chunks");
        it = streams_.emplace(csid, Stream{}).first;
      }
      found = &it->second;
      if (csid < oneByteIds_.size()) oneByteIds_[csid] = found;
    }
    Stream& s = *found;
    // An entry can exist without a header: it is created before the wait for a missing extended
    // timestamp below.
    if (fmt != 0 && !s.hasHeader)
      return errorf("chunk de type {} sans en-tête précédent (flux {})", fmt, csid);

    const std::uint8_t* h = p + basic;
    std::uint32_t tsField = 0;
    bool extended = false;
    if (fmt <= 2) {
      tsField = be24(h);
      extended = tsField == 0xFFFFFF;
    } else {
      extended = s.extended;
    }
    // A type 3 header also carries these four bytes if the stream's last header was extended. They
    // must be skipped even in mid-message, where the value is ignored, or they would be taken for
    // payload.
    if (extended) {
      if (avail < need + 4) break;
      std::uint32_t ext = be32(p + need);
      need += 4;
      if (fmt <= 2)
        tsField = ext;
      else if (!s.body)
        tsField = ext;  // a type 3 chunk starting a message repeats the field
    }

    bool startsMessage = fmt != 3 || !s.body;
    // Saved before a new header overwrites it: if 1000 bytes were announced and a new header says
    // 300, inProgress_ must lose 1000 and gain 300.
    const std::uint32_t oldLength = s.length;
    const bool abandons = startsMessage && s.body != nullptr;
    if (fmt <= 1) {
      std::uint32_t length = be24(h + 3);
      std::uint8_t typeId = h[6];
      if (length > limits_.maxMessageSize)
        return errorf("message de {} octets refusé (maximum {})", length, limits_.maxMessageSize);
      s.length = length;
      s.typeId = typeId;
      if (fmt == 0) s.streamId = le32(h + 7);
    }
    if (fmt <= 2) {
      s.extended = extended;
      // After type 0 the absolute timestamp also serves as the delta: 1000 followed by a type 3
      // header starting a message gives 2000.
      s.delta = tsField;
    } else if (extended && !s.body) {
      s.delta = tsField;
    }
    if (startsMessage) {
      // A new header while a message was in progress abandons that message.
      s.timestamp = fmt == 0 ? tsField : s.timestamp + s.delta;
      s.hasHeader = true;
      if (abandons) inProgress_ -= oldLength;
      inProgress_ += s.length;
      if (inProgress_ > 2 * static_cast<std::uint64_t>(limits_.maxMessageSize))
        return Error("trop de messages en cours sur les flux de chunks");
      s.body = std::make_shared<ByteVec>();
      s.body->reserve(std::min<size_t>(s.length, kEagerAllocation));
    }
    pos += need;
    // An empty message has no data to wait for. Going through cur_ would hold it back until
    // another byte arrived.
    if (s.length == 0) {
      if (auto st = completeMessage(csid, s, out); !st) return st.error();
      last_ = nullptr;
      continue;
    }
    cur_ = &s;
    curCsid_ = csid;
    // With chunks of 128, a 300-byte message arrives as 128, 128 and 44. The size is read at each
    // header, so a change also applies to messages already begun.
    chunkLeft_ = std::min<size_t>(chunkSize_, s.length - s.body->size());
  }
  return pos;
}

std::size_t ChunkReader::bytesDue() const {
  const Stream* s = cur_ ? cur_ : last_;
  if (!s || !s->body || s->body->size() >= s->length) return 0;
  const std::size_t rest = s->length - s->body->size();
  const std::size_t inChunk = cur_ ? chunkLeft_ : 0;
  // Cannot underflow, as chunkLeft_ never exceeds what the message lacks. Example: 100 of 300
  // bytes read with chunks of 128 leaves 28 in this chunk and 172 later, which need 2 headers, so
  // 202 are due.
  const std::size_t later = rest - inChunk;
  // Each later chunk has at least a one-byte header.
  return inChunk + later + (later + chunkSize_ - 1) / chunkSize_;
}

namespace {

// The inverse of the id parsing in feed(). Ids must lie in 2 to 65599, since 0 and 1 would read as
// markers of the longer forms.
void putBasic(ByteVec& out, std::uint8_t fmt, std::uint32_t csid) {
  if (csid < 64) {
    out.push_back(static_cast<std::uint8_t>(fmt << 6 | csid));
  } else if (csid < 64 + 256) {
    out.push_back(static_cast<std::uint8_t>(fmt << 6));
    out.push_back(static_cast<std::uint8_t>(csid - 64));
  } else {
    out.push_back(static_cast<std::uint8_t>(fmt << 6 | 1));
    out.push_back(static_cast<std::uint8_t>((csid - 64) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((csid - 64) >> 8));
  }
}
void put24(ByteVec& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32be(ByteVec& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

void ChunkWriter::plan(std::uint32_t csid, std::uint8_t typeId, std::uint32_t timestamp,
                       std::uint32_t streamId, std::size_t payloadSize, ChunkPlan& plan) {
  // Callers keep messages within the 24-bit length field.
  std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(payloadSize, 0xFFFFFF));
  Last& last = last_[csid];
  std::uint8_t fmt = 0;
  std::uint32_t tsField = timestamp;
  // A delta cannot go backwards, so an earlier timestamp forces a full header. From 1000 to 1040,
  // the delta is 40, with type 2 if length and type are unchanged, else type 1.
  if (last.has && last.streamId == streamId && timestamp >= last.timestamp) {
    tsField = timestamp - last.timestamp;
    fmt = (last.length == length && last.typeId == typeId) ? 2 : 1;
  }
  // 0xFFFFFF is itself the marker, so that exact value needs the extended field too.
  bool extended = tsField >= 0xFFFFFF;

  size_t off = plan.headers.size();
  putBasic(plan.headers, fmt, csid);
  put24(plan.headers, extended ? 0xFFFFFF : tsField);
  if (fmt <= 1) {
    put24(plan.headers, length);
    plan.headers.push_back(typeId);
  }
  if (fmt == 0) {
    plan.headers.push_back(static_cast<std::uint8_t>(streamId));
    plan.headers.push_back(static_cast<std::uint8_t>(streamId >> 8));
    plan.headers.push_back(static_cast<std::uint8_t>(streamId >> 16));
    plan.headers.push_back(static_cast<std::uint8_t>(streamId >> 24));
  }
  if (extended) put32be(plan.headers, tsField);

  size_t first = std::min<size_t>(chunkSize_, length);
  // Pushed even for an empty payload, whose header must still be sent. Offsets are used because
  // plan.headers may reallocate as it grows.
  plan.pieces.push_back({off, plan.headers.size() - off, 0, first});
  for (size_t done = first; done < length;) {
    size_t n = std::min<size_t>(chunkSize_, length - done);
    size_t hoff = plan.headers.size();
    putBasic(plan.headers, 3, csid);
    // feed() expects this repeat on each type 3 chunk of an extended stream.
    if (extended) put32be(plan.headers, tsField);
    plan.pieces.push_back({hoff, plan.headers.size() - hoff, done, n});
    done += n;
  }
  // Updated at planning time, so a plan that is dropped leaves later deltas relative to a message
  // the peer never received.
  last = Last{true, timestamp, length, typeId, streamId};
}

void ChunkWriter::write(std::uint32_t csid, std::uint8_t typeId, std::uint32_t timestamp,
                        std::uint32_t streamId, std::span<const std::uint8_t> payload,
                        ByteVec& out) {
  ChunkPlan p;
  plan(csid, typeId, timestamp, streamId, payload.size(), p);
  ByteVec bytes = flatten(p, payload);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Payload offsets restart at 0 for each planned message, so the plan must hold a single message
// and `payload` must be at least as long as the planned size.
ByteVec flatten(const ChunkPlan& plan, std::span<const std::uint8_t> payload) {
  ByteVec out;
  for (const auto& pc : plan.pieces) {
    out.insert(out.end(), plan.headers.begin() + pc.headerOffset,
               plan.headers.begin() + pc.headerOffset + pc.headerLength);
    out.insert(out.end(), payload.begin() + pc.payloadOffset,
               payload.begin() + pc.payloadOffset + pc.payloadLength);
  }
  return out;
}

}  // namespace brivo::rtmp
