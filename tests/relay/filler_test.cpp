/*
 * Tests the making of the filler, the looping FLV clip built from a picture or a video, from its
 * ffmpeg arguments up to the clip the service publishes. The lower tests call generateFiller
 * directly, then parse the FLV and decode single frames to look at pixels. The service tests go
 * through Fixture: a regeneration reads the source from the config store, renders in the
 * background and publishes the result in RelayStatus, so waitIdle must come before looking at it.
 * Logged messages are compared in French, word for word. Real ffmpeg runs are used throughout,
 * which is why the clips are small.
 */
#include "relay/filler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/assets.h"
#include "media/flv.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::relay {
namespace {
namespace fs = std::filesystem;

// The pixel positions checked below are worked out for this frame size and must be redone if it
// changes.
constexpr int W = 320, H = 180, FPS = 25;
// The tests that expect text in the picture need this font on the machine.
const fs::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Returns an empty string on success, otherwise the start error or ffmpeg's output with its exit
// code. Callers compare with "", so a failing test prints the cause.
std::string ffmpegRun(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = platform::runProcess(argv, o);
  if (!r) return r.error().message();
  return r->exitCode == 0 ? std::string()
                          : r->output + " (exit " + std::to_string(r->exitCode) + ")";
}

// A macro, so that a failed ASSERT ends the test itself and not just a helper. The arguments
// become the braces of a string vector, which is why std::string and literals mix.
#define MAKE_MEDIA(...) ASSERT_EQ(ffmpegRun({__VA_ARGS__}), "")

// One picture as packed RGB: three bytes per pixel, rows from top to bottom without padding.
struct Frame {
  int w = 0, h = 0;
  std::string rgb;
  struct Px {
    int r, g, b;
  };
  // The byte offset is three times the pixel index: at width 320, (1,2) starts at (2*320+1)*3 =
  // 1923. The caller keeps x and y inside the picture.
  Px at(int x, int y) const {
    size_t i = (size_t(y) * w + x) * 3;
    // char may be signed, so without the cast a full 255 could come back as -1.
    return {std::uint8_t(rgb[i]), std::uint8_t(rgb[i + 1]), std::uint8_t(rgb[i + 2])};
  }
};

// One decoded picture of `file` at `sec` seconds, as RGB.
Frame decodeFrame(const fs::path& file, int w, int h, double sec = 1.0) {
  fs::path raw = file;
  raw += ".rgb";
  std::string err = ffmpegRun({"-ss", std::to_string(sec), "-i", file.string(), "-frames:v", "1",
                               "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  EXPECT_EQ(err, "");
  Frame f{w, h, test::readText(raw)};
  EXPECT_EQ(f.rgb.size(), size_t(w) * h * 3) << file;
  return f;
}

// The tolerance is per channel and wide, because H.264 in yuv420p shifts colours and spreads them
// across sharp edges.
bool near(Frame::Px p, int r, int g, int b, int tol = 60) {
  return std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol;
}
const int kBlack[3] = {0, 0, 0}, kRed[3] = {255, 0, 0}, kGreen[3] = {0, 255, 0};
// The do/while makes it one statement that needs its semicolon, and being a macro it reports the
// line of the calling test. The pixel is read once and printed on failure.
#define EXPECT_COLOR(frame, x, y, c)                                             \
  do {                                                                           \
    auto p_ = (frame).at(x, y);                                                  \
    EXPECT_TRUE(near(p_, c[0], c[1], c[2]))                                      \
        << "(" << x << "," << y << ") = " << p_.r << "," << p_.g << "," << p_.b; \
  } while (0)

// Counts pixels in rows y0 up to but not including y1 whose channel differences add up to more
// than 60, so slight encoder noise is left out. Both frames must have the same size.
size_t countDiff(const Frame& a, const Frame& b, int y0, int y1) {
  size_t n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < a.w; ++x) {
      auto p = a.at(x, y), q = b.at(x, y);
      if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 60) ++n;
    }
  return n;
}

struct Counts {
  size_t video = 0, audio = 0;
};
// Anything that is not video is counted as audio. Sequence headers are kept apart from the frames
// in a Filler and are not in these numbers.
Counts countFrames(const Filler& f) {
  Counts c;
  for (auto& fr : f.frames) (fr.kind == media::PacketKind::video ? c.video : c.audio)++;
  return c;
}

// A service over a fresh data directory, clips rendered small.
struct Fixture {
  // The order matters: members are built from top to bottom, and svc receives the status, the
  // config store, the tool and the log declared above it. It is also destroyed first, while those
  // still exist.
  test::TempDir dir;
  RelayStatus st;
  ConfigStore cfg;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  FFmpegTool ff;
  FillerService svc;
  explicit Fixture(std::vector<fs::path> fonts = {kFont})
      : cfg(small()),
        ff(ffOpts(dir.path()), log),
        svc(st, cfg, ff, log, {dir.path(), std::move(fonts)}) {}
  // Static, so that a test building its own service with other options can use the same small clip
  // settings.
  static Config small() {
    Config c = defaultConfig();
    c.fillerWidth = W;
    c.fillerHeight = H;
    c.fillerFps = FPS;
    return c;
  }
  static FFmpegOptions ffOpts(const fs::path& d) {
    FFmpegOptions o;
    o.dataDir = d;
    return o;
  }
  // Fills a request for generateFiller, going around the service and its configuration. The output
  // name is placed in the temporary folder; an empty text means nothing is drawn.
  FillerRender render(const fs::path& src, const std::string& out, const std::string& text = {}) {
    FillerRender r;
    r.source = src;
    r.output = dir / out;
    r.width = W;
    r.height = H;
    r.fps = FPS;
    r.text = text;
    r.fonts = {kFont};
    return r;
  }
};

TEST(Filler, IsImageFile) {
  struct Case {
    const char* path;
    bool image;
  };
  // Only the extension of the last path component decides, in either case, and the file need not
  // exist. A backslash separates components here too, so "C:\pics.png\file" has no extension.
  const Case cases[] = {
      {"a.png", true},           {"UPLOAD.PNG", true},
      {"x/y.jpeg", true},        {"p.JPG", true},
      {"a.Bmp", true},           {"anim.gif", true},
      {"w.webp", true},          {"clip.mp4", false},
      {"a.tiff", false},         {"noext", false},
      {"dir.png/file", false},   {"C:\\pics.png\\file", false},
      {"C:\\pics\\f.png", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isImageFile(c.path), c.image) << c.path;
}

TEST(Filler, FilterAndArgumentLists) {
  EXPECT_EQ(
      fillerScaleFilter(1920, 1080, 60),
      "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
      "fps=60,format=yuv420p");
  // The leading comma lets the text filter be appended to the scale filter. The drive colon is
  // escaped because a colon separates drawtext options. The font size is a twentieth of the
  // height: 1080 gives 54, and 360 gives 18 in the rendering test below, where the box border is
  // 18 as well.
  EXPECT_EQ(
      fillerTextFilter("C:/Windows/Fonts/arialbd.ttf", "Différé de 45 s", 1080),
      ",drawtext=fontfile='C\\:/Windows/Fonts/arialbd.ttf':text='Différé de 45 s':fontcolor=white:"
      "fontsize=54:box=1:boxcolor=0x12141a@0.7:boxborderw=18:x=(w-text_w)/2:y=h*0.86");
  const std::string flt = "F";
  // The part shared by both kinds of source. Picture and sound come from different inputs, so a
  // source's own audio is dropped. The -g value equals the frame rate passed in, which gives a
  // keyframe every second.
  const std::vector<std::string> tail = {
      "-map",     "0:v:0",    "-map",    "1:a:0", "-vf", "F",    "-c:v",   "libx264", "-preset",
      "veryfast", "-pix_fmt", "yuv420p", "-g",    "30",  "-c:a", "aac",    "-b:a",    "128k",
      "-ar",      "48000",    "-ac",     "2",     "-f",  "flv",  "out.flv"};
  // A still is read in an endless loop, so -t 4 is what ends the clip.
  std::vector<std::string> img = {
      "-y",    "-loop", "1",
      "-i",    "s.PNG", "-f",
      "lavfi", "-i",    "anullsrc=channel_layout=stereo:sample_rate=48000",
      "-t",    "4"};
  img.insert(img.end(), tail.begin(), tail.end());
  EXPECT_EQ(fillerArgs("s.PNG", "out.flv", 30, flt), img);
  // The generated silence has no end, so -shortest stops the clip with the source, and -t 30 caps
  // a longer one.
  std::vector<std::string> vid = {"-y",
                                  "-i",
                                  "s.mp4",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "anullsrc=channel_layout=stereo:sample_rate=48000",
                                  "-t",
                                  "30",
                                  "-shortest"};
  vid.insert(vid.end(), tail.begin(), tail.end());
  EXPECT_EQ(fillerArgs("s.mp4", "out.flv", 30, flt), vid);
}

TEST(Filler, DrawtextQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The text is unpacked by the filter parser and again by drawtext. Without the C++ escapes, a
  // colon gets one backslash, a percent sign two, and a backslash becomes four. A quote cannot be
  // escaped inside quotes, so it closes them, adds \' and opens them again. Commas, semicolons and
  // brackets need only the quotes.
  const Case cases[] = {
      {"Différé de 3 s", "'Différé de 3 s'"}, {"a:b", "'a\\:b'"},       {"100%", "'100\\\\%'"},
      {"back\\slash", "'back\\\\\\\\slash'"}, {"it's", "'it\\'\\''s'"}, {"a,b;[c]", "'a,b;[c]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteDrawtext(c.in), c.out) << c.in;
}

// The escaped text must reach drawtext unchanged: compare with the same text
// read from a file with expansion off.
TEST(Filler, EscapedTextRendersLiterally) {
  test::TempDir dir;
  // Puts every special character into one string, ending in %{pts}, which drawtext would replace
  // with a timestamp if it were left unescaped.
  const std::string text = "a:b'c\\d%e,f;[g] 100% %{pts}";
  test::writeText(dir / "t.txt", text);
  // Draws on one black 640x180 picture and returns its raw bytes, with no lossy codec between, so
  // two results can be compared exactly.
  auto render = [&](const std::string& drawtext, const std::string& name) {
    auto out = dir / name;
    EXPECT_EQ(ffmpegRun({"-f", "lavfi", "-i", "color=c=black:size=640x180", "-vf", drawtext,
                         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()}),
              "");
    return test::readText(out);
  };
  // Drops the leading comma, as the filter stands alone here.
  std::string ours = render(fillerTextFilter(kFont, text, 360).substr(1), "ours.rgb");
  std::string ref =
      render("drawtext=fontfile=" + kFont.string() + ":textfile=" + (dir / "t.txt").string() +
                 ":expansion=none:fontcolor=white:fontsize=18:box=1:boxcolor=0x12141a@0.7:"
                 "boxborderw=18:x=(w-text_w)/2:y=h*0.86",
             "ref.rgb");
  // A control with two letters swapped: if the text were missing from the pictures, this one would
  // match as well and the equality below would prove nothing.
  std::string other =
      render(fillerTextFilter(kFont, "a:b'c\\d%e,f;[g] 100% %{ptz}", 360).substr(1), "other.rgb");
  ASSERT_EQ(ours.size(), 640u * 180 * 3);
  // Compared as a bool, because EXPECT_EQ would print the raw picture bytes on failure.
  EXPECT_TRUE(ours == ref);
  EXPECT_FALSE(ours == other);
}

// Images of another aspect ratio: 4-second clips of the configured size,
// fitted inside the frame on black bars; the green border of the source stays
// whole (nothing cropped).
TEST(Filler, ImagesBecomeFourSecondClipsWithBars) {
  Fixture fx;
  auto wide = fx.dir / "wide.PNG";  // 2:1, capital extension
  auto tall = fx.dir / "tall.jpg";  // 1:2
  MAKE_MEDIA("-f", "lavfi", "-i", "color=c=red:size=200x100", "-vf",
             "drawbox=x=0:y=0:w=iw:h=ih:color=lime:t=10", "-frames:v", "1", wide.string());
  MAKE_MEDIA("-f", "lavfi", "-i", "color=c=red:size=100x200", "-vf",
             "drawbox=x=0:y=0:w=iw:h=ih:color=lime:t=10", "-frames:v", "1", "-q:v", "2",
             tall.string());

  // Each clip is named after its source's stem, wide.flv and tall.flv, which the pixel checks
  // below decode.
  for (const auto& src : {wide, tall}) {
    std::string out = src.stem().string() + ".flv";
    auto st = generateFiller(fx.ff, *fx.log, fx.render(src, out));
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto clip = parseFLVFile(fx.dir / out);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    ASSERT_TRUE(clip->videoSeqHeader && clip->audioSeqHeader);
    EXPECT_TRUE(media::isAvcSequenceHeader(spanOf(clip->videoSeqHeader)));
    EXPECT_TRUE(media::isAacSequenceHeader(spanOf(clip->audioSeqHeader)));
    auto n = countFrames(*clip);
    EXPECT_GE(n.video, size_t(4 * FPS));  // (plus the muxer's end-of-sequence tag)
    EXPECT_LE(n.video, size_t(4 * FPS + 1));
    // Four seconds give 4*48000/1024 = 187.5 frames; the bound leaves some room for the encoder's
    // start and end.
    EXPECT_GE(n.audio, 180u);  // 4 s of 1024-sample AAC frames at 48 kHz
    EXPECT_GE(clip->durationMs, 3900u);
    EXPECT_LE(clip->durationMs, 4100u);
    auto size = fx.ff.mediaResolution(fx.dir / out);
    EXPECT_EQ(size.width, W);
    EXPECT_EQ(size.height, H);
  }

  // 200x100 -> 320x160 at y 10..170; border 16 px.
  Frame w = decodeFrame(fx.dir / "wide.flv", W, H);
  // The scale is 1.6, so the 10 px border becomes 16 and the green bands cover y 10 to 26 and 154
  // to 170. The points lie inside the bands and bars, away from edges blurred by encoding.
  EXPECT_COLOR(w, 0, 0, kBlack);
  EXPECT_COLOR(w, W - 1, H - 1, kBlack);
  EXPECT_COLOR(w, 160, 4, kBlack);
  EXPECT_COLOR(w, 160, 176, kBlack);
  EXPECT_COLOR(w, 4, 90, kGreen);
  EXPECT_COLOR(w, 315, 90, kGreen);
  EXPECT_COLOR(w, 160, 18, kGreen);
  EXPECT_COLOR(w, 160, 162, kGreen);
  EXPECT_COLOR(w, 160, 90, kRed);
  // 100x200 -> 90x180 at x 115..205; border 9 px.
  Frame t = decodeFrame(fx.dir / "tall.flv", W, H);
  // The scale is 0.9 here: green covers x 115 to 124 and 196 to 205, so 119 and 201 fall in the
  // middle. The bars are now at the sides, and the border touches the top and bottom of the frame.
  EXPECT_COLOR(t, 0, 0, kBlack);
  EXPECT_COLOR(t, W - 1, H - 1, kBlack);
  EXPECT_COLOR(t, 50, 90, kBlack);
  EXPECT_COLOR(t, 270, 90, kBlack);
  EXPECT_COLOR(t, 119, 90, kGreen);
  EXPECT_COLOR(t, 201, 90, kGreen);
  EXPECT_COLOR(t, 160, 3, kGreen);
  EXPECT_COLOR(t, 160, 176, kGreen);
  EXPECT_COLOR(t, 160, 90, kRed);
}

double maxVolumeDb(const fs::path& file) {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  // The log level is left at its default, since volumedetect reports its result as an information
  // line that "error" would hide.
  auto r = platform::runProcess({"ffmpeg", "-hide_banner", "-i", file.string(), "-map", "0:a:0",
                                 "-af", "volumedetect", "-f", "null", "-"},
                                o);
  EXPECT_TRUE(r.ok());
  auto at = r->output.find("max_volume: ");
  EXPECT_NE(at, std::string::npos) << r->output;
  // Skips the 12 characters of "max_volume: " and reads the number after them. The 0 returned when
  // there is none is full scale, so it also fails the silence check.
  return at == std::string::npos ? 0 : std::strtod(r->output.c_str() + at + 12, nullptr);
}

// A video source: its own sound is replaced by silence and the clip lasts
// as long as the source, at most 30 seconds.
TEST(Filler, VideoBecomesSilentClipOfAtMostThirtySeconds) {
  Fixture fx;
  struct Case {
    const char* name;
    int seconds;
    unsigned minMs, maxMs;
  };
  // The 33 s source must be cut to about 30 s, while the 2 s one keeps its length and is not
  // looped or stretched. The margins allow for frame boundaries.
  const Case cases[] = {{"short.mp4", 2, 1900, 2100}, {"long.mp4", 33, 29800, 30100}};
  for (const auto& c : cases) {
    auto src = fx.dir / c.name;
    MAKE_MEDIA("-f", "lavfi", "-i", "testsrc=size=160x120:rate=5", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=44100", "-t", std::to_string(c.seconds), "-c:v",
               "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", src.string());
    // Without a source known to be loud, the silence measured further down would not show that the
    // sound was replaced.
    ASSERT_GT(maxVolumeDb(src), -30.0);  // the source is loud
    auto st = generateFiller(fx.ff, *fx.log, fx.render(src, "v.flv"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto clip = parseFLVFile(fx.dir / "v.flv");
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_TRUE(clip->videoSeqHeader && clip->audioSeqHeader);
    auto n = countFrames(*clip);
    // Allows five frames fewer than the full length: more than 45 for the 2 s source and more than
    // 745 for the one cut at 30 s.
    EXPECT_GT(n.video, size_t(c.seconds > 30 ? 30 : c.seconds) * FPS - 5) << c.name;
    EXPECT_GT(n.audio, 0u);
    EXPECT_GE(clip->durationMs, c.minMs) << c.name;
    EXPECT_LE(clip->durationMs, c.maxMs) << c.name;
    EXPECT_LT(maxVolumeDb(fx.dir / "v.flv"), -80.0) << c.name;
    // The source runs at 5 fps, so this rate can only come from the render settings.
    EXPECT_EQ(fx.ff.mediaFPS(fx.dir / "v.flv").fps, FPS);
  }
}

TEST(Filler, DelayTextIsDrawnAndMissingFontIsWarned) {
  Fixture fx;
  auto src = fx.dir / "blue.png";
  // A plain mid-blue, so that both the white letters and the dark box stand out in the difference
  // count.
  MAKE_MEDIA("-f", "lavfi", "-i", "color=c=0x3050c0:size=320x180", "-frames:v", "1", src.string());
  ASSERT_TRUE(generateFiller(fx.ff, *fx.log, fx.render(src, "plain.flv")).ok());
  ASSERT_TRUE(generateFiller(fx.ff, *fx.log, fx.render(src, "text.flv", "Différé de 45 s")).ok());
  // A missing font is not an error: the clip is still made, the text is left out and the log says
  // so.
  auto noFont = fx.render(src, "nofont.flv", "Différé de 45 s");
  noFont.fonts = {fx.dir / "missing-bold.ttf"};
  ASSERT_TRUE(generateFiller(fx.ff, *fx.log, noFont).ok());
  EXPECT_TRUE(fx.log->contains("Police " + (fx.dir / "missing-bold.ttf").string() +
                               " introuvable : texte du délai non incrusté."));
  EXPECT_TRUE(fx.log->contains("Génération du filler : " + src.string() + " -> " +
                               (fx.dir / "text.flv").string() + " (320x180 @ 25 fps)..."));

  // All three are decoded at the same second of clips made from the same still, so any clear
  // difference comes from the text.
  Frame plain = decodeFrame(fx.dir / "plain.flv", W, H);
  Frame text = decodeFrame(fx.dir / "text.flv", W, H);
  Frame nofont = decodeFrame(fx.dir / "nofont.flv", W, H);
  // Text and its box sit around 86 % of the height, nothing changes above.
  EXPECT_EQ(countDiff(plain, text, 0, H * 3 / 4), 0u);
  // The text starts at 0.86*180, about row 155, and its box a little higher. Rows 144 to 179 hold
  // 11520 pixels, of which more than 500 must have changed.
  EXPECT_GT(countDiff(plain, text, int(H * 0.80), H), 500u);
  EXPECT_EQ(countDiff(plain, nofont, 0, H), 0u);
}

TEST(Filler, MissingSourceMessage) {
  Fixture fx;
  auto src = fx.dir / "absent.png";
  auto st = generateFiller(fx.ff, *fx.log, fx.render(src, "x.flv"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "source du filler introuvable (" + src.string() + ") : fichier ou dossier introuvable");
  // The source is checked before ffmpeg runs, and no output file appears.
  EXPECT_FALSE(fs::exists(fx.dir / "x.flv"));

  // A failing ffmpeg run carries its output.
  test::writeText(fx.dir / "bad.mp4", "not a video");
  st = generateFiller(fx.ff, *fx.log, fx.render(fx.dir / "bad.mp4", "x.flv"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("ffmpeg a échoué : code de sortie 1\n", 0), 0u)
      << st.error().message();
  EXPECT_NE(st.error().message().find("bad.mp4"), std::string::npos);
}

TEST(FillerService, UndecodableImageEndsWithAnErrorInsteadOfHanging) {
  test::TempDir dir;
  // Built by hand and not through Fixture, because renderTimeout has to be in the options before
  // the service is constructed.
  RelayStatus st;
  ConfigStore cfg(Fixture::small());
  auto log = std::make_shared<MemoryLogger>();
  FFmpegTool ff(Fixture::ffOpts(dir.path()), log);
  FillerServiceOptions opt{dir.path(), {kFont}};
  // Bounds the run: the picture arguments ask ffmpeg to loop the file without end, so a file it
  // cannot decode must not keep the service busy.
  opt.renderTimeout = std::chrono::seconds(5);
  FillerService svc(st, cfg, ff, log, opt);
  test::writeText(dir / "upload.png", "not a picture");
  auto b = svc.buildClip(dir / "upload.png");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.failed, BuiltClip::Stage::generate);
  EXPECT_EQ(b.error.message().rfind("ffmpeg a échoué : ", 0), 0u) << b.error.message();
  // The lock was released: a good source renders right after.
  auto good = svc.buildClip(svc.fillerSource());
  EXPECT_TRUE(good.ok()) << good.error.message();
}

TEST(FillerService, SourceFallsBackToBuiltInImage) {
  Fixture fx;
  auto builtIn = asset("defaultfiller.png");
  ASSERT_TRUE(builtIn.has_value());
  // None configured, then a missing one: the built-in picture is written.
  for (const char* configured : {"", "gone.png"}) {
    fx.cfg.update([&](Config& c) { c.fillerFile = configured; });
    // Deleted before each round, so that finding it afterwards proves this call wrote it.
    fs::remove(fx.dir / "defaultfiller.png");
    EXPECT_EQ(fx.svc.fillerSource(), fx.dir / "defaultfiller.png") << configured;
    EXPECT_EQ(test::readText(fx.dir / "defaultfiller.png"), std::string(*builtIn));
    EXPECT_EQ(fs::status(fx.dir / "defaultfiller.png").permissions() & fs::perms::all,
              fs::perms(0644));
  }
  // A configured file relative to the data directory, then an absolute one.
  test::writeText(fx.dir / "filler_source.png", "x");
  // A relative name is looked up in the data folder and not in the working directory of the
  // process.
  fx.cfg.update([&](Config& c) { c.fillerFile = "filler_source.png"; });
  EXPECT_EQ(fx.svc.fillerSource(), fx.dir / "filler_source.png");
  fx.cfg.update([&](Config& c) { c.fillerFile = (fx.dir / "filler_source.png").string(); });
  EXPECT_EQ(fx.svc.fillerSource(), fx.dir / "filler_source.png");
  // A folder is not a file.
  fs::create_directory(fx.dir / "folder.png");
  fx.cfg.update([&](Config& c) { c.fillerFile = "folder.png"; });
  EXPECT_EQ(fx.svc.fillerSource(), fx.dir / "defaultfiller.png");
}

TEST(FillerService, QuickRegenerationsPublishOnlyTheLast) {
  Fixture fx;
  auto src = fx.dir / "pic.png";
  MAKE_MEDIA("-f", "lavfi", "-i", "color=c=0x3050c0:size=320x180", "-frames:v", "1", src.string());
  fx.cfg.update([&](Config& c) { c.fillerFile = src.string(); });

  // Each call starts work in the background and makes the earlier ones out of date. Their results
  // must be dropped whether or not their renders had begun.
  fx.svc.regenFillerForDelay(1);
  fx.svc.regenFillerForDelay(2);
  fx.svc.regenFillerForDelay(3);
  // Already 3 before waitIdle: the number goes up in the call itself and not when a render
  // finishes.
  EXPECT_EQ(fx.svc.generation(), 3u);
  fx.svc.waitIdle();
  EXPECT_EQ(fx.log->count("Filler régénéré"), 1u);
  EXPECT_TRUE(fx.log->contains("Filler régénéré (texte : \"Différé de 3 s\")."));
  EXPECT_FALSE(fx.st.stFillerEnabled.load());  // left as it was
  FillerPtr published = fx.st.activeFiller.load();
  ASSERT_TRUE(published);

  // The published clip is the one with the last text.
  auto want = fx.svc.buildClip(src, "Différé de 3 s");
  auto other = fx.svc.buildClip(src, "Différé de 2 s");
  ASSERT_TRUE(want.ok() && other.ok());
  // The first video frame of a clip holds the whole picture, text included, so it is enough to
  // tell two texts apart.
  auto firstVideo = [](const Filler& f) {
    for (auto& fr : f.frames)
      if (fr.kind == media::PacketKind::video) return *fr.payload;
    return ByteVec{};
  };
  EXPECT_EQ(firstVideo(*published), firstVideo(*want.clip));
  EXPECT_NE(firstVideo(*published), firstVideo(*other.clip));

  // Back to 0: a clip without text.
  fx.svc.regenFillerForDelay(0);
  fx.svc.waitIdle();
  EXPECT_TRUE(fx.log->contains("Filler régénéré (texte : \"\")."));
  // Compares pointers, not contents: a new clip must have replaced the one published before.
  EXPECT_NE(fx.st.activeFiller.load(), published);

  // A failing render keeps the clip in place and logs.
  FillerPtr before = fx.st.activeFiller.load();
  test::writeText(fx.dir / "broken.mp4", "not a video");
  fx.cfg.update([&](Config& c) { c.fillerFile = "broken.mp4"; });
  fx.svc.regenFillerForDelay(7);
  fx.svc.waitIdle();
  EXPECT_TRUE(
      fx.log->contains("Régénération du filler (texte délai) échouée : ffmpeg a échoué : "));
  // A failed render must not publish an empty clip or clear the old one; the pointer stays the
  // same.
  EXPECT_EQ(fx.st.activeFiller.load(), before);
}

TEST(FillerService, StartupRendersDefaultAndEnablesFiller) {
  Fixture fx;
  fx.cfg.update([](Config& c) { c.fillerFile = "gone.png"; });
  fx.svc.startupFiller();
  fx.svc.waitIdle();
  EXPECT_TRUE(fx.log->contains(
      "Image de filler introuvable (gone.png) : utilisation de l'image par défaut."));
  FillerPtr clip = fx.st.activeFiller.load();
  ASSERT_TRUE(clip);
  // Startup also switches the filler on, which a regeneration by itself does not do.
  EXPECT_TRUE(fx.st.stFillerEnabled.load());
  EXPECT_TRUE(fx.log->contains(fmt::format("Filler prêt : {} frames, boucle de {} ms.",
                                           clip->frames.size(), clip->durationMs)));
  // The built-in picture rendered: dark background, white heading.
  Frame f = decodeFrame(fx.dir / "filler_generated.flv", W, H);
  EXPECT_COLOR(f, 5, 5, kBlack);
  // Counts near-white pixels along one row. The strokes of the heading must give more than 10 of
  // the 320, which a picture of background alone would not.
  int bright = 0;
  for (int x = 0; x < W; ++x)
    if (f.at(x, 107).r > 200 && f.at(x, 107).g > 200) ++bright;  // the heading's row (700/1080)
  EXPECT_GT(bright, 10);
}

TEST(FillerService, StartupNeverOverwritesANewerDelayClip) {
  Fixture fx;
  auto src = fx.dir / "pic.png";
  MAKE_MEDIA("-f", "lavfi", "-i", "color=c=0x3050c0:size=320x180", "-frames:v", "1", src.string());
  fx.cfg.update([&](Config& c) { c.fillerFile = "pic.png"; });
  // The two requests overlap on purpose: whichever render ends first, the clip with the delay text
  // must be the one left in place.
  fx.svc.startupFiller();
  fx.svc.regenFillerForDelay(5);
  fx.svc.waitIdle();
  EXPECT_FALSE(fx.log->contains("utilisation de l'image par défaut"));
  // Regeneration leaves this switch alone, so startup must still turn the filler on even when its
  // own clip is out of date.
  EXPECT_TRUE(fx.st.stFillerEnabled.load());
  auto withText = fx.svc.buildClip(src, "Différé de 5 s");
  ASSERT_TRUE(withText.ok());
  FillerPtr published = fx.st.activeFiller.load();
  ASSERT_TRUE(published);
  // Checked before the loop, which uses one index for both lists.
  ASSERT_EQ(published->frames.size(), withText.clip->frames.size());
  // Every frame is compared, sound included, so the published clip is exactly the one with the
  // text.
  for (size_t i = 0; i < published->frames.size(); ++i)
    ASSERT_EQ(*published->frames[i].payload, *withText.clip->frames[i].payload) << i;
}

TEST(GenFillerMode, ReportLinesAndFailures) {
  Fixture fx;
  auto src = fx.dir / "pic.png";
  MAKE_MEDIA("-f", "lavfi", "-i", "color=c=0x3050c0:size=400x300", "-frames:v", "1", src.string());
  Config cfg = defaultConfig();

  // A new logger for each run, so a message found in it was written by that run.
  auto log = std::make_shared<MemoryLogger>();
  // The result serves as an exit code: 1 when no source is set, with a hint on what to fill in.
  EXPECT_EQ(runGenFillerMode(fx.svc, cfg, W, H, FPS, *log), 1);
  EXPECT_TRUE(
      log->contains("Renseigne le chemin de ton image dans config.json (champ fillerFile)."));

  cfg.fillerFile = "pic.png";  // relative to the data directory
  log = std::make_shared<MemoryLogger>();
  ASSERT_EQ(runGenFillerMode(fx.svc, cfg, W, H, FPS, *log), 0);
  // The expected numbers come from parsing the written file, so the report is checked against what
  // is really on disk.
  auto clip = parseFLVFile(fx.dir / "filler_generated.flv");
  ASSERT_TRUE(clip.ok());
  std::vector<std::string> want = {
      "OK ! Clip généré : filler_generated.flv",
      fmt::format("  Durée d'une boucle : {} ms", clip->durationMs),
      fmt::format("  Frames (hors en-têtes) : {}", clip->frames.size()),
      fmt::format("  En-tête vidéo H.264 présent : true ({} octets)", clip->videoSeqHeader->size()),
      fmt::format("  En-tête audio AAC présent  : true ({} octets)", clip->audioSeqHeader->size()),
  };
  auto lines = log->lines();
  // Must hold before the loop: the sizes are unsigned, and with too few lines the subtraction
  // would wrap round to a huge index.
  ASSERT_GE(lines.size(), want.size());
  // Only the last five lines are compared, so other messages may come before the report.
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(lines[lines.size() - want.size() + i].msg, want[i]);
  // The source is 400 pixels wide, so 320 shows that the size passed in was applied.
  EXPECT_EQ(fx.ff.mediaResolution(fx.dir / "filler_generated.flv").width, W);

  // Unlike the service at startup, this mode does not fall back to the built-in picture: a missing
  // source is reported and the result is 1.
  cfg.fillerFile = "absent.png";
  log = std::make_shared<MemoryLogger>();
  EXPECT_EQ(runGenFillerMode(fx.svc, cfg, W, H, FPS, *log), 1);
  EXPECT_TRUE(log->contains("Génération échouée : source du filler introuvable ("));
}

}  // namespace
}  // namespace brivo::relay
