#include "highlights/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "common/files.h"
#include "relay/filler.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

std::vector<PlanSeg> gapPlan(const std::vector<double>& offsets, double dur) {
  std::vector<std::pair<double, double>> wins;
  for (double o : offsets) {
    const double s = std::max(0.0, o - 1.5), e = std::min(dur, o + 1.5);
    if (!wins.empty() && s <= wins.back().second)
      wins.back().second = std::max(wins.back().second, e);
    else
      wins.emplace_back(s, e);
  }
  std::vector<PlanSeg> plan;
  auto gap = [&plan](double from, double to) {
    const double g = to - from;
    if (g > 0.05 && g <= 3)
      plan.push_back({from, to, 1});
    else if (g > 3 && g <= 5)
      plan.push_back({from, to, 2.5});
  };
  double p = 0;
  for (auto [s, e] : wins) {
    if (p < s) gap(p, s);
    if (e - s > 0.05) plan.push_back({s, e, 1});
    p = e;
  }
  if (dur - p > 0) gap(p, dur);
  return plan;
}

double keptSeconds(const std::vector<PlanSeg>& plan) {
  double k = 0;
  for (const auto& s : plan) k += s.e - s.s;
  return k;
}

bool planCompresses(const std::vector<PlanSeg>& plan, double dur) {
  if (dur <= 0 || plan.size() < 2) return false;
  const bool sped = std::any_of(plan.begin(), plan.end(), [](auto& s) { return s.speed != 1; });
  return sped || dur - keptSeconds(plan) >= 0.2;
}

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

RenderStyle renderStyleFrom(const Config& c, int fps) {
  RenderStyle st;
  st.counterX = std::clamp(c.hlCounterX, 0, 100);
  st.counterY = std::clamp(c.hlCounterY, 0, 100);
  st.accent = accentColor(c.hlCardColor);
  st.quality = c.hlQuality;
  st.fps = fps > 0 ? fps : 60;
  for (const auto& f : platform::overlayFontCandidates())
    if (fileExists(f)) {
      st.font = f;
      break;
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

CardPos drawnCardPos(int w, int h, const RenderStyle& st) {
  CardPos p;
  p.x = (w - 640) * std::clamp(st.counterX, 0, 100) / 100;
  p.y = (h - 150) * std::clamp(st.counterY, 0, 100) / 100;
  p.x0 = w / 2 > p.x + 320 ? -660 : w + 20;
  return p;
}

namespace {

std::string fontOpt(const fs::path& font) {
  if (font.empty()) return {};
  return "fontfile=" + relay::quoteFilterValue(font.generic_string()) + ":";
}

std::string slideExpr(int x0, int x) {
  return fmt::format("'if(lt(t,0.45),{}+{}*(t/0.45),{})'", x0, x - x0, x);
}

}  // namespace

GraphHead drawnCardHead(int w, int h, const Play& play, const RenderStyle& st) {
  const CardPos pos = drawnCardPos(w, h, st);
  const std::string font = fontOpt(st.font);
  const std::string cx = fmt::format("({}-text_w/2)", pos.x + 548);
  const int cy = pos.y + 22;
  std::vector<std::string> draws;
  for (std::size_t i = 0; i < play.offsets.size(); ++i) {
    const double o = play.offsets[i];
    const double next = i + 1 < play.offsets.size() ? play.offsets[i + 1] + 1 : 1000000000.0;
    const std::string n = relay::quoteDrawtext(std::to_string(i + 1));
    draws.push_back(
        fmt::format("drawtext={}text={}:fontsize=76:fontcolor=white:x={}:y={}:enable='between(t,{:."
                    "3f},{:.3f})'",
                    font, n, cx, cy, o + 1, o + 1.12));
    draws.push_back(fmt::format(
        "drawtext={}text={}:fontsize=76:fontcolor={}:x={}:y={}:enable='between(t,{:.3f},{:.3f})'",
        font, n, st.accent, cx, cy, o + 1.12, next));
  }
  GraphHead g;
  g.graph = fmt::format("[0:v]scale={}:{}[bg];[bg][1:v]overlay=x={}:y={}:eof_action=pass[ov]", w, h,
                        slideExpr(pos.x0, pos.x), pos.y);
  g.label = "[ov]";
  if (!draws.empty()) {
    g.graph += ";[ov]";
    for (std::size_t i = 0; i < draws.size(); ++i) g.graph += (i ? "," : "") + draws[i];
    g.graph += "[lab]";
    g.label = "[lab]";
  }
  return g;
}

std::vector<std::string> finalArgs(const std::vector<std::string>& inputs, const GraphHead& head,
                                   const Play& play, const fs::path& out, const RenderStyle& st) {
  const auto plan = gapPlan(play.offsets, play.dur);
  std::vector<std::string> a = inputs;
  const auto enc = encoderArgs(st);
  if (!planCompresses(plan, play.dur)) {
    a.insert(a.end(), {"-filter_complex", head.graph, "-map", head.label, "-map", "0:a"});
  } else {
    const std::size_t n = plan.size();
    std::string g = head.graph + fmt::format(";{}split={}", head.label, n);
    for (std::size_t i = 0; i < n; ++i) g += fmt::format("[v{}]", i);
    g += fmt::format(";[0:a]asplit={}", n);
    for (std::size_t i = 0; i < n; ++i) g += fmt::format("[a{}]", i);
    g += ";";
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = plan[i];
      g += fmt::format("[v{}]trim={:.3f}:{:.3f},setpts={:.5f}*(PTS-STARTPTS),fps={}[cv{}];", i, s.s,
                       s.e, 1 / s.speed, st.fps, i);
      g += fmt::format("[a{}]atrim={:.3f}:{:.3f},asetpts=PTS-STARTPTS", i, s.s, s.e);
      if (s.speed != 1) {
        if (s.speed > 2)
          g += fmt::format(",atempo=2.0,atempo={:.5f}", s.speed / 2);
        else
          g += fmt::format(",atempo={:.5f}", s.speed);
        g += ",volume=0.3";
      }
      g += fmt::format("[ca{}];", i);
    }
    for (std::size_t i = 0; i < n; ++i) g += fmt::format("[cv{}][ca{}]", i, i);
    g += fmt::format("concat=n={}:v=1:a=1[v][a]", n);
    a.insert(a.end(), {"-filter_complex", g, "-map", "[v]", "-map", "[a]"});
  }
  a.insert(a.end(), enc.begin(), enc.end());
  a.push_back(out.string());
  return a;
}

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}
std::uint32_t le24(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

// Walks JPEG markers up to the first start-of-frame.
bool jpegSize(std::ifstream& f, int& w, int& h) {
  f.seekg(2);
  for (int guard = 0; guard < 512; ++guard) {
    unsigned char m[4];
    if (!f.read(reinterpret_cast<char*>(m), 4) || m[0] != 0xFF) return false;
    const unsigned marker = m[1];
    const unsigned len = (unsigned(m[2]) << 8) | m[3];
    if (len < 2) return false;
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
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
  std::array<unsigned char, 32> b{};
  if (!f || !f.read(reinterpret_cast<char*>(b.data()), b.size())) return Error("image illisible");
  ImageInfo info;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::equal(kPng, kPng + 8, b.begin())) {
    if (std::string_view(reinterpret_cast<const char*>(&b[12]), 4) != "IHDR")
      return Error("image illisible");
    info.demuxer = "png_pipe";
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
      info.width = static_cast<int>(le24(&b[24]) + 1);
      info.height = static_cast<int>(le24(&b[27]) + 1);
    } else if (chunk == "VP8L") {
      const std::uint32_t v = b[21] | (b[22] << 8) | (b[23] << 16) | (std::uint32_t(b[24]) << 24);
      info.width = static_cast<int>((v & 0x3FFF) + 1);
      info.height = static_cast<int>(((v >> 14) & 0x3FFF) + 1);
    } else if (chunk == "VP8 ") {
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

std::string Renderer::fontOption() const { return fontOpt(st_.font); }

Status Renderer::makeCard(const fs::path& out, const Play& play,
                          const std::optional<fs::path>& avatar) {
  std::vector<std::string> a = {"-y", "-f", "lavfi", "-i", "color=c=black@0.0:s=640x150"};
  std::string scale;
  if (avatar) {
    auto info = checkUserImage(*avatar);
    if (!info) return info.error().wrap("avatar");
    a.insert(a.end(), {"-f", info->demuxer, "-i", avatar->string()});
    scale = "scale=110:110:force_original_aspect_ratio=increase,crop=110:110,";
  } else {
    a.insert(a.end(), {"-f", "lavfi", "-i", "color=c=0x2b3242:s=110x110"});
  }
  const std::string font = fontOption();
  const std::string disc = fmt::format(
      "[1]{}format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lte((X-55)*(X-55)+(Y-55)*(Y-55),"
      "3025),255,0)'[c];",
      scale);
  const std::string panel = fmt::format(
      "drawbox=x=0:y=0:w=640:h=150:color=0x12151c@0.92:t=fill,"
      "drawbox=x=0:y=0:w=8:h=150:color={}:t=fill,"
      "drawbox=x=455:y=20:w=2:h=110:color=0xffffff@0.18:t=fill,"
      "drawtext={}text={}:fontsize=36:fontcolor=white:x=150:y=24,"
      "drawtext={}text={}:fontsize=20:fontcolor=0x8a93a1:x=152:y=82,"
      "drawtext={}text={}:fontsize=18:fontcolor=0x9aa2b0:x=512:y=112",
      st_.accent, font, relay::quoteDrawtext(safeName(play.name)), font,
      relay::quoteDrawtext(fmt::format("MANCHE {}", play.round)), font,
      relay::quoteDrawtext("KILLS"));
  const std::string graph =
      "[0]format=rgba," + panel + "[bg];" + disc + "[bg][c]overlay=x=22:y=20[v]";
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-frames:v", "1", out.string()});
  return ff_.runFFmpeg(a);
}

Status Renderer::renderPlay(int w, int h, const fs::path& card, const fs::path& out,
                            const Play& play) {
  // png_pipe does not loop; the image2 demuxer does, with its format forced
  // to PNG by the codec.
  std::vector<std::string> in = {"-y",    "-f",   "flv", "-i",     play.segment.string(),
                                 "-loop", "1",    "-f",  "image2", "-pattern_type",
                                 "none",  "-c:v", "png", "-i",     card.string()};
  return ff_.runFFmpeg(finalArgs(in, drawnCardHead(w, h, play, st_), play, out, st_));
}

Status Renderer::renderRaw(const fs::path& segment, int w, int h, const fs::path& out) {
  std::vector<std::string> a = {
      "-y", "-f", "flv", "-i", segment.string(), "-vf", fmt::format("scale={}:{}", w, h)};
  const auto enc = encoderArgs(st_);
  a.insert(a.end(), enc.begin(), enc.end());
  a.push_back(out.string());
  return ff_.runFFmpeg(a);
}

}  // namespace brivo::highlights
