#pragma once
// A picture the user supplied (card frame, avatar, logo), recognised by its
// first bytes and checked for size before ffmpeg reads it with its format
// forced.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace brivo::highlights {

struct ImageInfo {
  std::string demuxer;  // "png_pipe", "jpeg_pipe" or "webp_pipe"
  int width = 0, height = 0;
};
// PNG, JPEG or WebP by their first bytes, 1..4096 pixels each way. Errors:
// "image illisible", "format d'image non reconnu", "taille d'image refusée".
Result<ImageInfo> checkUserImage(const std::filesystem::path& p);

}  // namespace brivo::highlights
