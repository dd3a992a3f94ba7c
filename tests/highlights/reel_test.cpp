// Reels from plays captured by the tracker and rendered by ffmpeg: round
// order, the day reel over several generations (joined by copy, or brought
// to one format first), joins that fail without harm, concat lists with
// quotes, and the lookup of a video by name.
#include "highlights/reel.h"

#include <gtest/gtest.h>

#include "hl_support.h"
#include "platform/process.h"
#include "reels_support.h"

namespace brivo::highlights {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesLike(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string probeSize(const fs::path& f) {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r =
      platform::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0:s=x", f.string()},
                           o);
  if (!r) return {};
  std::string s = r->output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// MD5 of the packets of the file's video stream, as they are stored.
std::string videoPacketsHash(const fs::path& f) {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", f.string(),
                                 "-map", "0:v", "-c", "copy", "-f", "hash", "-hash", "md5", "-"},
                                o);
  return r && r->exitCode == 0 ? r->output : "unreadable";
}

void generateNow(test::ReelBench& b) {
  ASSERT_TRUE(b.maker->progress().tryBegin());
  b.maker->generate(b.tracker->plays());
  b.maker->progress().end();
}

// Plays captured in rounds 12, 3 and 7 (red, green, blue) under a data
// folder with a quote in its name: both reels show 3, 7, 12 and the clips
// are numbered in that order.
TEST(Reels, PlaysJoinedInRoundOrder) {
  test::TempDir outer;
  test::ReelBench b(outer / "D'Artagnan" / "highlights");
  b.capture(12, "0xff0000");
  b.capture(3, "0x00ff00");
  b.capture(7, "0x0000ff");
  generateNow(b);

  const fs::path day = dayDir(b.hl, b.clock.wallNow());
  auto montage = filesLike(day, "highlights_montage_");
  auto raw = filesLike(day, "highlights_bruts_");
  ASSERT_EQ(montage.size(), 1u) << b.log->contains("concat");
  ASSERT_EQ(raw.size(), 1u);
  for (const auto& f : {montage[0], raw[0]}) {
    EXPECT_EQ(test::decodeErrors(f), "") << f;
    EXPECT_NEAR(test::probeDuration(f), 9.0, 0.5) << f;
    // The top right corner is never under the card.
    EXPECT_TRUE(test::near(test::pixelAt(f, 1.5, 30, 1), 0, 255, 0)) << f;
    EXPECT_TRUE(test::near(test::pixelAt(f, 4.5, 30, 1), 0, 0, 255)) << f;
    EXPECT_TRUE(test::near(test::pixelAt(f, 7.5, 30, 1), 255, 0, 0)) << f;
  }
  EXPECT_TRUE(test::near(test::pixelAt(b.hl / "play_0.mp4", 1.5, 30, 1), 0, 255, 0));
  EXPECT_TRUE(test::near(test::pixelAt(b.hl / "raw_2.mp4", 1.5, 30, 1), 255, 0, 0));
  // The raw clips are the stream as it came, copied, not encoded again.
  auto plays = b.tracker->plays();
  std::stable_sort(plays.begin(), plays.end(),
                   [](const Play& x, const Play& y) { return x.round < y.round; });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(videoPacketsHash(b.hl / ("raw_" + std::to_string(i) + ".mp4")),
              videoPacketsHash(plays[i].segment))
        << i;
  // The montage's card is drawn in the bottom left corner.
  EXPECT_FALSE(test::near(test::pixelAt(montage[0], 1.5, 6, 16), 0, 255, 0));
  EXPECT_TRUE(b.log->contains(">>> Récap MONTAGE généré : "));
  EXPECT_TRUE(b.log->contains("(3 séquence(s))."));
  EXPECT_TRUE(fs::is_regular_file(day / ("journee_" + dayName(b.clock.wallNow()) + ".mp4")));
  EXPECT_TRUE(filesLike(day, ".part-").empty());
  auto p = b.maker->progress().snapshot();
  EXPECT_EQ(p.cur, 7);
  EXPECT_EQ(p.total, 7);
  EXPECT_EQ(p.label, "Terminé");
}

// Two generations of the day: the day reel holds both montages, oldest
// first, joined by copy. A third one at another size: every montage is
// brought to the newest one's format before the join.
TEST(Reels, DayReelHoldsEveryMontageOldestFirst) {
  test::ReelBench b;
  b.capture(1, "0xff0000");
  generateNow(b);
  b.tracker->resetMatch();
  b.capture(2, "0x0000ff");
  generateNow(b);

  const fs::path day = dayDir(b.hl, b.clock.wallNow());
  const fs::path reel = day / ("journee_" + dayName(b.clock.wallNow()) + ".mp4");
  EXPECT_EQ(b.maker->latestDayReel(), reel);
  ASSERT_EQ(filesLike(day, "highlights_montage_").size(), 2u);
  EXPECT_EQ(test::decodeErrors(reel), "");
  EXPECT_NEAR(test::probeDuration(reel), 6.0, 0.4);
  EXPECT_EQ(probeSize(reel), "320x180");
  EXPECT_TRUE(test::near(test::pixelAt(reel, 1.5, 30, 1), 255, 0, 0));
  EXPECT_TRUE(test::near(test::pixelAt(reel, 4.5, 30, 1), 0, 0, 255));

  Config c = b.config.get();
  c.hlResolution = "720";
  b.config.set(c);
  b.tracker->resetMatch();
  b.capture(3, "0x00ff00");
  generateNow(b);
  ASSERT_EQ(filesLike(day, "highlights_montage_").size(), 3u);
  EXPECT_EQ(test::decodeErrors(reel), "");
  EXPECT_EQ(probeSize(reel), "1280x720");
  EXPECT_NEAR(test::probeDuration(reel), 9.0, 0.5);
  EXPECT_TRUE(test::near(test::pixelAt(reel, 1.5, 30, 1), 255, 0, 0));
  EXPECT_TRUE(test::near(test::pixelAt(reel, 4.5, 30, 1), 0, 0, 255));
  EXPECT_TRUE(test::near(test::pixelAt(reel, 7.5, 30, 1), 0, 255, 0));
  EXPECT_TRUE(filesLike(b.hl, "day_part_").empty());
}

// A join that fails leaves the earlier reel as it was.
TEST(Reels, FailedJoinKeepsTheEarlierReel) {
  test::ReelBench b;
  const fs::path day = dayDir(b.hl, b.clock.wallNow());
  fs::create_directories(day);
  const fs::path reel = day / "journee_x.mp4";
  test::writeText(reel, "earlier reel");
  auto st = b.maker->concat({b.hl / "missing.mp4"}, reel);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("ffmpeg"), std::string::npos);
  EXPECT_EQ(test::readText(reel), "earlier reel");
  EXPECT_TRUE(filesLike(day, ".part-").empty());

  EXPECT_EQ(b.maker->buildDayReel().error().message(), "aucun récap du jour");
}

TEST(Reels, ConcatListQuotesPaths) {
  EXPECT_EQ(concatList({"/home/D'Artagnan/a.mp4", "C:\\Users\\x\\b.mp4"}),
            "file '/home/D'\\''Artagnan/a.mp4'\nfile 'C:/Users/x/b.mp4'\n");
}

// What a video name may reach: only existing .mp4 files inside the folder.
TEST(VideoNames, OnlyMp4FilesInsideTheFolder) {
  test::TempDir dir;
  const fs::path hl = dir / "highlights";
  fs::create_directories(hl / "2026-12-15");
  fs::create_directories(hl / "x.mp4");
  test::writeText(hl / "2026-12-15" / "journee_2026-12-15.mp4", "v");
  test::writeText(hl / "a.MP4", "v");
  test::writeText(hl / "notes.txt", "t");
  test::writeText(dir / "secret.mp4", "s");
  fs::create_symlink(dir / "secret.mp4", hl / "lien.mp4");
  struct Case {
    std::string name;
    std::string file;  // empty: refused
  } cases[] = {
      {"", ""},
      {"..", ""},
      {"../secret.mp4", ""},
      {"..\\..\\secret.mp4", ""},
      {"/../../secret.mp4", ""},
      {"notes.txt", ""},
      {"x.mp4", ""},
      {"lien.mp4", ""},
      {"C:/secret.mp4", ""},
      {"a.MP4", "a.MP4"},
      {"2026-12-15/journee_2026-12-15.mp4", "2026-12-15/journee_2026-12-15.mp4"},
      {"/2026-12-15/../2026-12-15/./journee_2026-12-15.mp4", "2026-12-15/journee_2026-12-15.mp4"},
      {"../highlights/a.MP4", ""},
  };
  for (const auto& c : cases) {
    auto p = safeVideoPath(hl, c.name);
    if (c.file.empty()) {
      EXPECT_FALSE(p) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(relPath(hl, *p), c.file) << c.name;
    }
  }
  EXPECT_EQ(relPath(hl, dir / "secret.mp4"), "");
  EXPECT_EQ(relPath(hl, hl), "");
}

}  // namespace
}  // namespace brivo::highlights
