#include "highlights/graph.h"

#include <fmt/format.h>

#include <algorithm>

#include "highlights/card.h"
#include "highlights/plan.h"
#include "relay/filler.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

CardPos drawnCardPos(int w, int h, const RenderStyle& st) {
  CardPos p;
  p.x = (w - 640) * std::clamp(st.counterX, 0, 100) / 100;
  p.y = (h - 150) * std::clamp(st.counterY, 0, 100) / 100;
  p.x0 = w / 2 > p.x + 320 ? -660 : w + 20;
  return p;
}

std::string fontOption(const fs::path& font) {
  if (font.empty()) return {};
  return "fontfile=" + relay::quoteFilterValue(font.generic_string()) + ":";
}

namespace {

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
  const std::string font = fontOption(st.font);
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
  const std::string font = fontOption(st.numFont);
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
                       s.e, 1 / s.speed, st.fps.text(), i);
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

}  // namespace brivo::highlights
