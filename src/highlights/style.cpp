/*
 * Resolves settings into the values a render draws and encodes with. renderStyleFrom clamps or
 * replaces the numbers, derives the tint from the already checked accent and picks fonts by
 * probing the disk; encoderArgs later reads quality, rate and threads back from that result. None
 * of these functions reports an error: unusable input ends in a default or an empty font path.
 */
#include "highlights/style.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <thread>

#include "common/files.h"
#include "platform/media_tools.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

std::string accentColor(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  const std::string fallback = "0xf0641e";
  if (v.size() != 7 || v[0] != '#') return fallback;
  // After this check the result holds nothing but "0x" and six hex digits. The cast is needed
  // because isxdigit is undefined for negative char values.
  for (char c : v.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fallback;
  std::string out = "0x" + std::string(v.substr(1));
  return out == "0xffcc00" ? fallback : out;
}

std::string cardName(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto b = static_cast<unsigned char>(name[i]);
    // The length of one UTF-8 sequence and its code point; a broken one is
    // skipped a byte at a time.
    const std::size_t n = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
    if (n == 0 || i + n > name.size()) {
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte and each following byte adds six: "é" is C3
    // A9, so 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(name[i + k]);
      ok = ok && (c >> 6) == 0x2;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Only the lead byte is skipped, so a valid character that starts inside the broken sequence
    // is still found.
    if (!ok) {
      ++i;
      continue;
    }
    // Control characters draw nothing; beyond U+FFFF (emoji mostly) the
    // card's font has no glyph.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (!control && cp <= 0xFFFF) out.append(name.substr(i, n));
    i += n;
  }
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  while (!out.empty() && out.back() == ' ') out.pop_back();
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
    // Parsing stops at the first character that is not hex, so a pair such as "1g" ends early and
    // counts as 0.
    auto [end, ec] = std::from_chars(b, b + 2, x, 16);
    return ec == std::errc() && end == b + 2 ? x / 255.0 : 0.0;
  };
  const double r = byte(0), g = byte(2), b = byte(4);
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
  // A grey has no hue, and d would be a zero divisor below.
  if (d < 1e-6) return 0;
  double h;
  // The largest channel picks the sector. For f0641e, r = 240, g = 100 and b = 30, so (100 - 30) /
  // 210 is a third of a 60 degree sector: 20 degrees.
  if (mx == r)
    h = std::fmod((g - b) / d, 6);
  else if (mx == g)
    h = 2 + (b - r) / d;
  else
    h = 4 + (r - g) / d;
  h *= 60;
  // With red largest and blue above green the angle is negative: ff0080 gives about -30, returned
  // as about 330.
  return h < 0 ? h + 360 : h;
}

namespace {

fs::path firstExisting(const std::vector<fs::path>& candidates) {
  for (const auto& f : candidates)
    if (fileExists(f)) return f;
  return {};
}

}  // namespace

RenderStyle renderStyleFrom(const Config& c, FrameRate fps, const fs::path& dataDir) {
  RenderStyle st;
  st.counterX = std::clamp(c.hlCounterX, 0, 100);
  st.counterY = std::clamp(c.hlCounterY, 0, 100);
  st.accent = accentColor(c.hlCardColor);
  // The tint follows the accent actually drawn, so card and counter agree.
  st.hue = hueDegrees("#" + st.accent.substr(2));
  st.quality = c.hlQuality;
  // A rate with a zero or negative part is replaced by FrameRate's default, so the encoder is not
  // given a meaningless fraction.
  st.fps = fps.num > 0 && fps.den > 0 ? fps : FrameRate{};
  // hardware_concurrency may return 0 when the count is unknown, which the clamp lifts to 1; 16
  // gives 8 and is cut to 4.
  st.threads = std::clamp(int(std::thread::hardware_concurrency() / 2), 1, 4);
  // Zero or less counts as unset and gives 40; other values are held to the range, so 5 becomes 20
  // and 90 becomes 70.
  st.cardSize = c.hlCardSize <= 0 ? 40 : std::clamp(c.hlCardSize, 20, 70);
  // The font shipped with the program first: the card looks the same on
  // every machine and has the glyphs of names in Latin, Greek and Cyrillic.
  auto shippedFirst = [](std::vector<fs::path> c, std::initializer_list<const char*> shipped) {
    std::vector<fs::path> all;
    for (const char* f : shipped)
      if (auto p = platform::shippedFont(f); !p.empty()) all.push_back(p);
    // Order is preference here, since firstExisting takes the earliest path that exists.
    all.insert(all.end(), c.begin(), c.end());
    return all;
  };
  st.font = firstExisting(shippedFirst(platform::overlayFontCandidates(), {"NotoSans-Bold.ttf"}));
  st.numFont = firstExisting(shippedFirst(platform::counterFontCandidates(),
                                          {"NotoSans-BoldItalic.ttf", "NotoSans-Bold.ttf"}));
  if (!dataDir.empty()) {
    st.hudDir = dataDir / "hud";
    st.workDir = dataDir / "highlights";
  }
  return st;
}

// Any quality other than "max" or "standard", an unknown word included, keeps the initial
// slower/15 pair. A lower crf means finer and larger output.
std::vector<std::string> encoderArgs(const RenderStyle& st) {
  std::string preset = "slower", crf = "15";
  if (st.quality == "max") {
    preset = "veryslow";
    crf = "14";
  } else if (st.quality == "standard") {
    preset = "slow";
    crf = "17";
  }
  return {"-c:v", "libx264",     "-preset",  preset,
          "-crf", crf,           "-pix_fmt", "yuv420p",
          "-r",   st.fps.text(), "-threads", std::to_string(std::max(1, st.threads)),
          "-c:a", "aac",         "-b:a",     "192k",
          "-ar",  "48000",       "-ac",      "2"};
}

}  // namespace brivo::highlights
