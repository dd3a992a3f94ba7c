#include "highlights/render.h"

#include <fmt/format.h>

#include "highlights/card.h"
#include "relay/filler.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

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
  const std::string font = fontOption(st_.font);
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
      st_.accent, font, relay::quoteDrawtext(cardName(play.name)), font,
      relay::quoteDrawtext(fmt::format("MANCHE {}", play.round)), font,
      relay::quoteDrawtext("KILLS"));
  const std::string graph =
      "[0]format=rgba," + panel + "[bg];" + disc + "[bg][c]overlay=x=22:y=20[v]";
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-frames:v", "1", "-c:v", "png", "-f",
                     "image2", "-update", "1", out.string()});
  return ff_.runFFmpeg(a, priority());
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
      box->w, box->h, box->x, box->y, kFrameCardW, kFrameCardH, st_.hue, fontOption(st_.numFont),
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
  return ff_.runFFmpeg(a, priority());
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
  return ff_.runFFmpeg(finalArgs(in, head, play, out, st_), priority());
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
  return ff_.runFFmpeg(a, priority());
}

Status Renderer::copyRaw(const fs::path& segment, const fs::path& out) {
  return ff_.runFFmpeg({"-y", "-f", "flv", "-i", segment.string(), "-map", "0:v:0", "-map",
                        "0:a:0?", "-c", "copy", "-f", "mp4", out.string()},
                       priority());
}

}  // namespace brivo::highlights
