// Runs both handshake sides over arbitrary bytes in arbitrary pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtmp/handshake.h"

using namespace brivo;
using namespace brivo::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  size_t step = size ? 1 + data[0] * 13 : 1;
  ByteVec random(1528, 1);
  ServerHandshake server(random, 0);
  ClientHandshake client(random, 0);
  ByteVec out, pendingS, pendingC;
  bool serverFailed = false, clientFailed = false;
  for (size_t pos = 0; pos < size; pos += step) {
    auto piece = in.subspan(pos, std::min(step, size - pos));
    if (!serverFailed) {
      pendingS.insert(pendingS.end(), piece.begin(), piece.end());
      for (;;) {
        auto r = server.feed(pendingS, out);
        if (!r.ok()) {
          serverFailed = true;
          break;
        }
        if (*r > pendingS.size()) std::abort();
        pendingS.erase(pendingS.begin(), pendingS.begin() + *r);
        if (*r == 0) break;
      }
    }
    if (!clientFailed) {
      pendingC.insert(pendingC.end(), piece.begin(), piece.end());
      auto r = client.feed(pendingC, out);
      if (!r.ok())
        clientFailed = true;
      else
        pendingC.erase(pendingC.begin(), pendingC.begin() + *r);
    }
  }
  if (out.size() > 3073 + 1536) std::abort();
  return 0;
}
