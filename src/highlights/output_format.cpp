/*
 * Settles the one size and frame rate for a set of plays and tells whether their segments share
 * one encoder setup. outputFormat takes the segment of the lowest round, has ffmpeg report its
 * size and reads its bytes for the rate; a configured "720" or "1080" then overrides the size but
 * not the rate. sameStreamSetup compares the codec headers of the segments byte for byte and stops
 * at the first difference.
 */
#include "highlights/output_format.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/files.h"
#include "media/flv.h"

namespace brivo::highlights {

OutputFormat outputFormat(relay::FFmpegTool& ff, const std::vector<Play>& plays, const Config& c) {
  const Play* first = nullptr;
  // The strict comparison keeps the earlier entry when two share the lowest round. Without plays
  // `first` stays null and the fallbacks below decide.
  for (const auto& p : plays)
    if (!first || p.round < first->round) first = &p;
  relay::MediaSize size;
  std::optional<FrameRate> rate;
  if (first) {
    // ffmpeg reports the streams, then fails for want of an output.
    const auto run = ff.exec({"-hide_banner", "-f", "flv", "-i", first->segment.string()},
                             std::chrono::seconds(60));
    size = relay::parseMediaResolution(run.output);
    // The rate from the segment itself: ffmpeg's guess from millisecond
    // timestamps is off (62.5 for 60) when OBS sent no onMetaData.
    if (auto bytes = readFile(first->segment))
      rate =
          segmentFrameRate({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!rate) rate = probeFrameRate(run.output);
  }
  OutputFormat f;
  if (c.hlResolution == "720") {
    f.width = 1280;
    f.height = 720;
  } else if (c.hlResolution == "1080") {
    f.width = 1920;
    f.height = 1080;
  } else if (size.found && size.width >= 2 && size.height >= 2) {
    // Clearing the lowest bit rounds down to an even number: 1365x767 becomes 1364x766, and
    // sourceSize is then false because the pictures would have to be scaled.
    f.width = size.width & ~1;
    f.height = size.height & ~1;
    f.sourceSize = f.width == size.width && f.height == size.height;
  } else {
    f.width = c.fillerWidth > 0 ? c.fillerWidth : 1920;
    f.height = c.fillerHeight > 0 ? c.fillerHeight : 1080;
  }
  f.fps = rate.value_or(FrameRate{});
  return f;
}

namespace {

// The video and audio sequence headers of a segment file; empty when absent.
std::pair<std::string, std::string> streamHeaders(const std::filesystem::path& seg) {
  auto bytes = readFile(seg);
  if (!bytes) return {};
  media::FlvTagReader r({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  if (!r.start()) return {};
  std::string v, a;
  media::FlvTag tag;
  // Stops as soon as both headers are found, so a long segment is not walked to its end.
  while ((v.empty() || a.empty()) && r.next(tag)) {
    const std::string body(reinterpret_cast<const char*>(tag.body.data()), tag.body.size());
    if (tag.type == media::kFlvTagVideo && v.empty() && media::isAvcSequenceHeader(tag.body))
      v = body;
    if (tag.type == media::kFlvTagAudio && a.empty() && media::isAacSequenceHeader(tag.body))
      a = body;
  }
  return {v, a};
}

}  // namespace

bool sameStreamSetup(const std::vector<Play>& plays) {
  std::optional<std::pair<std::string, std::string>> first;
  for (const auto& p : plays) {
    auto h = streamHeaders(p.segment);
    // A segment that can't be read or lacks either header counts as different, so audio is
    // required too.
    if (h.first.empty() || h.second.empty()) return false;
    if (!first)
      first = h;
    else if (h != *first)
      return false;
  }
  return first.has_value();
}

}  // namespace brivo::highlights
