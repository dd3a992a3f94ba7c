#pragma once
// FLV container: a tag reader over a whole file in memory, a writer for the
// file header and tags, and the AAC/AVC sequence-header checks on tag bodies.
// Pure codecs: no I/O.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/result.h"

namespace brivo::media {

inline constexpr std::uint8_t kFlvTagAudio = 8;
inline constexpr std::uint8_t kFlvTagVideo = 9;
inline constexpr std::uint8_t kFlvTagScript = 18;
inline constexpr std::size_t kFlvHeaderSize = 9;
inline constexpr std::size_t kFlvTagHeaderSize = 11;

// Audio body whose codec is AAC (high nibble 10) and packet type 0.
bool isAacSequenceHeader(std::span<const std::uint8_t> body);
// Video body starting 0x17 0x00: AVC keyframe carrying the decoder config.
bool isAvcSequenceHeader(std::span<const std::uint8_t> body);

// One tag as found in a file; `body` points into the buffer being read.
struct FlvTag {
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;  // 24 bits plus the extension byte on top
  std::span<const std::uint8_t> body;
};

// Reads the header and then one tag per call. A tag whose body runs past the
// end stops the walk (a truncated last tag is ignored). The buffer must
// outlive the reader and the tags it hands out.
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

// Appends the 9-byte file header (version 1, flags audio 0x04 / video 0x01,
// header length 9) and the first previous-tag-size field (0).
void appendFlvHeader(ByteVec& out, bool hasAudio = true, bool hasVideo = true);
// Appends one tag: type, 24-bit body length, timestamp (low 24 bits then the
// high 8 bits), stream id 0, the body, and the previous-tag-size field
// (body length + 11). A body longer than 16 MiB - 1 cannot be stored: false
// and nothing appended.
bool appendFlvTag(ByteVec& out, std::uint8_t type, std::uint32_t timestamp,
                  std::span<const std::uint8_t> body);

}  // namespace brivo::media
