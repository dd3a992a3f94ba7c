/*
 * Turns FLV files into relay packets and measures media files by running ffmpeg and ffprobe. The
 * probes report failure through their return value, an error text, an empty list or -1, so the
 * calling test makes the assertion. They keep no state between calls.
 */
#include "hl_support.h"

#include <cmath>
#include <sstream>

#include "e2e_support.h"
#include "platform/process.h"

namespace brivo::test {

namespace fs = std::filesystem;

namespace {
platform::ProcessOptions opts() {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(300);
  return o;
}
}  // namespace

std::vector<media::PacketPtr> packetsOf(const fs::path& flv, TimePoint base) {
  std::vector<media::PacketPtr> out;
  for (auto& t : readTags(flv)) {
    // FLV tag type 8 is audio and 9 is video; script data is dropped.
    if (t.type != 8 && t.type != 9) continue;
    auto p = std::make_shared<media::Packet>();
    p->kind = t.type == 9 ? media::PacketKind::video : media::PacketKind::audio;
    p->timestamp = t.timestamp;
    p->payload = makeShared(t.body);
    // A tag stamped 2500 counts as received 2.5 s after base, so no real waiting is needed.
    p->recvAt = base + std::chrono::milliseconds(t.timestamp);
    out.push_back(p);
  }
  return out;
}

std::string decodeErrors(const fs::path& file) {
  // The null muxer decodes everything and writes nothing, so an empty result means exit code 0 and
  // no message.
  auto r = platform::runProcess(
      {"ffmpeg", "-hide_banner", "-v", "error", "-i", file.string(), "-f", "null", "-"}, opts());
  if (!r) return r.error().message();
  if (r->exitCode != 0) return "exit " + std::to_string(r->exitCode) + ": " + r->output;
  return r->output;
}

std::vector<long> probeDts(const fs::path& file, const std::string& stream) {
  std::vector<long> ts;
  auto r =
      platform::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                            "packet=dts_time", "-of", "csv=p=0", file.string()},
                           opts());
  if (!r) return ts;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("N/A")) continue;
    // Seconds become rounded milliseconds: 0.016667 gives 17.
    ts.push_back(std::lround(std::stod(line) * 1000));
  }
  return ts;
}

double probeDuration(const fs::path& file) {
  auto r = platform::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "csv=p=0", file.string()},
                                opts());
  if (!r || r->exitCode != 0) return -1;
  // stod throws on empty or non-numeric output such as N/A.
  try {
    return std::stod(r->output);
  } catch (...) {
    return -1;
  }
}

}  // namespace brivo::test
