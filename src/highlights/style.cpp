#include "highlights/style.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "common/files.h"
#include "platform/media_tools.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

std::string accentColor(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  const std::string fallback = "0xf0641e";
  if (v.size() != 7 || v[0] != '#') return fallback;
  for (char c : v.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fallback;
  std::string out = "0x" + std::string(v.substr(1));
  return out == "0xffcc00" ? fallback : out;
}

std::string safeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && (std::isalnum(u) || c == ' ' || c == '-' || c == '.' || c == '_')) out += c;
  }
  return out.empty() ? "PLAYER" : out;
}

double hueDegrees(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (!v.empty() && v.front() == '#') v.remove_prefix(1);
  if (v.size() != 6) return 0;
  auto byte = [&v](std::size_t i) {
    unsigned x = 0;
    const char* b = v.data() + i;
    auto [end, ec] = std::from_chars(b, b + 2, x, 16);
    return ec == std::errc() && end == b + 2 ? x / 255.0 : 0.0;
  };
  const double r = byte(0), g = byte(2), b = byte(4);
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
  if (d < 1e-6) return 0;
  double h;
  if (mx == r)
    h = std::fmod((g - b) / d, 6);
  else if (mx == g)
    h = 2 + (b - r) / d;
  else
    h = 4 + (r - g) / d;
  h *= 60;
  return h < 0 ? h + 360 : h;
}

namespace {

fs::path firstExisting(const std::vector<fs::path>& candidates) {
  for (const auto& f : candidates)
    if (fileExists(f)) return f;
  return {};
}

}  // namespace

RenderStyle renderStyleFrom(const Config& c, int fps, const fs::path& dataDir) {
  RenderStyle st;
  st.counterX = std::clamp(c.hlCounterX, 0, 100);
  st.counterY = std::clamp(c.hlCounterY, 0, 100);
  st.accent = accentColor(c.hlCardColor);
  // The tint follows the accent actually drawn, so card and counter agree.
  st.hue = hueDegrees("#" + st.accent.substr(2));
  st.quality = c.hlQuality;
  st.fps = fps > 0 ? fps : 60;
  st.cardSize = c.hlCardSize <= 0 ? 40 : std::clamp(c.hlCardSize, 20, 70);
  st.font = firstExisting(platform::overlayFontCandidates());
  st.numFont = firstExisting(platform::counterFontCandidates());
  if (!dataDir.empty()) {
    st.hudDir = dataDir / "hud";
    st.workDir = dataDir / "highlights";
  }
  return st;
}

std::vector<std::string> encoderArgs(const RenderStyle& st) {
  std::string preset = "slower", crf = "15";
  if (st.quality == "max") {
    preset = "veryslow";
    crf = "14";
  } else if (st.quality == "standard") {
    preset = "slow";
    crf = "17";
  }
  return {"-c:v",  "libx264",  "-preset", preset, "-crf",
          crf,     "-pix_fmt", "yuv420p", "-r",   std::to_string(st.fps),
          "-c:a",  "aac",      "-b:a",    "192k", "-ar",
          "48000", "-ac",      "2"};
}

}  // namespace brivo::highlights
