/*
 * Runs both ends of the RTMP opening exchange over byte buffers, without touching a socket. Each
 * side builds its own packet once, at construction. feed() then consumes a whole group of packets
 * or nothing, so the caller keeps unconsumed bytes and passes them again with more appended. The
 * client must send what start() gives before it can expect an answer.
 */
#include "rtmp/handshake.h"

#include <algorithm>

namespace brivo::rtmp {

namespace {

ByteVec makePacket(std::span<const std::uint8_t> random, std::uint32_t epochMs) {
  // Zero-filled first, so a random span shorter than 1528 bytes leaves zeros at the end; a longer
  // one is cut.
  ByteVec p(kHandshakeSize, 0);
  p[0] = static_cast<std::uint8_t>(epochMs >> 24);
  p[1] = static_cast<std::uint8_t>(epochMs >> 16);
  p[2] = static_cast<std::uint8_t>(epochMs >> 8);
  p[3] = static_cast<std::uint8_t>(epochMs);
  // bytes 4..7 stay zero: simple handshake
  std::copy_n(random.begin(), std::min(random.size(), kHandshakeSize - 8), p.begin() + 8);
  return p;
}

}  // namespace

ServerHandshake::ServerHandshake(std::span<const std::uint8_t> random, std::uint32_t epochMs)
    : s1_(makePacket(random, epochMs)) {}

Result<size_t> ServerHandshake::feed(std::span<const std::uint8_t> in, ByteVec& out) {
  switch (state_) {
    case State::WaitC0C1: {
      if (in.empty()) return size_t{0};
      // Checked before the size, so a wrong version fails on the first byte instead of waiting for
      // 1537.
      if (in[0] != kRtmpVersion) return errorf("version RTMP {} non prise en charge", in[0]);
      if (in.size() < 1 + kHandshakeSize) return size_t{0};
      out.push_back(kRtmpVersion);
      out.insert(out.end(), s1_.begin(), s1_.end());
      out.insert(out.end(), in.begin() + 1, in.begin() + 1 + kHandshakeSize);  // S2 = C1
      state_ = State::WaitC2;
      // A C2 already in `in` is left there: it takes another call to reach Done.
      return 1 + kHandshakeSize;
    }
    case State::WaitC2:
      // C2 is not checked: clients using the digest form answer with a digest.
      if (in.size() < kHandshakeSize) return size_t{0};
      state_ = State::Done;
      return kHandshakeSize;
    case State::Done:
      return size_t{0};
  }
  return size_t{0};
}

ClientHandshake::ClientHandshake(std::span<const std::uint8_t> random, std::uint32_t epochMs)
    : c1_(makePacket(random, epochMs)) {}

void ClientHandshake::start(ByteVec& out) {
  out.push_back(kRtmpVersion);
  out.insert(out.end(), c1_.begin(), c1_.end());
}

Result<size_t> ClientHandshake::feed(std::span<const std::uint8_t> in, ByteVec& out) {
  if (done_ || in.empty()) return size_t{0};
  if (in[0] != kRtmpVersion) return errorf("version RTMP {} du serveur non prise en charge", in[0]);
  // 1 + 2 * 1536 = 3073 bytes; whatever follows them is already chunk data and stays with the
  // caller.
  if (in.size() < 1 + 2 * kHandshakeSize) return size_t{0};
  // C2 = S1; S2 is not checked (servers using the digest form sign it).
  out.insert(out.end(), in.begin() + 1, in.begin() + 1 + kHandshakeSize);
  done_ = true;
  return 1 + 2 * kHandshakeSize;
}

}  // namespace brivo::rtmp
