#pragma once
// Streams for the highlights tests: a real encoded FLV turned back into the
// packets the relay would have pushed, arriving at the pace of their
// timestamps from a chosen instant.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "media/packet.h"

namespace brivo::test {

using TimePoint = std::chrono::steady_clock::time_point;

// Audio and video tags of `flv` as packets received at base + timestamp.
std::vector<media::PacketPtr> packetsOf(const std::filesystem::path& flv, TimePoint base);

// Whether ffmpeg decodes the whole file without a word on stderr.
std::string decodeErrors(const std::filesystem::path& file);
// DTS in ms of every packet of one stream ("v:0" or "a:0") as ffprobe reads them.
std::vector<long> probeDts(const std::filesystem::path& file, const std::string& stream);
// ffprobe's container duration in seconds (-1 when unreadable).
double probeDuration(const std::filesystem::path& file);

}  // namespace brivo::test
