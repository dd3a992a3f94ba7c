// The multipart reader on arbitrary bodies: fed whole, then cut in pieces at
// offsets taken from the input, it must give the same parts and the same
// verdict.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/multipart.h"

namespace {

struct Outcome {
  std::vector<std::string> events;  // "b:name/file", "d:bytes", "e"
  bool ok = true;
  bool done = false;
};

Outcome run(std::string_view body, const std::vector<size_t>& cuts) {
  Outcome o;
  brivo::web::MultipartParser p("XyZ", 256);
  brivo::web::MultipartSink sink;
  std::string data;
  sink.begin = [&](const brivo::web::PartHeader& h) {
    o.events.push_back("b:" + h.name + "/" + h.filename + "/" + h.contentType);
    return brivo::okStatus();
  };
  sink.data = [&](std::string_view d) {
    data.append(d);
    return brivo::okStatus();
  };
  sink.end = [&] {
    o.events.push_back("d:" + data);
    o.events.push_back("e");
    data.clear();
    return brivo::okStatus();
  };
  size_t from = 0;
  for (size_t c : cuts) {
    if (c < from || c > body.size()) continue;
    if (!p.feed(body.substr(from, c - from), sink)) return o.ok = false, o;
    from = c;
  }
  if (!p.feed(body.substr(from), sink)) return o.ok = false, o;
  o.done = p.done();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  Outcome whole = run(body, {});
  std::vector<size_t> cuts;
  for (size_t c = data[0] % 7 + 1; c < body.size(); c += data[1] % 97 + 1) cuts.push_back(c);
  Outcome pieces = run(body, cuts);
  if (whole.ok != pieces.ok) __builtin_trap();
  if (whole.ok && (whole.done != pieces.done || whole.events != pieces.events)) __builtin_trap();
  return 0;
}
