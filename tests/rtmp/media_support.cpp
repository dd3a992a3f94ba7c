/*
 * Runs ffmpeg to encode test clips and parses FLV files back into tags. makeTestFlv wraps the
 * arguments from testSourceArgs with the program name and the output file, while readFlvTags works
 * alone on bytes loaded in memory.
 */
#include "media_support.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::test {

std::vector<FlvTag> readFlvTags(const std::filesystem::path& file) {
  std::string d = readText(file);
  std::vector<FlvTag> tags;
  if (d.size() < 13 || d.compare(0, 3, "FLV") != 0) return tags;
  auto u = [&](size_t i) { return static_cast<std::uint8_t>(d[i]); };
  // Bytes 5 to 8 give the header length, big-endian; 4 more skip the first back pointer, so a
  // length of 9 puts the first tag at 13.
  size_t pos = (u(5) << 24 | u(6) << 16 | u(7) << 8 | u(8)) + 4;
  while (pos + 11 <= d.size()) {
    FlvTag t;
    t.type = u(pos) & 0x1F;
    size_t size = u(pos + 1) << 16 | u(pos + 2) << 8 | u(pos + 3);
    // The fourth byte is the highest: 00 00 21 01 reads as 0x01000021.
    t.timestamp = static_cast<std::uint32_t>(u(pos + 4) << 16 | u(pos + 5) << 8 | u(pos + 6)) |
                  static_cast<std::uint32_t>(u(pos + 7)) << 24;
    // A tag cut short ends the loop; the whole ones before it are kept.
    if (pos + 11 + size + 4 > d.size()) break;
    t.body.assign(d.begin() + pos + 11, d.begin() + pos + 11 + size);
    tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return tags;
}

std::vector<std::string> testSourceArgs(double seconds) {
  std::string t = fmt::format("{}", seconds);
  // The lavfi sources never end by themselves: -t, placed after both inputs, limits the output.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=size=640x360:rate=30",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:sample_rate=44100",
          "-t",
          t,
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-g",
          "30",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-b:a",
          "128k"};
}

bool makeTestFlv(const std::filesystem::path& out, double seconds) {
  std::vector<std::string> argv{"ffmpeg", "-y"};
  auto src = testSourceArgs(seconds);
  argv.insert(argv.end(), src.begin(), src.end());
  argv.insert(argv.end(), {"-f", "flv", out.string()});
  auto r = platform::runProcess(argv, {std::chrono::seconds(120)});
  return r.ok() && r->exitCode == 0;
}

}  // namespace brivo::test
