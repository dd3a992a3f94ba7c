#pragma once
// The RTMP chunk stream: messages cut into chunks with 1-3 byte basic headers,
// four message header types (0: full, 1: no stream id, 2: timestamp delta
// only, 3: none) and extended timestamps. Pure codecs over byte spans.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace brivo::rtmp {

// Message type ids.
enum MsgType : std::uint8_t {
  kSetChunkSize = 1,
  kAbort = 2,
  kAck = 3,
  kUserControl = 4,
  kWindowAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kDataAmf3 = 15,
  kCommandAmf3 = 17,
  kDataAmf0 = 18,
  kCommandAmf0 = 20,
};

// Chunk stream ids used for outgoing messages.
inline constexpr std::uint32_t kCsidControl = 2;
inline constexpr std::uint32_t kCsidCommand = 3;
inline constexpr std::uint32_t kCsidAudio = 4;
inline constexpr std::uint32_t kCsidVideo = 6;
inline constexpr std::uint32_t kCsidData = 8;

inline constexpr std::uint32_t kDefaultChunkSize = 128;
inline constexpr std::uint32_t kMaxChunkSize = 0x7FFFFFFF;

// One complete message.
struct Message {
  std::uint8_t typeId = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t streamId = 0;
  std::uint32_t csid = 0;
  SharedBytes payload;  // never null for a message handed out
};

struct ChunkLimits {
  std::size_t maxMessageSize = 16u << 20;
  std::size_t maxChunkStreams = 64;
  // Messages in progress on all chunk streams together may not announce more
  // than twice the largest message.
};

// Reads chunks and hands out whole messages. Each message body is one buffer,
// allocated when its first chunk arrives (capped: a body announced larger
// than 1 MiB grows with the data actually received) and filled in place.
// Set Chunk Size and Abort take effect at once (and are still handed out).
class ChunkReader {
 public:
  explicit ChunkReader(ChunkLimits limits = {}) : limits_(limits) {}
  // oneByteIds_ points into streams_: a move keeps the nodes, a copy would not.
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  ChunkReader(ChunkReader&&) = default;
  ChunkReader& operator=(ChunkReader&&) = default;

  // Consumes what it can of `in` and appends each completed message to `out`.
  // Stops before a chunk header that is not complete yet; the caller keeps the
  // unconsumed bytes and passes them again with more. An error means the peer
  // sent garbage: the connection must end.
  Result<size_t> feed(std::span<const std::uint8_t> in, std::vector<Message>& out);

  std::uint32_t chunkSize() const { return chunkSize_; }

  // The fewest bytes still to come before the message in progress (the one
  // whose chunk came last) can be complete, if its remaining chunks follow
  // one another as encoders send them; 0 between messages. Bytes handed back
  // by feed() unconsumed are not counted.
  std::size_t bytesDue() const;

 private:
  struct Stream {
    bool hasHeader = false;
    bool extended = false;  // last header used an extended timestamp
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;  // timestamp field of the last header
    std::uint32_t length = 0;
    std::uint8_t typeId = 0;
    std::uint32_t streamId = 0;
    std::shared_ptr<ByteVec> body;  // message in progress, or null
  };
  Status completeMessage(std::uint32_t csid, Stream& s, std::vector<Message>& out);

  ChunkLimits limits_;
  std::uint32_t chunkSize_ = kDefaultChunkSize;
  std::map<std::uint32_t, Stream> streams_;
  // The streams of one-byte chunk ids (every stream an encoder uses), found
  // without a look-up in the map (its nodes never move).
  std::array<Stream*, 64> oneByteIds_{};
  std::uint64_t inProgress_ = 0;  // announced lengths of the messages in progress
  // Inside a chunk's data: which stream and how many bytes are still due.
  Stream* cur_ = nullptr;
  std::uint32_t curCsid_ = 0;
  std::size_t chunkLeft_ = 0;
  // The stream whose last chunk ended with its message still incomplete.
  const Stream* last_ = nullptr;
};

// Where the bytes of one chunked message come from: header bytes (from
// ChunkPlan::headers) followed by a slice of the payload, for each chunk.
struct ChunkPlan {
  struct Piece {
    std::size_t headerOffset = 0;
    std::size_t headerLength = 0;
    std::size_t payloadOffset = 0;
    std::size_t payloadLength = 0;
  };
  ByteVec headers;
  std::vector<Piece> pieces;
  void clear() {
    headers.clear();
    pieces.clear();
  }
};

// Cuts outgoing messages into chunks, compressing headers per chunk stream.
class ChunkWriter {
 public:
  // Takes effect for the next message (send the Set Chunk Size message first).
  void setChunkSize(std::uint32_t size) { chunkSize_ = size < 1 ? 1 : size; }
  std::uint32_t chunkSize() const { return chunkSize_; }

  // Appends the chunk headers of one message to plan.headers and one piece
  // per chunk; the payload itself is not touched (scatter-gather writes).
  void plan(std::uint32_t csid, std::uint8_t typeId, std::uint32_t timestamp,
            std::uint32_t streamId, std::size_t payloadSize, ChunkPlan& plan);
  // Writes a whole message (headers and payload) into `out`.
  void write(std::uint32_t csid, std::uint8_t typeId, std::uint32_t timestamp,
             std::uint32_t streamId, std::span<const std::uint8_t> payload, ByteVec& out);

 private:
  struct Last {
    bool has = false;
    std::uint32_t timestamp = 0;
    std::uint32_t length = 0;
    std::uint8_t typeId = 0;
    std::uint32_t streamId = 0;
  };
  std::uint32_t chunkSize_ = kDefaultChunkSize;
  std::map<std::uint32_t, Last> last_;
};

// Joins a plan and its payload into bytes (tests, and small control messages).
ByteVec flatten(const ChunkPlan& plan, std::span<const std::uint8_t> payload);

}  // namespace brivo::rtmp
