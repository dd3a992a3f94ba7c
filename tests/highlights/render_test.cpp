// Render plans, the settings that reach a filter graph, user images, and
// clips rendered by ffmpeg from a captured segment.
#include "highlights/render.h"

#include <gtest/gtest.h>

#include "e2e_support.h"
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
  EXPECT_EQ(safeName("Zyw'oo é"), "Zywoo ");
  EXPECT_EQ(safeName("\xF0\x9F\x98\x80"), "PLAYER");
  EXPECT_EQ(safeName("a%{pts}:b\\c"), "aptsbc");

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
  struct Ok {
    std::string file, demuxer;
    int w, h;
  } oks[] = {{"a.png", "png_pipe", 64, 48},
             {"a.jpg", "jpeg_pipe", 40, 30},
             {"a.webp", "webp_pipe", 30, 20}};
  for (const auto& c : oks) {
    auto info = checkUserImage(dir / c.file);
    ASSERT_TRUE(info) << c.file << ": " << info.error().message();
    EXPECT_EQ(info->demuxer, c.demuxer);
    EXPECT_EQ(info->width, c.w) << c.file;
    EXPECT_EQ(info->height, c.h) << c.file;
  }
  // A text file named .png, and a PNG header claiming a huge picture.
  test::writeText(dir / "fake.png", "#EXTM3U\nfile:///etc/passwd\n.................");
  std::string big = test::readText(dir / "a.png");
  big[16] = 0, big[17] = 1, big[18] = 0, big[19] = 0;  // width 65536
  test::writeText(dir / "big.png", big);
  EXPECT_EQ(checkUserImage(dir / "fake.png").error().message(), "format d'image non reconnu");
  EXPECT_EQ(checkUserImage(dir / "big.png").error().message(), "taille d'image refusée");
  EXPECT_FALSE(checkUserImage(dir / "missing.png"));
}

struct Rgb {
  int w = 0, h = 0;
  std::string px;
  std::array<int, 3> at(int x, int y) const {
    size_t i = (size_t(y) * w + x) * 3;
    return {std::uint8_t(px[i]), std::uint8_t(px[i + 1]), std::uint8_t(px[i + 2])};
  }
};
Rgb frameAt(const fs::path& f, int w, int h, double sec) {
  fs::path raw = f;
  raw += std::to_string(sec) + ".rgb";
  EXPECT_EQ(ffmpeg({"-ss", std::to_string(sec), "-i", f.string(), "-frames:v", "1", "-f",
                    "rawvideo", "-pix_fmt", "rgb24", raw.string()}),
            "");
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

}  // namespace
}  // namespace brivo::highlights
