#include "highlights/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>

#include "common/files.h"
#include "highlights/card.h"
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

OutputFormat outputFormat(relay::FFmpegTool& ff, const std::vector<Play>& plays, const Config& c) {
  const Play* first = nullptr;
  for (const auto& p : plays)
    if (!first || p.round < first->round) first = &p;
  relay::MediaSize size;
  relay::MediaRate rate;
  if (first) {
    // One read gives both: ffmpeg reports the streams, then fails for want
    // of an output.
    const auto run = ff.exec({"-hide_banner", "-f", "flv", "-i", first->segment.string()},
                             std::chrono::seconds(60));
    size = relay::parseMediaResolution(run.output);
    rate = relay::parseMediaFPS(run.output);
  }
  OutputFormat f;
  if (c.hlResolution == "720") {
    f.width = 1280;
    f.height = 720;
  } else if (c.hlResolution == "1080") {
    f.width = 1920;
    f.height = 1080;
  } else if (size.found && size.width >= 2 && size.height >= 2) {
    f.width = size.width & ~1;
    f.height = size.height & ~1;
  } else {
    f.width = c.fillerWidth > 0 ? c.fillerWidth : 1920;
    f.height = c.fillerHeight > 0 ? c.fillerHeight : 1080;
  }
  f.fps = rate.found ? rate.fps : 60;
  return f;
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

// The kill counter: kill i flashes 1 s after its offset for 0.12 s, then
// stays until the next one takes over. `draw(n, flash, from, to)` gives one
// drawtext.
template <typename Draw>
std::vector<std::string> counterDraws(const Play& play, Draw draw) {
  std::vector<std::string> draws;
  for (std::size_t i = 0; i < play.offsets.size(); ++i) {
    const double o = play.offsets[i];
    const double next = i + 1 < play.offsets.size() ? play.offsets[i + 1] + 1 : 1000000000.0;
    const std::string n = relay::quoteDrawtext(std::to_string(i + 1));
    draws.push_back(draw(n, true, o + 1, o + 1.12));
    draws.push_back(draw(n, false, o + 1.12, next));
  }
  return draws;
}

GraphHead withDraws(std::string base, const std::vector<std::string>& draws) {
  GraphHead g;
  g.graph = std::move(base);
  g.label = "[ov]";
  if (!draws.empty()) {
    g.graph += ";[ov]";
    for (std::size_t i = 0; i < draws.size(); ++i) g.graph += (i ? "," : "") + draws[i];
    g.graph += "[lab]";
    g.label = "[lab]";
  }
  return g;
}

}  // namespace

GraphHead drawnCardHead(int w, int h, const Play& play, const RenderStyle& st) {
  const CardPos pos = drawnCardPos(w, h, st);
  const std::string font = fontOpt(st.font);
  const std::string cx = fmt::format("({}-text_w/2)", pos.x + 548);
  const int cy = pos.y + 22;
  auto draws = counterDraws(play, [&](const std::string& n, bool flash, double from, double to) {
    return fmt::format(
        "drawtext={}text={}:fontsize=76:fontcolor={}:x={}:y={}:enable='between(t,{:.3f},{:.3f})'",
        font, n, flash ? "white" : st.accent, cx, cy, from, to);
  });
  return withDraws(
      fmt::format("[0:v]scale={}:{}[bg];[bg][1:v]overlay=x={}:y={}:eof_action=pass[ov]", w, h,
                  slideExpr(pos.x0, pos.x), pos.y),
      draws);
}

FrameCardGeometry frameCardGeometry(int w, int h, const RenderStyle& st) {
  FrameCardGeometry g;
  const int p = st.cardSize <= 0 ? 40 : std::clamp(st.cardSize, 20, 70);
  g.cw = static_cast<int>(double(w) * p / 100);
  g.scale = double(g.cw) / kFrameCardW;
  g.ch = g.cw * kFrameCardH / kFrameCardW;
  g.pos.x = (w - g.cw) * std::clamp(st.counterX, 0, 100) / 100;
  g.pos.y = (h - g.ch) * std::clamp(st.counterY, 0, 100) / 100;
  g.pos.x0 = g.pos.x + g.cw / 2 < w / 2 ? -g.cw - 20 : w + 20;
  return g;
}

GraphHead frameCardHead(int w, int h, const Play& play, const RenderStyle& st) {
  const FrameCardGeometry g = frameCardGeometry(w, h, st);
  const std::string font = fontOpt(st.numFont);
  // Over the card's counter box (970..1122 x 145..265 at full size).
  const std::string cx = fmt::format("({}-text_w/2)", g.pos.x + int(1046 * g.scale));
  const int size = int(132 * g.scale);
  const int cy = g.pos.y + int(202 * g.scale);
  const int b = std::max(2, int(6 * g.scale));
  auto draws = counterDraws(play, [&](const std::string& n, bool flash, double from, double to) {
    return fmt::format(
        "drawtext={}text={}:fontsize={}:fontcolor={}:borderw={}:bordercolor={}:x={}:y=({}-text_h/"
        "2):enable='between(t,{:.3f},{:.3f})'",
        font, n, size, flash ? st.accent : "white", flash ? b + 1 : b, flash ? "white" : st.accent,
        cx, cy, from, to);
  });
  return withDraws(fmt::format("[0:v]scale={}:{}[bg];[1:v]scale={}:{}[bd];[bg][bd]overlay=x={}:y={}"
                               ":eof_action=pass[ov]",
                               w, h, g.cw, g.ch, slideExpr(g.pos.x0, g.pos.x), g.pos.y),
                   draws);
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
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-frames:v", "1", "-c:v", "png", "-f",
                     "image2", "-update", "1", out.string()});
  return ff_.runFFmpeg(a);
}

Status Renderer::makeFrameCard(const fs::path& frame, const fs::path& out, const Play& play,
                               const std::optional<fs::path>& avatar,
                               const std::optional<fs::path>& logo) {
  auto info = checkUserImage(frame);
  if (!info) return info.error().wrap("cadre");
  fs::path scratch = out;
  scratch += ".alpha";
  auto box = imageOpaqueBox(ff_, frame, scratch);
  if (!box) return box.error().wrap("cadre");
  std::vector<std::string> a = {"-y", "-f", info->demuxer, "-i", frame.string()};
  // The frame's opaque part, tinted; black boxes where the round number and
  // the clip's counter go.
  std::string g = fmt::format(
      "[0]crop={}:{}:{}:{},scale={}:{},hue=h={:.1f}:s=1.1,"
      "drawbox=x=503:y=143:w=262:h=138:color=black:t=fill,"
      "drawbox=x=970:y=145:w=152:h=120:color=black:t=fill,"
      "drawtext={}text={}:fontsize=150:fontcolor={}:borderw=4:bordercolor=white@0.85:x=(633-text_"
      "w/2):y=(211-text_h/2)",
      box->w, box->h, box->x, box->y, kFrameCardW, kFrameCardH, st_.hue, fontOpt(st_.numFont),
      relay::quoteDrawtext(fmt::format("{:02d}", play.round)), st_.accent);
  int next = 1;
  if (avatar) {
    auto av = checkUserImage(*avatar);
    if (!av) return av.error().wrap("avatar");
    a.insert(a.end(), {"-f", av->demuxer, "-i", avatar->string()});
    // A hole of radius 158 at (179,179) in the frame; the avatar, a
    // 344-pixel disc at (7,7), shows through it.
    g += ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lte((X-179)*(X-179)+(Y-179)*(Y-"
         "179),24964),0,alpha(X,Y))'[frm];";
    g += fmt::format(
        "[1]scale=344:344:force_original_aspect_ratio=increase,crop=344:344,format=rgba,geq=r='r(X,"
        "Y)':g='g(X,Y)':b='b(X,Y)':a='if(lte((X-172)*(X-172)+(Y-172)*(Y-172),29584),255,0)',pad={}:"
        "{}:7:7:color=0x00000000[avf];[avf][frm]overlay=0:0[base];",
        kFrameCardW, kFrameCardH);
    ++next;
  } else {
    g += "[base];";
  }
  if (logo) {
    auto lg = checkUserImage(*logo);
    if (!lg) return lg.error().wrap("logo");
    a.insert(a.end(), {"-f", lg->demuxer, "-i", logo->string()});
    g += fmt::format("[{}]scale=164:164[lg];[base][lg]overlay=1218:103[v]", next);
  } else {
    g += "[base]null[v]";
  }
  a.insert(a.end(), {"-filter_complex", g, "-map", "[v]", "-frames:v", "1", "-c:v", "png", "-f",
                     "image2", "-update", "1", out.string()});
  return ff_.runFFmpeg(a);
}

Status Renderer::makeCardFor(const fs::path& out, const Play& play, Logger& log) {
  const auto avatar = st_.hudDir.empty() ? std::nullopt : avatarFile(st_.hudDir);
  const auto frame = st_.hudDir.empty() ? std::nullopt : frameFile(st_.hudDir);
  if (!frame) return makeCard(out, play, avatar);
  return makeFrameCard(*frame, out, play, avatar, logoFile(st_.hudDir, st_.workDir, log));
}

Status Renderer::renderWithHead(const fs::path& card, const GraphHead& head, const fs::path& out,
                                const Play& play) {
  // png_pipe does not loop; the image2 demuxer does, with its format forced
  // to PNG by the codec.
  std::vector<std::string> in = {"-y",    "-f",   "flv", "-i",     play.segment.string(),
                                 "-loop", "1",    "-f",  "image2", "-pattern_type",
                                 "none",  "-c:v", "png", "-i",     card.string()};
  return ff_.runFFmpeg(finalArgs(in, head, play, out, st_));
}

Status Renderer::renderPlayDrawn(int w, int h, const fs::path& card, const fs::path& out,
                                 const Play& play) {
  return renderWithHead(card, drawnCardHead(w, h, play, st_), out, play);
}

Status Renderer::renderPlayFrame(int w, int h, const fs::path& card, const fs::path& out,
                                 const Play& play) {
  return renderWithHead(card, frameCardHead(w, h, play, st_), out, play);
}

Status Renderer::renderPlay(int w, int h, const fs::path& card, const fs::path& out,
                            const Play& play) {
  auto info = checkUserImage(card);
  if (!info) return info.error().wrap("carte");
  if (info->demuxer != "png_pipe") return Error("carte : format d'image non reconnu");
  if (info->width == kFrameCardW && info->height == kFrameCardH)
    return renderPlayFrame(w, h, card, out, play);
  return renderPlayDrawn(w, h, card, out, play);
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
