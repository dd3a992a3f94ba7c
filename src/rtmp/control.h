#pragma once
// The message layer of one connection, shared by both ends and free of
// sockets: chunks received become messages, and the protocol control messages
// are dealt with here, once. Set Chunk Size and Abort apply to the chunk
// reader, Window Acknowledgement Size sets how often we acknowledge, every
// byte received counts toward the next acknowledgement, and a ping request is
// answered with its own timestamp. Every message, control ones included, is
// still handed to the caller in order. Answers go into a caller's buffer.
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "rtmp/chunk.h"
#include "rtmp/message.h"

namespace brivo::rtmp {

class ControlLayer {
 public:
  explicit ControlLayer(ChunkLimits limits = {}) : reader_(limits) {}

  // Counts bytes of the connection read elsewhere (the handshake):
  // acknowledgements count every byte received.
  void countReceived(std::size_t n) { bytesIn_ += n; }

  // Counts `in` and reads the messages it completes, after the bytes kept
  // from the last call (a header cut by a read). Each message goes through
  // the control handling, then to `onMessage(const Message&) -> Status`;
  // answers and a due acknowledgement are appended to `out`. An error (the
  // peer's garbage, or one from onMessage, after which no later message is
  // handed out) means the connection must end.
  template <class OnMessage>
  Status receive(std::span<const std::uint8_t> in, ByteVec& out, OnMessage&& onMessage);

  // Writes one whole message into `out` with this connection's chunk writer.
  void write(std::uint32_t csid, std::uint8_t typeId, std::uint32_t timestamp,
             std::uint32_t streamId, std::span<const std::uint8_t> payload, ByteVec& out) {
    writer_.write(csid, typeId, timestamp, streamId, payload, out);
  }
  void writeControl(std::uint8_t typeId, std::span<const std::uint8_t> body, ByteVec& out) {
    writer_.write(kCsidControl, typeId, 0, 0, body, out);
  }
  // Announces our chunk size in `out` and uses it from the next message on
  // (clamped to what the protocol allows).
  void setChunkSize(std::uint32_t size, ByteVec& out);

  ChunkWriter& writer() { return writer_; }
  std::uint32_t chunkSize() const { return writer_.chunkSize(); }
  std::uint32_t peerChunkSize() const { return reader_.chunkSize(); }
  // The acknowledgement window the peer asked for (0: none yet).
  std::uint32_t peerWindow() const { return peerWindow_; }
  std::uint64_t bytesReceived() const { return bytesIn_; }

  // How many bytes are worth waiting for before the next read while media
  // streams in: the rest of the message in progress, or between messages a
  // header and the start of a body (encoders write a header and its body
  // apart, and a wake-up for the header alone is wasted); never past the byte
  // that calls for our next acknowledgement. 1 while a header cut by the last
  // read is kept (it is not measured).
  std::size_t bytesWorthWaitingFor() const;

 private:
  Status control(const Message& m, ByteVec& out);
  void acknowledgeIfDue(ByteVec& out);

  ChunkReader reader_;
  ChunkWriter writer_;
  ByteVec pending_;  // bytes received but not consumed yet (a partial header)
  ByteVec joined_;   // pending_ and the bytes after it, while receive() runs
  std::vector<Message> msgs_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t lastAck_ = 0;
  std::uint32_t peerWindow_ = 0;
};

template <class OnMessage>
Status ControlLayer::receive(std::span<const std::uint8_t> in, ByteVec& out,
                             OnMessage&& onMessage) {
  bytesIn_ += in.size();
  std::span<const std::uint8_t> data = in;
  if (!pending_.empty()) {
    // Both buffers keep their room from one read to the next.
    joined_.swap(pending_);
    joined_.insert(joined_.end(), in.begin(), in.end());
    data = joined_;
  } else {
    joined_.clear();
  }
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto r = reader_.feed(data.subspan(pos), msgs_);
    if (!r) {
      msgs_.clear();
      return r.error().wrap("lecture des chunks");
    }
    pos += *r;
    for (const auto& m : msgs_) {
      Status st = control(m, out);
      if (st) st = onMessage(m);
      if (!st) {
        msgs_.clear();
        return st;
      }
    }
    msgs_.clear();
    if (*r == 0) break;
  }
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  // The reader stops only before an incomplete chunk header.
  if (pending_.size() > 64) return Error("en-tête trop long");
  acknowledgeIfDue(out);
  return okStatus();
}

}  // namespace brivo::rtmp
