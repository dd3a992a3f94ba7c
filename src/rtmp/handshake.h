#pragma once
// The RTMP handshake (simple form): C0 C1 / S0 S1 S2 / C2, 1536-byte packets.
// The server accepts the digest form that OBS and ffmpeg send: it answers
// with a zero version field in S1, which tells such clients to skip digest
// checks, and echoes C1 as S2. Pure codecs: bytes in, bytes to send out.
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/result.h"

namespace brivo::rtmp {

inline constexpr size_t kHandshakeSize = 1536;
inline constexpr std::uint8_t kRtmpVersion = 3;

// Server side. Feed bytes as they arrive; whole packets are consumed, a
// partial packet is left for the next call ("need more": 0 consumed).
class ServerHandshake {
 public:
  // random: the 1528 random bytes of S1; epochMs: its time field.
  ServerHandshake(std::span<const std::uint8_t> random, std::uint32_t epochMs);
  // Returns the bytes consumed from `in`; appends S0 S1 S2 to `out` once C0 C1
  // are complete. An error ends the connection.
  Result<size_t> feed(std::span<const std::uint8_t> in, ByteVec& out);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { WaitC0C1, WaitC2, Done };
  State state_ = State::WaitC0C1;
  ByteVec s1_;
};

// Client side: start() gives C0 C1; feed() consumes S0 S1 S2 and gives C2.
class ClientHandshake {
 public:
  ClientHandshake(std::span<const std::uint8_t> random, std::uint32_t epochMs);
  void start(ByteVec& out);
  Result<size_t> feed(std::span<const std::uint8_t> in, ByteVec& out);
  bool done() const { return done_; }

 private:
  ByteVec c1_;
  bool done_ = false;
};

}  // namespace brivo::rtmp
