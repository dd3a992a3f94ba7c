#pragma once
// The pictures around a highlight card: the user's own images in the HUD
// folder (frame artwork, logo, avatar, preview background), the opaque part
// of the frame artwork, and the cropped frame the control panel previews.
// Pictures are decoded by ffmpeg; only the alpha scan is done here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/result.h"
#include "relay/ffmpeg.h"

namespace brivo::highlights {

// Size of the frame card: the frame's opaque part is scaled to it.
inline constexpr int kFrameCardW = 1472;
inline constexpr int kFrameCardH = 358;

// "<dir>/<base>" plus the first of ".png", ".jpg", ".jpeg", ".webp" that
// exists as a regular file.
std::optional<std::filesystem::path> fileWithExt(const std::filesystem::path& dir,
                                                 std::string_view base);
// The user's images in the HUD folder ("hl_frame" selects the frame card).
std::optional<std::filesystem::path> frameFile(const std::filesystem::path& hudDir);
std::optional<std::filesystem::path> avatarFile(const std::filesystem::path& hudDir);
std::optional<std::filesystem::path> previewBgFile(const std::filesystem::path& hudDir);
// The user's "hl_logo", else the program's own logo written (once, then
// kept while its bytes match) as "brivo_logo.png" in `workDir`; none when
// that write fails (logged as a warning).
std::optional<std::filesystem::path> logoFile(const std::filesystem::path& hudDir,
                                              const std::filesystem::path& workDir, Logger& log);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
// Smallest rectangle holding every pixel whose alpha is 31 or more, from an
// 8-bit alpha plane of `w`×`h` pixels stored row by row; none when no pixel
// is opaque or the plane is not `w`×`h`.
std::optional<Rect> opaqueBox(std::span<const std::uint8_t> alpha, int w, int h);

// The opaque box of a user image: checked by its first bytes and size, its
// alpha plane extracted by ffmpeg (format forced) into `scratch`, which is
// removed after. Errors: the image check's, ffmpeg's, "zone opaque
// introuvable".
Result<Rect> imageOpaqueBox(relay::FFmpegTool& ff, const std::filesystem::path& image,
                            const std::filesystem::path& scratch);

// The frame artwork cut to its opaque part, as PNG bytes, for the control
// panel. Recomputed only when the frame file's modification time changes.
// Any thread; the cache's lock is never held while ffmpeg runs (two callers
// racing on a new frame may both compute it, the last one is kept).
class FramePreview {
 public:
  FramePreview(relay::FFmpegTool& ff, std::filesystem::path hudDir, std::filesystem::path workDir)
      : ff_(ff), hudDir_(std::move(hudDir)), workDir_(std::move(workDir)) {}
  // Errors: "aucun cadre", the file's status error, the image check's,
  // ffmpeg's, "zone opaque introuvable".
  Result<std::string> png();

 private:
  relay::FFmpegTool& ff_;
  const std::filesystem::path hudDir_;
  const std::filesystem::path workDir_;
  std::atomic<unsigned> runs_{0};  // names each computation's scratch files
  std::mutex mu_;                  // guards mod_ and data_
  std::optional<std::filesystem::file_time_type> mod_;
  std::string data_;
};

}  // namespace brivo::highlights
