#pragma once
// Per-system details of the media tools, kept header-only: the name of the
// ffmpeg program cached in the data directory, whether that program may be
// fetched from the companion service, and the bold font used to write text
// on pictures.
#include <filesystem>
#include <vector>

#include "platform/platform.h"

namespace brivo::platform {

#ifdef _WIN32
inline constexpr const char* kBundledFFmpegName = "ffmpeg.exe";
// Windows has no system ffmpeg: a copy may be fetched (and verified).
inline constexpr bool kFFmpegDownloadable = true;
#else
inline constexpr const char* kBundledFFmpegName = "ffmpeg";
// Linux relies on the distribution's ffmpeg; nothing is fetched.
inline constexpr bool kFFmpegDownloadable = false;
#endif

// Fonts the installer puts beside the program (Noto Sans, from Debian's
// fonts-noto-core): text on pictures needs no font of the system's.
inline std::filesystem::path shippedFont(const char* name) {
  auto dir = programDir();
  return dir.empty() ? std::filesystem::path() : dir / "fonts" / name;
}

// Bold sans-serif fonts, most preferred first.
inline std::vector<std::filesystem::path> overlayFontCandidates() {
#ifdef _WIN32
  return {"C:/Windows/Fonts/arialbd.ttf", shippedFont("NotoSans-Bold.ttf")};
#else
  // fonts-dejavu-core (scripts/install-deps).
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
#endif
}

// Fonts for large numbers drawn over video (highlight counters): bold
// italic where the system has one, else bold.
inline std::vector<std::filesystem::path> counterFontCandidates() {
#ifdef _WIN32
  return {"C:/Windows/Fonts/arialbi.ttf", "C:/Windows/Fonts/arialbd.ttf",
          shippedFont("NotoSans-BoldItalic.ttf"), shippedFont("NotoSans-Bold.ttf")};
#else
  // DejaVuSans-BoldOblique comes with fonts-dejavu-extra, when installed.
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf",
          "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
#endif
}

}  // namespace brivo::platform
