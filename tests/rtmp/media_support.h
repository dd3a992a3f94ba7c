#pragma once
// Test media: a short H.264/AAC clip encoded by ffmpeg from its lavfi test
// sources, and a minimal FLV tag reader to compare what went over RTMP.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brivo::test {

struct FlvTag {
  std::uint8_t type = 0;  // 8 audio, 9 video, 18 script data
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> body;
};

// Every tag of an FLV file (empty on a read error).
std::vector<FlvTag> readFlvTags(const std::filesystem::path& file);

// The ffmpeg arguments of the test sources and encoders (before the output).
std::vector<std::string> testSourceArgs(double seconds);

// Encodes `seconds` of test video and audio into an FLV file. True on success.
bool makeTestFlv(const std::filesystem::path& out, double seconds);

}  // namespace brivo::test
