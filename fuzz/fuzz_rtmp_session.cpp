// A whole server session (handshake, chunks, commands, media) fed arbitrary
// bytes after a valid handshake: the handler sees only well-formed calls and
// nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtmp/session.h"

using namespace brivo;
using namespace brivo::rtmp;

namespace {
struct Checking : SessionHandler {
  Status onAudio(std::uint32_t, SharedBytes p) override {
    if (!p) std::abort();
    return okStatus();
  }
  Status onVideo(std::uint32_t, SharedBytes p) override {
    if (!p) std::abort();
    return okStatus();
  }
  Status onSetDataFrame(std::uint32_t, SharedBytes p) override {
    if (!p) std::abort();
    return okStatus();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Checking h;
  ServerOptions opt;
  opt.maxMessageSize = 1 << 20;
  opt.maxChunkStreams = 8;
  ByteVec random(1528, 0);
  ServerSession s(h, opt, random, 0, makeNullLogger());
  ByteVec hs(1 + 2 * 1536, 0);
  hs[0] = 3;
  ByteVec out;
  if (!s.receive(hs, out).ok()) std::abort();
  std::span<const std::uint8_t> in(data, size);
  size_t step = size ? 1 + data[0] : 1;
  for (size_t pos = 0; pos < size; pos += step) {
    out.clear();
    if (!s.receive(in.subspan(pos, std::min(step, size - pos)), out).ok()) break;
  }
  return 0;
}
