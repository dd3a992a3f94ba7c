/*
 * Reads a picture's dimensions from its header without decoding it. checkUserImage matches the
 * signature, names the ffmpeg demuxer and takes the size from fixed offsets for PNG and WebP; for
 * JPEG it hands the open stream to jpegSize, which searches the segments. All formats end in the
 * same size check.
 */
#include "highlights/user_image.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>

namespace brivo::highlights {

namespace fs = std::filesystem;

namespace {

// The casts come before the shifts because a byte of 0x80 or more moved up 24 bits would not fit
// an int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}
std::uint32_t le24(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

// Walks JPEG markers up to the first start-of-frame.
bool jpegSize(std::ifstream& f, int& w, int& h) {
  // The caller has already read 32 bytes, so the position is set back to just after the two-byte
  // start marker.
  f.seekg(2);
  for (int guard = 0; guard < 512; ++guard) {
    unsigned char m[4];
    if (!f.read(reinterpret_cast<char*>(m), 4) || m[0] != 0xFF) return false;
    const unsigned marker = m[1];
    const unsigned len = (unsigned(m[2]) << 8) | m[3];
    // The length counts its own two bytes; a smaller value would wrap the unsigned len - 2 below.
    if (len < 2) return false;
    // C4, C8 and CC lie in the same range but do not start a frame, so they carry no size.
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // s[0] is the sample precision; height comes before width.
      unsigned char s[5];
      if (!f.read(reinterpret_cast<char*>(s), 5)) return false;
      h = (s[1] << 8) | s[2];
      w = (s[3] << 8) | s[4];
      return true;
    }
    f.seekg(len - 2, std::ios::cur);
  }
  return false;
}

}  // namespace

Result<ImageInfo> checkUserImage(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The fixed offsets below reach b[29], so this one read covers them, and a file shorter than 32
  // bytes is refused.
  std::array<unsigned char, 32> b{};
  if (!f || !f.read(reinterpret_cast<char*>(b.data()), b.size())) return Error("image illisible");
  ImageInfo info;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::equal(kPng, kPng + 8, b.begin())) {
    if (std::string_view(reinterpret_cast<const char*>(&b[12]), 4) != "IHDR")
      return Error("image illisible");
    info.demuxer = "png_pipe";
    // Capping before the cast keeps a huge value positive as an int, and the size check then
    // refuses it.
    info.width = static_cast<int>(std::min<std::uint32_t>(be32(&b[16]), 1u << 30));
    info.height = static_cast<int>(std::min<std::uint32_t>(be32(&b[20]), 1u << 30));
  } else if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    info.demuxer = "jpeg_pipe";
    if (!jpegSize(f, info.width, info.height)) return Error("image illisible");
  } else if (std::string_view(reinterpret_cast<const char*>(b.data()), 4) == "RIFF" &&
             std::string_view(reinterpret_cast<const char*>(&b[8]), 4) == "WEBP") {
    info.demuxer = "webp_pipe";
    const std::string_view chunk(reinterpret_cast<const char*>(&b[12]), 4);
    if (chunk == "VP8X") {
      // Each side is stored minus one in 24 bits: bytes 7F 07 00 are 1919, so the width is 1920.
      info.width = static_cast<int>(le24(&b[24]) + 1);
      info.height = static_cast<int>(le24(&b[27]) + 1);
    } else if (chunk == "VP8L") {
      // Two 14-bit fields, each a side minus one, with the width in the low bits.
      const std::uint32_t v = b[21] | (b[22] << 8) | (b[23] << 16) | (std::uint32_t(b[24]) << 24);
      info.width = static_cast<int>((v & 0x3FFF) + 1);
      info.height = static_cast<int>(((v >> 14) & 0x3FFF) + 1);
    } else if (chunk == "VP8 ") {
      // The top two bits are a scaling hint, not part of the size.
      info.width = (b[26] | (b[27] << 8)) & 0x3FFF;
      info.height = (b[28] | (b[29] << 8)) & 0x3FFF;
    } else {
      return Error("format d'image non reconnu");
    }
  } else {
    return Error("format d'image non reconnu");
  }
  if (info.width < 1 || info.height < 1 || info.width > 4096 || info.height > 4096)
    return Error("taille d'image refusée");
  return info;
}

}  // namespace brivo::highlights
