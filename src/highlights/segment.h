#pragma once
// A captured play's stream written as an FLV file: onMetaData with the
// stream's frame rate (when known), the sequence headers at 0, then every
// audio and video packet with timestamps relative to the first packet (a
// keyframe).
#include <filesystem>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/result.h"
#include "highlights/frame_rate.h"
#include "media/packet.h"

namespace brivo::highlights {

// Streams the tags to "<path>.part" as they are cut and renames it to
// `path` at the end, so a reader never sees half a segment. Packets stamped
// before the first one (audio interleaved just ahead of the keyframe) are
// dropped, so relative timestamps never wrap; sequence headers inside the
// list are not repeated. Errors: "aucun paquet", or the write's cause.
Status writeSegmentFlv(const std::filesystem::path& path, const SharedBytes& videoHeader,
                       const SharedBytes& audioHeader, std::span<const media::PacketPtr> packets,
                       std::optional<FrameRate> rate = std::nullopt);

}  // namespace brivo::highlights
