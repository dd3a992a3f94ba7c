// Render plans, the settings that reach a filter graph, user images, and
// clips rendered by ffmpeg from a captured segment.
#include "highlights/render.h"

#include <gtest/gtest.h>

#include <optional>

#include "e2e_support.h"
#include "highlights/card.h"
#include "highlights/ring.h"
#include "highlights/segment.h"
#include "hl_support.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::highlights {
namespace {

namespace fs = std::filesystem;

TEST(GapPlan, KeepsKillsSpeedsShortGapsCutsLongOnes) {
  struct Case {
    std::vector<double> offsets;
    double dur;
    std::vector<PlanSeg> plan;
    bool compresses;
  } cases[] = {
      // A 4 s gap plays at 2.5x, the 1.5 s tail as it is.
      {{1.5, 2.0, 9.0}, 12, {{0, 3.5, 1}, {3.5, 7.5, 2.5}, {7.5, 10.5, 1}, {10.5, 12, 1}}, true},
      // An 8 s gap is cut; the 0.5 s tail stays.
      {{1, 12}, 14, {{0, 2.5, 1}, {10.5, 13.5, 1}, {13.5, 14, 1}}, true},
      // One window over the whole segment: nothing to change.
      {{1, 2, 3}, 4, {{0, 4, 1}}, false},
      // Two speed-1 pieces losing under 0.2 s: left as it is.
      {{1.5, 4.55}, 6.05, {{0, 3, 1}, {3.05, 6.05, 1}}, false},
  };
  for (const auto& c : cases) {
    auto plan = gapPlan(c.offsets, c.dur);
    ASSERT_EQ(plan.size(), c.plan.size()) << c.dur;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_NEAR(plan[i].s, c.plan[i].s, 1e-9) << c.dur << " #" << i;
      EXPECT_NEAR(plan[i].e, c.plan[i].e, 1e-9) << c.dur << " #" << i;
      EXPECT_EQ(plan[i].speed, c.plan[i].speed) << c.dur << " #" << i;
    }
    EXPECT_EQ(planCompresses(plan, c.dur), c.compresses) << c.dur;
  }
}

TEST(RenderText, OnlyCheckedValuesReachTheGraph) {
  struct Colour {
    std::string in, out;
  } colours[] = {{"#f0641e", "0xf0641e"},
                 {" #00FF7a ", "0x00FF7a"},
                 {"#ffcc00", "0xf0641e"},
                 {"", "0xf0641e"},
                 {"red", "0xf0641e"},
                 {"#fff", "0xf0641e"},
                 {"#000000:text=x", "0xf0641e"},
                 {"white,drawtext=textfile=/etc/passwd", "0xf0641e"}};
  for (const auto& c : colours) EXPECT_EQ(accentColor(c.in), c.out) << c.in;
  struct Name {
    std::string in, out;
  } names[] = {{"Streamer l'Été", "Streamer l'Été"},
               {" a%{pts}:b\\c,[x];' ", "a%{pts}:b\\c,[x];'"},
               {"Ζήνων Жора", "Ζήνων Жора"},
               {"tab\there\x7f\xc2\x85", "tabhere"},
               {"\xF0\x9F\x98\x80", "PLAYER"},
               {"bad\xC3(utf8\xE2\x82", "bad(utf8"},
               {"", "PLAYER"}};
  for (const auto& n : names) EXPECT_EQ(cardName(n.in), n.out) << n.in;

  // The counter's numbers and the font path are quoted; a colour from the
  // settings cannot add a filter.
  Config cfg = defaultConfig();
  cfg.hlCardColor = "#ff0000,drawtext=textfile=/etc/passwd";
  RenderStyle st = renderStyleFrom(cfg, 60);
  st.font = "C:/Fonts/it's.ttf";
  Play p;
  p.offsets = {1, 2};
  auto head = drawnCardHead(1920, 1080, p, st);
  EXPECT_EQ(head.graph.find("textfile"), std::string::npos);
  EXPECT_NE(head.graph.find("fontfile='C\\:/Fonts/it\\'\\''s.ttf':"), std::string::npos)
      << head.graph;
  EXPECT_EQ(head.label, "[lab]");

  // The encoder leaves cores to the game and OBS: a bounded thread count.
  const auto enc = encoderArgs(renderStyleFrom(defaultConfig(), 60));
  auto t = std::find(enc.begin(), enc.end(), "-threads");
  ASSERT_NE(t, enc.end());
  ASSERT_NE(t + 1, enc.end());
  EXPECT_GE(std::stoi(*(t + 1)), 1);
  EXPECT_LE(std::stoi(*(t + 1)), 4);
  EXPECT_TRUE(renderStyleFrom(defaultConfig(), 60).background);
}

// The card's texts take the font shipped beside the program (the
// installer's fonts folder) over the system's.
TEST(RenderText, ShippedFontFirst) {
  const fs::path fonts = platform::programDir() / "fonts";
  ASSERT_FALSE(fs::exists(fonts)) << "a fonts folder beside the test program";
  EXPECT_NE(renderStyleFrom(defaultConfig(), 60).font.parent_path(), fonts);
  fs::create_directories(fonts);
  test::writeText(fonts / "NotoSans-Bold.ttf", "font");
  const RenderStyle st = renderStyleFrom(defaultConfig(), 60);
  std::error_code ec;
  fs::remove_all(fonts, ec);
  EXPECT_EQ(st.font, fonts / "NotoSans-Bold.ttf");
  EXPECT_EQ(st.numFont, fonts / "NotoSans-Bold.ttf");
}

TEST(RenderText, CardPlacement) {
  struct Case {
    int w, h, cx, cy, x, y, x0;
  } cases[] = {{1920, 1080, 2, 90, 25, 837, -660},
               {1920, 1080, 90, 90, 1152, 837, 1940},
               {1920, 1080, -5, 250, 0, 930, -660}};
  for (auto c : cases) {
    RenderStyle st;
    st.counterX = c.cx;
    st.counterY = c.cy;
    auto pos = drawnCardPos(c.w, c.h, st);
    EXPECT_EQ(pos.x, c.x) << c.cx;
    EXPECT_EQ(pos.y, c.y) << c.cy;
    EXPECT_EQ(pos.x0, c.x0) << c.cx;
  }
}

std::string ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(300);
  auto r = platform::runProcess(argv, o);
  if (!r) return r.error().message();
  return r->exitCode == 0 ? std::string() : r->output;
}

TEST(UserImages, CheckedByContentAndSize) {
  test::TempDir dir;
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1",
                    (dir / "a.png").string()}),
            "");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=40x30", "-frames:v", "1",
                    (dir / "a.jpg").string()}),
            "");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=30x20", "-frames:v", "1",
                    (dir / "a.webp").string()}),
            "");
  const std::string png = test::readText(dir / "a.png"), jpg = test::readText(dir / "a.jpg");
  // A PNG header claiming 65536 pixels of width.
  std::string bigPng = png;
  bigPng[16] = 0, bigPng[17] = 1, bigPng[18] = 0, bigPng[19] = 0;
  // A JPEG whose frame header claims 5000 pixels of width.
  std::string bigJpg = jpg;
  for (size_t i = 2; i + 9 < bigJpg.size(); ++i)
    if (std::uint8_t(bigJpg[i]) == 0xFF && std::uint8_t(bigJpg[i + 1]) == 0xC0) {
      bigJpg[i + 7] = char(5000 >> 8), bigJpg[i + 8] = char(5000 & 0xFF);
      break;
    }
  struct Case {
    std::string file, content, demuxer;  // content empty: the file as made above
    int w, h;
    std::string error;
  } cases[] = {
      {"a.png", "", "png_pipe", 64, 48, ""},
      {"a.jpg", "", "jpeg_pipe", 40, 30, ""},
      {"a.webp", "", "webp_pipe", 30, 20, ""},
      // Wrong first bytes: a playlist named .png, a GIF.
      {"fake.png", "#EXTM3U\nfile:///etc/passwd\n.................", "", 0, 0,
       "format d'image non reconnu"},
      {"anim.png", "GIF89a" + std::string(40, '\x01'), "", 0, 0, "format d'image non reconnu"},
      // Too large.
      {"big.png", bigPng, "", 0, 0, "taille d'image refusée"},
      {"big.jpg", bigJpg, "", 0, 0, "taille d'image refusée"},
      // Cut short, empty, missing.
      {"short.png", png.substr(0, 12), "", 0, 0, "image illisible"},
      {"empty.jpg", "", "", 0, 0, "image illisible"},
      {"missing.webp", "-", "", 0, 0, "image illisible"},
  };
  for (const auto& c : cases) {
    if (c.file == "empty.jpg")
      test::writeText(dir / c.file, "");
    else if (!c.content.empty() && c.content != "-")
      test::writeText(dir / c.file, c.content);
    auto info = checkUserImage(dir / c.file);
    if (!c.error.empty()) {
      ASSERT_FALSE(info) << c.file;
      EXPECT_EQ(info.error().message(), c.error) << c.file;
      continue;
    }
    ASSERT_TRUE(info) << c.file << ": " << info.error().message();
    EXPECT_EQ(info->demuxer, c.demuxer) << c.file;
    EXPECT_EQ(info->width, c.w) << c.file;
    EXPECT_EQ(info->height, c.h) << c.file;
  }
}

struct Rgb {
  int w = 0, h = 0;
  std::string px;
  std::array<int, 3> at(int x, int y) const {
    size_t i = (size_t(y) * w + x) * 3;
    return {std::uint8_t(px[i]), std::uint8_t(px[i + 1]), std::uint8_t(px[i + 2])};
  }
};
// The player's name on the card is drawn as written: the card's name area
// matches the same name drawn by ffmpeg from a text file, which no escaping
// touches, on the same panel.
TEST(RenderText, CardDrawsTheNameAsWritten) {
  test::TempDir dir;
  relay::FFmpegTool ff({}, nullptr);
  RenderStyle st = renderStyleFrom(defaultConfig(), 60);
  ASSERT_FALSE(st.font.empty()) << "no font for the card";
  Renderer r(ff, st);
  // The name area of the card, as raw RGBA (clear of the avatar disc and the
  // separator).
  auto nameArea = [&](const fs::path& png) {
    fs::path raw = png;
    raw += ".rgba";
    EXPECT_EQ(ffmpeg({"-i", png.string(), "-vf", "crop=300:60:145:18", "-f", "rawvideo", "-pix_fmt",
                      "rgba", raw.string()}),
              "");
    return test::readText(raw);
  };
  int i = 0;
  for (const std::string name : {"Streamer l'Été", "a%{pts}:b\\c,[x];'q'", "Жора 100%"}) {
    SCOPED_TRACE(name);
    const fs::path card = dir / fmt::format("card{}.png", i);
    Play p;
    p.name = name;
    p.round = 7;
    ASSERT_TRUE(r.makeCard(card, p));
    const fs::path text = dir / fmt::format("name{}.txt", i);
    test::writeText(text, name);
    const fs::path ref = dir / fmt::format("ref{}.png", i);
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=black@0.0:s=640x150", "-vf",
                      "format=rgba,drawbox=x=0:y=0:w=640:h=150:color=0x12151c@0.92:t=fill,"
                      // Temporary paths: no character of them needs quoting.
                      "drawtext=expansion=none:fontfile='" +
                          st.font.generic_string() + "':textfile='" + text.generic_string() +
                          "':fontsize=36:fontcolor=white:x=150:y=24",
                      "-frames:v", "1", "-c:v", "png", ref.string()}),
              "");
    const std::string got = nameArea(card), want = nameArea(ref);
    ASSERT_EQ(got.size(), 300u * 60 * 4);
    // The card goes through the overlay's pixel format: a few levels of
    // rounding, where a missing or extra glyph is far off.
    int worst = 0;
    for (std::size_t k = 0; k < got.size(); ++k)
      worst = std::max(worst, std::abs(int(std::uint8_t(got[k])) - int(std::uint8_t(want[k]))));
    EXPECT_LE(worst, 12) << "the card's name differs from \"" << name << "\" as written";
    ++i;
  }
}

// One frame as raw RGB: at `sec` seconds of a clip, or a still picture
// (sec < 0).
Rgb frameAt(const fs::path& f, int w, int h, double sec) {
  fs::path raw = f;
  raw += (sec < 0 ? std::string() : std::to_string(sec)) + ".rgb";
  std::vector<std::string> args;
  if (sec >= 0) args = {"-ss", std::to_string(sec)};
  args.insert(args.end(), {"-i", f.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                           "rgb24", raw.string()});
  EXPECT_EQ(ffmpeg(args), "");
  Rgb r{w, h, test::readText(raw)};
  EXPECT_EQ(r.px.size(), size_t(w) * h * 3);
  return r;
}

// A 12 s segment with kills at 1.5, 2 and 9 s: rendered, the dead time
// between them sped up, the card slid in with the accent colour.
TEST(RenderPlay, ClipKeepsThePlanAndShowsTheCard) {
  test::TempDir dir;
  const fs::path seg = dir / "seg.flv";
  ASSERT_TRUE(test::makeTestFlv(seg, 12, 30, "testsrc2=size=320x180:rate=30"));
  auto log = std::make_shared<MemoryLogger>();
  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  relay::FFmpegTool ff(fo, log);
  Config cfg = defaultConfig();
  cfg.hlCardColor = "#00ff00";
  cfg.hlQuality = "standard";
  RenderStyle st = renderStyleFrom(cfg, 30);
  Renderer r(ff, st);
  Play play;
  play.round = 7;
  play.name = "Zyw'oo";
  play.segment = seg;
  play.offsets = {1.5, 2.0, 9.0};
  play.dur = 12;
  const int W = 640, H = 360;
  ASSERT_TRUE(r.makeCard(dir / "badge.png", play));
  auto card = checkUserImage(dir / "badge.png");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->width, 640);
  EXPECT_EQ(card->height, 150);

  auto st1 = r.renderPlay(W, H, dir / "badge.png", dir / "play.mp4", play);
  ASSERT_TRUE(st1) << st1.error().message();
  auto st2 = r.renderRaw(seg, W, H, dir / "raw.mp4");
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(test::decodeErrors(dir / "play.mp4"), "");

  double kept = 0;
  for (auto& s : gapPlan(play.offsets, play.dur)) kept += (s.e - s.s) / s.speed;
  EXPECT_NEAR(test::probeDuration(dir / "play.mp4"), kept, 0.15);
  EXPECT_NEAR(test::probeDuration(dir / "raw.mp4"), play.dur, 0.15);

  // At 1 s (card in place, before any cut) the clip and the raw render
  // differ on the card only; its accent stripe is green.
  auto clip = frameAt(dir / "play.mp4", W, H, 1.0), raw = frameAt(dir / "raw.mp4", W, H, 1.0);
  const CardPos pos = drawnCardPos(W, H, st);
  size_t inCard = 0, outside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      auto a = clip.at(x, y), b = raw.at(x, y);
      bool diff = std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 90;
      bool card = x >= pos.x && x < pos.x + 640 && y >= pos.y && y < pos.y + 150;
      if (diff) ++(card ? inCard : outside);
    }
  EXPECT_GT(inCard, 640u * 150 / 2);
  // Frame timing of two separate encodes of a moving pattern differs a little.
  EXPECT_LT(outside, size_t(W) * H / 20);
  auto stripe = clip.at(pos.x + 3, pos.y + 75);
  EXPECT_LT(stripe[0], 80);
  EXPECT_GT(stripe[1], 180);
  EXPECT_LT(stripe[2], 80);
  // The counter: after the third kill's flash (kept time of 9 s + 1.12 s in
  // the clip), its number is drawn in the accent colour on the dark panel.
  double t3 = 0;
  for (auto& s : gapPlan(play.offsets, play.dur)) {
    if (10.3 >= s.s && 10.3 <= s.e) {
      t3 += (10.3 - s.s) / s.speed;
      break;
    }
    t3 += (s.e - s.s) / s.speed;
  }
  auto after = frameAt(dir / "play.mp4", W, H, t3);
  size_t green = 0;
  for (int y = pos.y + 22; y < pos.y + 110; ++y)
    for (int x = pos.x + 500; x < pos.x + 600; ++x) {
      auto c = after.at(x, y);
      if (c[1] > 170 && c[0] < 90 && c[2] < 90) ++green;
    }
  EXPECT_GT(green, 100u);
}

TEST(FrameCard, OpaqueBoxTintAndPlacement) {
  // 4x3 alpha planes: 31 is the first value that counts as opaque.
  struct Box {
    std::vector<std::uint8_t> alpha;
    std::optional<Rect> box;
  } boxes[] = {
      {std::vector<std::uint8_t>(12, 0), std::nullopt},
      {std::vector<std::uint8_t>(12, 30), std::nullopt},
      {std::vector<std::uint8_t>(12, 31), Rect{0, 0, 4, 3}},
      {{0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0}, Rect{2, 1, 1, 1}},
      {{0, 90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, Rect{1, 0, 3, 3}},
      {std::vector<std::uint8_t>(11, 255), std::nullopt},  // not 4x3
  };
  for (size_t i = 0; i < std::size(boxes); ++i)
    EXPECT_EQ(opaqueBox(boxes[i].alpha, 4, 3), boxes[i].box) << i;

  struct Hue {
    std::string colour;
    double deg;
  } hues[] = {{"#ff0000", 0},   {"#00ff00", 120}, {" #0000FF ", 240}, {"#f0641e", 20},
              {"#ff00ff", 300}, {"#808080", 0},   {"#fff", 0},        {"#zz00ff", 240}};
  for (const auto& h : hues) EXPECT_NEAR(hueDegrees(h.colour), h.deg, 1e-9) << h.colour;

  // Card width in percent of the video, bounded to 20..70; the side it
  // slides in from follows its centre.
  struct Place {
    int size, counterX, counterY;
    int cw, ch, x, y, x0;
  } places[] = {{0, 2, 90, 768, 186, 23, 804, -788},
                {10, 2, 90, 384, 93, 30, 888, -404},
                {95, 100, 0, 1344, 326, 576, 0, 1940},
                {40, 250, -5, 768, 186, 1152, 0, 1940}};
  for (const auto& c : places) {
    Config cfg = defaultConfig();
    cfg.hlCardSize = c.size;
    cfg.hlCounterX = c.counterX;
    cfg.hlCounterY = c.counterY;
    auto g = frameCardGeometry(1920, 1080, renderStyleFrom(cfg, 60));
    EXPECT_EQ(g.cw, c.cw) << c.size;
    EXPECT_EQ(g.ch, c.ch) << c.size;
    EXPECT_EQ(g.pos.x, c.x) << c.size;
    EXPECT_EQ(g.pos.y, c.y) << c.size;
    EXPECT_EQ(g.pos.x0, c.x0) << c.size;
  }
}

// A captured segment as the tracker writes it: ring snapshot to FLV.
void realSegment(const fs::path& src, const fs::path& seg) {
  const auto base = std::chrono::steady_clock::now();
  PacketRing ring;
  for (auto& p : test::packetsOf(src, base)) ring.push(p);
  auto s = ring.snapshot(base, base + std::chrono::seconds(30));
  ASSERT_FALSE(s.packets.empty());
  ASSERT_TRUE(writeSegmentFlv(seg, s.videoHeader, s.audioHeader, s.packets));
}

TEST(OutputFormat, ProbedFromTheLowestRoundsSegment) {
  test::TempDir dir;
  ASSERT_TRUE(test::makeTestFlv(dir / "a.flv", 3, 30, "testsrc2=size=320x180:rate=30"));
  ASSERT_TRUE(test::makeTestFlv(dir / "b.flv", 3, 25, "testsrc2=size=640x360:rate=25"));
  realSegment(dir / "a.flv", dir / "r3.flv");
  realSegment(dir / "b.flv", dir / "r9.flv");
  auto log = std::make_shared<MemoryLogger>();
  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  relay::FFmpegTool ff(fo, log);
  Play r9, r3, gone;
  r9.round = 9, r9.segment = dir / "r9.flv";
  r3.round = 3, r3.segment = dir / "r3.flv";
  gone.round = 1, gone.segment = dir / "gone.flv";
  struct Case {
    std::string resolution;
    std::vector<Play> plays;
    int fillerW, fillerH;
    int w, h, fps;
  } cases[] = {
      {"source", {r9, r3}, 0, 0, 320, 180, 30},
      {"source", {r9}, 0, 0, 640, 360, 25},
      {"720", {r9, r3}, 0, 0, 1280, 720, 30},
      {"1080", {r3}, 0, 0, 1920, 1080, 30},
      // The lowest round's segment is unreadable: the filler's size, 60 fps.
      {"source", {r9, gone}, 854, 480, 854, 480, 60},
      {"source", {gone}, 0, 0, 1920, 1080, 60},
      {"source", {}, 0, 0, 1920, 1080, 60},
  };
  for (const auto& c : cases) {
    Config cfg = defaultConfig();
    cfg.hlResolution = c.resolution;
    cfg.fillerWidth = c.fillerW;
    cfg.fillerHeight = c.fillerH;
    auto f = outputFormat(ff, c.plays, cfg);
    const std::string what = c.resolution + " " + std::to_string(c.plays.size());
    EXPECT_EQ(f.width, c.w) << what;
    EXPECT_EQ(f.height, c.h) << what;
    EXPECT_EQ(f.fps, c.fps) << what;
  }
}

Rgb rgbOf(const fs::path& image, int w, int h) { return frameAt(image, w, h, -1); }

// The user's frame artwork (opaque red band in transparent margins), a blue
// avatar, no logo of their own: the frame card is made from the HUD folder,
// then a clip shows it scaled, with its counter.
TEST(FrameCard, CardFromTheUsersImagesAndItsClip) {
  test::TempDir dir;
  const fs::path hud = dir / "hud", work = dir / "highlights";
  fs::create_directories(hud);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i",
                    "color=c=0xc02020:s=700x200,format=rgba,pad=800:300:60:40:color=0x00000000",
                    "-frames:v", "1", (hud / "hl_frame.png").string()}),
            "");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=0x1040e0:s=200x160", "-frames:v", "1",
                    (hud / "hl_avatar.jpg").string()}),
            "");
  const fs::path seg = dir / "seg.flv";
  ASSERT_TRUE(test::makeTestFlv(seg, 12, 30, "testsrc2=size=320x180:rate=30"));
  auto log = std::make_shared<MemoryLogger>();
  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  relay::FFmpegTool ff(fo, log);
  Config cfg = defaultConfig();
  cfg.hlCardColor = "#00ff00";
  cfg.hlQuality = "standard";
  cfg.hlCardSize = 70;
  cfg.hlCounterX = 50;
  cfg.hlCounterY = 100;
  RenderStyle st = renderStyleFrom(cfg, 30, dir.path());
  Renderer r(ff, st);
  Play play;
  play.round = 7;
  play.name = "x";
  play.segment = seg;
  play.offsets = {1.5, 2.0, 9.0};
  play.dur = 12;

  const fs::path card = dir / "card.png";
  auto made = r.makeCardFor(card, play, *log);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::exists(work / "brivo_logo.png"));
  auto info = checkUserImage(card);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, kFrameCardW);
  EXPECT_EQ(info->height, kFrameCardH);
  const Rgb c = rgbOf(card, kFrameCardW, kFrameCardH);
  // The red band, cropped to fill the card and turned green by the tint.
  for (auto [x, y] : {std::pair{420, 30}, {900, 320}, {1450, 20}}) {
    auto px = c.at(x, y);
    EXPECT_GT(px[1], 120) << x << "," << y;
    EXPECT_LT(px[0], 90) << x << "," << y;
  }
  // The avatar through the hole.
  auto av = c.at(179, 179);
  EXPECT_GT(av[2], 180);
  EXPECT_LT(av[0], 60);
  // The round number in the accent colour on its black box; the counter's
  // box left black; the built-in logo (not green) in its place.
  size_t accent = 0;
  for (int y = 143; y < 281; ++y)
    for (int x = 503; x < 765; ++x)
      if (auto px = c.at(x, y); px[1] > 200 && px[0] < 80) ++accent;
  EXPECT_GT(accent, 2000u);
  auto box = c.at(1046, 205);
  EXPECT_LT(box[0] + box[1] + box[2], 40);
  size_t notGreen = 0;
  for (int y = 110; y < 260; ++y)
    for (int x = 1225; x < 1375; ++x)
      if (auto px = c.at(x, y); px[1] < 100) ++notGreen;
  EXPECT_GT(notGreen, 5000u);

  const int W = 640, H = 360;
  auto st1 = r.renderPlay(W, H, card, dir / "play.mp4", play);
  ASSERT_TRUE(st1) << st1.error().message();
  ASSERT_TRUE(r.renderRaw(seg, W, H, dir / "raw.mp4"));
  EXPECT_EQ(test::decodeErrors(dir / "play.mp4"), "");
  double kept = 0;
  for (auto& s : gapPlan(play.offsets, play.dur)) kept += (s.e - s.s) / s.speed;
  EXPECT_NEAR(test::probeDuration(dir / "play.mp4"), kept, 0.15);

  // At 1 s the card is in place: every pixel of it matches the card image
  // scaled (nearest point, encoding tolerance), the rest is the raw render.
  const auto g = frameCardGeometry(W, H, st);
  ASSERT_EQ(g.cw, 448);
  auto clip = frameAt(dir / "play.mp4", W, H, 1.0), raw = frameAt(dir / "raw.mp4", W, H, 1.0);
  size_t cardPx = 0, cardOk = 0, outside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      auto a = clip.at(x, y);
      const int cx = x - g.pos.x, cy = y - g.pos.y;
      if (cx >= 2 && cx < g.cw - 2 && cy >= 2 && cy < g.ch - 2) {
        auto want = c.at(int((cx + 0.5) / g.scale), int((cy + 0.5) * kFrameCardH / g.ch));
        ++cardPx;
        if (std::abs(a[0] - want[0]) + std::abs(a[1] - want[1]) + std::abs(a[2] - want[2]) < 120)
          ++cardOk;
      } else if (cx < -2 || cx >= g.cw + 2 || cy < -2 || cy >= g.ch + 2) {
        auto b = raw.at(x, y);
        if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 90) ++outside;
      }
    }
  EXPECT_GT(cardOk, cardPx * 9 / 10);
  EXPECT_LT(outside, size_t(W) * H / 20);

  // After the third kill's flash its number is drawn white over the card's
  // black counter box.
  double t3 = 0;
  for (auto& s : gapPlan(play.offsets, play.dur)) {
    if (10.3 >= s.s && 10.3 <= s.e) {
      t3 += (10.3 - s.s) / s.speed;
      break;
    }
    t3 += (s.e - s.s) / s.speed;
  }
  auto after = frameAt(dir / "play.mp4", W, H, t3), before = frameAt(dir / "play.mp4", W, H, 1.0);
  size_t whiteAfter = 0, whiteBefore = 0;
  for (int y = g.pos.y + int(150 * g.scale); y < g.pos.y + int(260 * g.scale); ++y)
    for (int x = g.pos.x + int(975 * g.scale); x < g.pos.x + int(1117 * g.scale); ++x) {
      if (auto px = after.at(x, y); px[0] > 200 && px[1] > 200 && px[2] > 200) ++whiteAfter;
      if (auto px = before.at(x, y); px[0] > 200 && px[1] > 200 && px[2] > 200) ++whiteBefore;
    }
  EXPECT_GT(whiteAfter, 40u);
  EXPECT_EQ(whiteBefore, 0u);
}

TEST(FrameCard, FramesThatCannotMakeACard) {
  test::TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  relay::FFmpegTool ff(fo, log);
  Renderer r(ff, renderStyleFrom(defaultConfig(), 30, dir.path()));
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=red@0.1:s=64x48,format=rgba", "-frames:v", "1",
                    (dir / "clear.png").string()}),
            "");
  test::writeText(dir / "text.png", "<svg xmlns='http://www.w3.org/2000/svg'></svg>........");
  struct Case {
    std::string frame, error;
  } cases[] = {{"clear.png", "cadre : zone opaque introuvable"},
               {"text.png", "cadre : format d'image non reconnu"}};
  for (const auto& c : cases) {
    Play p;
    auto st = r.makeFrameCard(dir / c.frame, dir / "card.png", p);
    ASSERT_FALSE(st) << c.frame;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "card.png"));
}

TEST(FramePreview, CroppedAndCachedByModificationTime) {
  test::TempDir dir;
  const fs::path hud = dir / "hud";
  fs::create_directories(hud);
  auto log = std::make_shared<MemoryLogger>();
  relay::FFmpegOptions fo;
  fo.dataDir = dir.path();
  relay::FFmpegTool ff(fo, log);
  FramePreview preview(ff, hud, dir / "highlights");
  auto none = preview.png();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "aucun cadre");

  auto sizeOf = [&](const std::string& bytes) {
    test::writeText(dir / "got.png", bytes);
    auto i = checkUserImage(dir / "got.png");
    return i ? std::pair{i->width, i->height} : std::pair{0, 0};
  };
  auto makeFrame = [&](const std::string& source) {
    ASSERT_EQ(
        ffmpeg({"-f", "lavfi", "-i", source + ",format=rgba,pad=120:60:10:30:color=0x00000000",
                "-frames:v", "1", (hud / "hl_frame.png").string()}),
        "");
  };
  makeFrame("color=c=red:s=50x20");
  auto first = preview.png();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(sizeOf(*first), std::pair(50, 20));
  // Another picture under the same modification time: the cached crop.
  const auto mod = fs::last_write_time(hud / "hl_frame.png");
  makeFrame("color=c=blue:s=30x10");
  fs::last_write_time(hud / "hl_frame.png", mod);
  auto cached = preview.png();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  // A new modification time: cropped again.
  fs::last_write_time(hud / "hl_frame.png", mod + std::chrono::seconds(5));
  auto again = preview.png();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(sizeOf(*again), std::pair(30, 10));
  // No scratch file left behind.
  for (auto& e : fs::directory_iterator(dir / "highlights")) ADD_FAILURE() << "left: " << e.path();
}
}  // namespace
}  // namespace brivo::highlights
