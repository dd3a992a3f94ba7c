#pragma once
// A filler clip in memory: the frames of a rendered FLV file, ready to be
// sent as RTMP payloads in a loop. Immutable once built and shared by
// reference.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "media/packet.h"

namespace brivo::relay {

struct FillerFrame {
  media::PacketKind kind = media::PacketKind::video;  // audio or video
  SharedBytes payload;                                // the FLV tag body
  std::uint32_t tsMs = 0;
};

struct Filler {
  SharedBytes videoSeqHeader;  // may be empty
  SharedBytes audioSeqHeader;  // may be empty
  std::vector<FillerFrame> frames;
  std::uint32_t durationMs = 0;
};
using FillerPtr = std::shared_ptr<const Filler>;

// Builds a filler clip from a whole FLV file in memory: the AVC and AAC
// sequence headers (the last of each wins), every other audio and video tag
// as a frame in file order, and the loop length (largest timestamp minus the
// first tag's). Errors: "ce n'est pas un fichier FLV valide",
// "aucune frame trouvée dans le clip généré".
Result<Filler> parseFLV(std::span<const std::uint8_t> data);
// Reads `path` whole and parses it.
Result<Filler> parseFLVFile(const std::filesystem::path& path);

}  // namespace brivo::relay
