#pragma once
// FLV container: a reader that turns a clip into ready-to-send RTMP payloads
// (the filler clip) and a writer for headers and tags (highlight segments).
// Both work on memory only; parseFLVFile is the thin file-reading wrapper.
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/bytes.h"
#include "common/result.h"
#include "relay/packet.h"

namespace brivo::rtmp {

inline constexpr std::uint8_t kFlvTagAudio = 8;
inline constexpr std::uint8_t kFlvTagVideo = 9;
inline constexpr std::uint8_t kFlvTagScript = 18;
inline constexpr size_t kFlvHeaderSize = 9;
inline constexpr size_t kFlvTagHeaderSize = 11;

// Audio body whose codec is AAC (high nibble 10) and packet type 0.
bool isAacSequenceHeader(std::span<const std::uint8_t> body);
// Video body starting 0x17 0x00: AVC keyframe carrying the decoder config.
bool isAvcSequenceHeader(std::span<const std::uint8_t> body);

// One tag as found in a file; `body` points into the parsed buffer.
struct FlvTag {
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;  // 24 bits plus the extension byte on top
  std::span<const std::uint8_t> body;
};

// Reads the header and then one tag per call. A tag whose body runs past the
// end stops the walk (a truncated last tag is ignored).
class FlvTagReader {
 public:
  explicit FlvTagReader(std::span<const std::uint8_t> data) : data_(data) {}
  // Checks the signature and places the cursor on the first tag.
  // Error: "ce n'est pas un fichier FLV valide".
  Status start();
  // False when no complete tag remains.
  bool next(FlvTag& tag);

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t off_ = 0;
};

// Builds a filler clip from a whole FLV file in memory: the AVC and AAC
// sequence headers (the last of each wins), every other audio and video tag
// as a frame in file order, and the loop length (largest timestamp minus the
// first tag's). Errors: "ce n'est pas un fichier FLV valide",
// "aucune frame trouvée dans le clip généré".
Result<Filler> parseFLV(std::span<const std::uint8_t> data);
// Reads `path` whole and parses it.
Result<Filler> parseFLVFile(const std::filesystem::path& path);

// Appends the 9-byte file header (version 1, flags audio 0x04 / video 0x01,
// header length 9) and the first previous-tag-size field (0).
void appendFlvHeader(ByteVec& out, bool hasAudio = true, bool hasVideo = true);
// Appends one tag: type, 24-bit body length, timestamp (low 24 bits then the
// high 8 bits), stream id 0, the body, and the previous-tag-size field
// (body length + 11). A body longer than 16 MiB - 1 cannot be stored: false
// and nothing appended.
bool appendFlvTag(ByteVec& out, std::uint8_t type, std::uint32_t timestamp,
                  std::span<const std::uint8_t> body);

}  // namespace brivo::rtmp
