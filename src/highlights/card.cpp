#include "highlights/card.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "common/assets.h"
#include "common/files.h"
#include "highlights/render.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

std::optional<fs::path> fileWithExt(const fs::path& dir, std::string_view base) {
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp"}) {
    fs::path p = dir / (std::string(base) + ext);
    if (fileExists(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> frameFile(const fs::path& hudDir) {
  return fileWithExt(hudDir, "hl_frame");
}
std::optional<fs::path> avatarFile(const fs::path& hudDir) {
  return fileWithExt(hudDir, "hl_avatar");
}
std::optional<fs::path> previewBgFile(const fs::path& hudDir) {
  return fileWithExt(hudDir, "hl_bg");
}

std::optional<fs::path> logoFile(const fs::path& hudDir, const fs::path& workDir, Logger& log) {
  if (auto own = fileWithExt(hudDir, "hl_logo")) return own;
  const auto logo = asset("logo.png");
  if (!logo) {
    log.warn("Highlight : logo indisponible ({}).", "logo absent du programme");
    return std::nullopt;
  }
  const fs::path p = workDir / "brivo_logo.png";
  // Written on first need; a copy left by an earlier run is kept when its
  // bytes are the program's.
  if (auto cur = readFile(p); cur && *cur == *logo) return p;
  Status st = makeDirs(workDir);
  if (st) st = writeFileAtomic(p, *logo, 0644);
  if (!st) {
    log.warn("Highlight : logo indisponible ({}).", st.error().message());
    return std::nullopt;
  }
  return p;
}

std::optional<Rect> opaqueBox(std::span<const std::uint8_t> alpha, int w, int h) {
  if (w <= 0 || h <= 0 || alpha.size() != std::size_t(w) * std::size_t(h)) return std::nullopt;
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = alpha.data() + std::size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      // 31 of 255 is the first 8-bit value at or above 7936 of 65535.
      if (row[x] < 31) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = y;
    }
  }
  if (x1 < 0) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

Result<Rect> imageOpaqueBox(relay::FFmpegTool& ff, const fs::path& image, const fs::path& scratch) {
  auto info = checkUserImage(image);
  if (!info) return info.error();
  // Pictures without an alpha channel come out fully opaque.
  Status st = ff.runFFmpeg({"-y", "-f", info->demuxer, "-i", image.string(), "-vf",
                            "format=rgba,alphaextract", "-frames:v", "1", "-f", "rawvideo",
                            "-pix_fmt", "gray", scratch.string()});
  std::error_code ec;
  if (!st) {
    fs::remove(scratch, ec);
    return st.error();
  }
  auto plane = readFile(scratch);
  fs::remove(scratch, ec);
  if (!plane) return plane.error();
  auto box = opaqueBox({reinterpret_cast<const std::uint8_t*>(plane->data()), plane->size()},
                       info->width, info->height);
  if (!box) return Error("zone opaque introuvable");
  return *box;
}

Result<std::string> FramePreview::png() {
  const auto frame = frameFile(hudDir_);
  if (!frame) return Error("aucun cadre");
  std::error_code ec;
  const auto mod = fs::last_write_time(*frame, ec);
  if (ec) return Error(ec.message());
  {
    std::lock_guard lk(mu_);
    if (mod_ && *mod_ == mod) return data_;
  }
  if (Status st = makeDirs(workDir_); !st) return st.error();
  const unsigned run = runs_.fetch_add(1);
  const fs::path alpha = workDir_ / fmt::format("frame_preview_{}.alpha", run);
  const fs::path out = workDir_ / fmt::format("frame_preview_{}.png", run);
  auto box = imageOpaqueBox(ff_, *frame, alpha);
  if (!box) return box.error();
  auto info = checkUserImage(*frame);
  if (!info) return info.error();
  Status st = ff_.runFFmpeg(
      {"-y", "-f", info->demuxer, "-i", frame->string(), "-vf",
       fmt::format("crop={}:{}:{}:{},format=rgba", box->w, box->h, box->x, box->y), "-frames:v",
       "1", "-c:v", "png", "-f", "image2", "-update", "1", out.string()});
  auto bytes = st ? readFile(out) : Result<std::string>(st.error());
  fs::remove(out, ec);
  if (!bytes) return bytes.error();
  std::lock_guard lk(mu_);
  mod_ = mod;
  data_ = *bytes;
  return data_;
}

}  // namespace brivo::highlights
