/*
 * Splits FLV data into codec sequence headers and playable frames in one pass over the tags.
 * parseFLVFile loads the bytes and parseFLV copies each audio or video body, so the clip does not
 * depend on the input buffer.
 */
#include "relay/filler_clip.h"

#include <algorithm>

#include "common/files.h"
#include "media/flv.h"

namespace brivo::relay {

Result<Filler> parseFLV(std::span<const std::uint8_t> data) {
  media::FlvTagReader rd(data);
  if (auto s = rd.start(); !s) return s.error();
  Filler f;
  bool first = true;
  std::uint32_t startTs = 0, maxTs = 0;
  media::FlvTag tag;
  while (rd.next(tag)) {
    // The first tag of any type sets the start, even one that is not kept as a frame. Timestamps
    // 40, 73 and 60 give a duration of 73-40 = 33 ms; maxTs never falls below startTs, so the
    // subtraction cannot wrap.
    if (first) {
      startTs = maxTs = tag.timestamp;
      first = false;
    }
    maxTs = std::max(maxTs, tag.timestamp);
    if (tag.type == media::kFlvTagAudio) {
      ByteVec body(tag.body.begin(), tag.body.end());
      if (media::isAacSequenceHeader(tag.body))
        f.audioSeqHeader = makeShared(std::move(body));
      else
        f.frames.push_back(
            FillerFrame{media::PacketKind::audio, makeShared(std::move(body)), tag.timestamp});
    } else if (tag.type == media::kFlvTagVideo) {
      ByteVec body(tag.body.begin(), tag.body.end());
      if (media::isAvcSequenceHeader(tag.body))
        f.videoSeqHeader = makeShared(std::move(body));
      else
        f.frames.push_back(
            FillerFrame{media::PacketKind::video, makeShared(std::move(body)), tag.timestamp});
    }
  }
  if (f.frames.empty()) return Error("aucune frame trouvée dans le clip généré");
  f.durationMs = maxTs - startTs;
  return f;
}

Result<Filler> parseFLVFile(const std::filesystem::path& path) {
  auto data = readFile(path);
  if (!data) return data.error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data->data());
  return parseFLV(std::span<const std::uint8_t>(p, data->size()));
}

}  // namespace brivo::relay
