#pragma once
// The frame rate of a captured stream. OBS's RTMP timestamps are whole
// milliseconds (16, 17, 17, 16… at 60 fps), so ffmpeg guesses a wrong rate
// from them (62.5 for 60): the rate is taken from OBS's onMetaData when it
// sent one, else from the spacing of the video timestamps, snapped to the
// common rates (60000/1001 for 59.94), and written into the segment and
// every ffmpeg command. Pure codecs: no I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "media/packet.h"

namespace brivo::highlights {

struct FrameRate {
  constexpr FrameRate(int n = 60, int d = 1) : num(n), den(d) {}
  int num, den;
  double fps() const { return double(num) / den; }
  // "60" or "60000/1001", as ffmpeg's -r and fps= take it.
  std::string text() const;
  bool operator==(const FrameRate&) const = default;
};

// The common rate within 0.5 % of `fps` (23.976 to 240, the NTSC ones as
// n*1000/1001), else `fps` rounded; none outside 1…480.
std::optional<FrameRate> snapFrameRate(double fps);

// The `framerate` of an onMetaData data message (the AMF0 values after
// "@setDataFrame", or a script tag's body); none without one.
std::optional<double> metadataFrameRate(std::span<const std::uint8_t> body);

// The rate the video timestamps (ms, decode order) are spaced at: the
// average step over the steps no longer than 1.5 times the median, so
// frames dropped on the way leave no gap in it. None with fewer than 10 steps.
std::optional<double> timestampFrameRate(const std::vector<std::uint32_t>& videoTimestamps);
std::optional<double> timestampFrameRate(std::span<const media::PacketPtr> packets);

// "60", "50" or "60000/1001" (1 to 480 frames a second); none otherwise.
std::optional<FrameRate> parseFrameRate(std::string_view text);
// The first "<n> fps" of ffmpeg's report on a file, snapped.
std::optional<FrameRate> probeFrameRate(std::string_view ffmpegOutput);

// The body of a script tag "onMetaData" {framerate: fps}.
ByteVec onMetaDataBody(double fps);

// The rate of a segment file's bytes: its onMetaData framerate, else its
// video tags' timestamps; none for what is not an FLV file.
std::optional<FrameRate> segmentFrameRate(std::span<const std::uint8_t> flv);

}  // namespace brivo::highlights
