/*
 * Checks how FFmpegTool picks its ffmpeg binary, runs it, reads media facts from its output and
 * downloads it. The parsing tests use plain strings; the others make real media with the ffmpeg in
 * PATH, or write padded shell scripts that pass for a large binary. The resolution tests steer the
 * choice through the data and program folders, a pinned SHA-256 and a changed PATH, then read the
 * chosen path and the logged French messages. Download tests talk to a small loopback HTTP server,
 * whose request counter shows whether the network was used at all.
 */
#include "relay/ffmpeg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/process.h"
#include "support/testsupport.h"

namespace brivo::relay {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Runs ffmpeg directly to make test media.
void makeMedia(const std::vector<std::string>& args) {
  // -y overwrites an existing output without asking, and the error log level keeps the captured
  // output down to what explains a failure.
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = platform::runProcess(argv, o);
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // and its own checks fail as well.
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->exitCode, 0) << r->output;
}

// Sets the data folder alone and leaves the other options at their defaults; tests that need a
// pin, a program folder or a download change the returned copy.
FFmpegOptions optsFor(const fs::path& dataDir) {
  FFmpegOptions o;
  o.dataDir = dataDir;
  return o;
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  // The environment belongs to the whole process, so the change also reaches child processes and
  // other threads. The old value is copied before setenv, which may invalidate the pointer getenv
  // returned.
  explicit ScopedPath(const std::string& v) {
    const char* old = std::getenv("PATH");
    // Tells an unset PATH from an empty one, so that the destructor can unset it again rather than
    // leave it empty.
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", v.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_)
      ::setenv("PATH", old_.c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A tiny HTTP/1.0 server on loopback answering fixed bodies by path.
class FileServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept().
  explicit FileServer(std::map<std::string, std::string> files)
      : files_(std::move(files)), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the connection is made: serve() then wakes from accept(), sees it
  // and returns, and join() can finish. Without the connection the thread would stay blocked in
  // accept().
  ~FileServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);  // wakes accept()
    th_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }

 private:
  // Handles one connection at a time. The socket is local to the loop body, so it closes after
  // each answer, which ends an HTTP/1.0 exchange.
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec || stop_) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      // A client that leaves before the blank line ending its headers gets no answer and is not
      // counted as a hit.
      if (ec) continue;
      std::string req{asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())};
      // Takes the second word of the request line: "GET /dl/ffmpeg.exe HTTP/1.0" is cut to
      // "/dl/ffmpeg.exe HTTP/1.0..." and then to "/dl/ffmpeg.exe".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      // Counted before the answer is written, so a client that has received its answer finds
      // itself in hits(). Unknown paths count too.
      ++hits_;
      auto it = files_.find(path);
      std::string resp =
          it == files_.end()
              ? std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
              : "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                    "\r\n\r\n" + it->second;
      asio::write(s, asio::buffer(resp), ec);
    }
  }

  std::map<std::string, std::string> files_;
  // Only blocking calls are used, so nobody has to run this context. It is declared before the
  // acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> hits_{0};
  std::thread th_;
};

TEST(MediaProbeParsing, FrameRateRoundingAndClamping) {
  struct Case {
    const char* text;
    int fps;
    bool found;
  };
  // Rates are rounded to the nearest whole number and then held between 24 and 120: 29.97 gives
  // 30, 15 is raised to 24 and 144 lowered to 120. A rate of 0 counts as not found instead of
  // being raised to 24.
  const Case cases[] = {
      {"Video: h264, yuv420p, 1280x720, 29.97 fps, 29.97 tbr", 30, true},
      {"1280x720, 15 fps, 15 tbr", 24, true},
      {"1280x720, 144 fps, 144 tbr", 120, true},
      {"59.5 fps", 60, true},  // halves go up
      {"60.49 fps", 60, true},
      {"23.976 fps", 24, true},
      {"25 fps, 25 tbr ... 50 fps", 25, true},  // first match wins
      {"0 fps", 0, false},
      {"no rate here, 25 tbr", 0, false},
  };
  for (const auto& c : cases) {
    auto r = parseMediaFPS(c.text);
    EXPECT_EQ(r.found, c.found) << c.text;
    EXPECT_EQ(r.fps, c.fps) << c.text;
  }
}

TEST(MediaProbeParsing, Resolution) {
  struct Case {
    const char* text;
    int w, h;
    bool found;
  };
  // A size is taken only after a comma and a space, with at least two digits on each side. That
  // keeps the codec tag 0x31637661 in the first case from being read as a size; 00x00 has enough
  // digits but is refused as zero.
  const Case cases[] = {
      {"Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 320x180 [SAR 1:1]", 320, 180,
       true},
      {"Video: png, rgb24(pc), 1920x1080, 25 fps", 1920, 1080, true},
      {"a, 00x00 b", 0, 0, false},
      {"a, 1x1 b", 0, 0, false},  // one digit is too few
      {"1920x1080 without the comma", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = parseMediaResolution(c.text);
    EXPECT_EQ(r.found, c.found) << c.text;
    EXPECT_EQ(r.width, c.w) << c.text;
    EXPECT_EQ(r.height, c.h) << c.text;
  }
}

TEST(FFmpegTool, ProbesOnRealFiles) {
  test::TempDir dir;
  struct Case {
    std::string rate;
    int expect;
  };
  // The fraction is the NTSC rate of about 29.97, which rounds to 30. The expected values differ
  // from each other, so the file names built from them do too.
  const Case cases[] = {{"30000/1001", 30}, {"15", 24}, {"144", 120}, {"50", 50}};
  auto log = std::make_shared<MemoryLogger>();
  FFmpegTool ff(optsFor(dir.path()), log);
  for (const auto& c : cases) {
    auto f = dir / ("r" + std::to_string(c.expect) + ".mp4");
    makeMedia({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=" + c.rate, "-t", "0.3", "-c:v",
               "libx264", "-preset", "ultrafast", f.string()});
    auto fps = ff.mediaFPS(f);
    EXPECT_TRUE(fps.found) << c.rate;
    EXPECT_EQ(fps.fps, c.expect) << c.rate;
    auto size = ff.mediaResolution(f);
    EXPECT_TRUE(size.found);
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 180);
  }
  // A still picture goes through the same size probe as a video.
  auto jpg = dir / "pic.jpg";
  makeMedia({"-f", "lavfi", "-i", "color=c=blue:size=640x480", "-frames:v", "1", jpg.string()});
  auto s = ff.mediaResolution(jpg);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);

  // A file that is not media and a path that does not exist both give found == false.
  test::writeText(dir / "notes.txt", "just text");
  EXPECT_FALSE(ff.mediaResolution(dir / "notes.txt").found);
  EXPECT_FALSE(ff.mediaFPS(dir / "notes.txt").found);
  EXPECT_FALSE(ff.mediaFPS(dir / "absent.mp4").found);
}

TEST(FFmpegTool, RunErrorCarriesExitAndOutput) {
  test::TempDir dir;
  FFmpegTool ff(optsFor(dir.path()), makeNullLogger());
  auto st = ff.runFFmpeg({"-hide_banner", "-i", (dir / "absent.mp4").string(), "-f", "null", "-"});
  ASSERT_FALSE(st.ok());
  const std::string& m = st.error().message();
  // rfind with position 0 can match only at the very start, so this is a prefix check. The rest of
  // the message is ffmpeg's own output, which names the file it could not open.
  EXPECT_EQ(m.rfind("ffmpeg : code de sortie 1\n", 0), 0u) << m;
  EXPECT_NE(m.find("absent.mp4"), std::string::npos) << m;

  // The counterpart that must succeed: one generated frame sent to the null muxer, so no file is
  // needed or left behind.
  EXPECT_TRUE(ff.runFFmpeg({"-hide_banner", "-f", "lavfi", "-i", "color=size=32x32", "-frames:v",
                            "1", "-f", "null", "-"})
                  .ok());
}

TEST(FFmpegResolve, CachedCopyOnlyAboveOneMegabyte) {
  // This is the fallback expected below. Were it empty, the comparisons would say nothing about
  // the cached copy being refused.
  const std::string systemFfmpeg = platform::findInPath("ffmpeg");
  ASSERT_FALSE(systemFfmpeg.empty());
  test::TempDir dir;
  auto cached = dir / "ffmpeg";
  // Exactly 1000000 bytes: ignored.
  test::writeText(cached, std::string(1000000, '#'));
  // Made executable so that the size is the only thing that can rule the file out.
  fs::permissions(cached, fs::perms::owner_all);
  {
    auto log = std::make_shared<MemoryLogger>();
    FFmpegTool ff(optsFor(dir.path()), log);
    EXPECT_EQ(ff.ffmpegPath(), systemFfmpeg);
    EXPECT_TRUE(log->contains("FFmpeg trouvé dans le PATH : " + systemFfmpeg));
  }
  // A larger copy (a wrapper script padded past the limit) is used, and runs.
  std::string script = "#!/bin/sh\nexec " + systemFfmpeg + " \"$@\"\n";
  // The padding is a shell comment after an exec that replaces the shell, so it adds more than
  // 1000000 bytes without changing what the script does.
  script += "#" + std::string(1000001, 'x') + "\n";
  test::writeText(cached, script);
  fs::permissions(cached, fs::perms::owner_all);
  {
    FFmpegTool ff(optsFor(dir.path()), makeNullLogger());
    EXPECT_EQ(ff.ffmpegPath(), cached.string());
    auto run = ff.exec({"-hide_banner", "-version"});
    EXPECT_TRUE(run.status.ok());
    EXPECT_NE(run.output.find("ffmpeg version"), std::string::npos);
  }
  // With a pinned digest, the cached copy must match it.
  auto sum = sha256File(cached);
  ASSERT_TRUE(sum.ok());
  {
    FFmpegOptions o = optsFor(dir.path());
    o.pinnedSha256 = *sum;
    FFmpegTool ff(o, makeNullLogger());
    EXPECT_EQ(ff.ffmpegPath(), cached.string());
  }
  {
    FFmpegOptions o = optsFor(dir.path());
    // This digest does not match, so the very file accepted just above is passed over with a
    // logged reason and PATH decides.
    o.pinnedSha256 = std::string(64, '0');
    auto log = std::make_shared<MemoryLogger>();
    FFmpegTool ff(o, log);
    EXPECT_EQ(ff.ffmpegPath(), systemFfmpeg);
    EXPECT_TRUE(log->contains("empreinte SHA-256 inattendue"));
  }
}

// The installer's copy beside the program comes first: before the cached
// copy and PATH; one of 1000000 bytes or less is passed over like a cached one.
TEST(FFmpegResolve, ShippedCopyBesideTheProgramComesFirst) {
  const std::string systemFfmpeg = platform::findInPath("ffmpeg");
  ASSERT_FALSE(systemFfmpeg.empty());
  test::TempDir dir;
  fs::create_directories(dir / "program");
  fs::create_directories(dir / "data");
  // Writes a script that hands its arguments to the real ffmpeg. Its size is the pad plus a short
  // header, so 1000001 lands above the limit and 100 far below it.
  auto wrapper = [&](const fs::path& p, size_t pad) {
    test::writeText(
        p, "#!/bin/sh\nexec " + systemFfmpeg + " \"$@\"\n#" + std::string(pad, 'x') + "\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  const fs::path shipped = dir / "program" / "ffmpeg";
  const fs::path cached = dir / "data" / "ffmpeg";
  // The cached copy stays usable through all three cases, so picking the shipped one proves
  // precedence and not just that nothing else was there.
  wrapper(cached, 1000001);
  struct Case {
    size_t shippedPad;  // 0: none shipped
    std::string want;
  };
  const Case cases[] = {{1000001, shipped.string()}, {100, cached.string()}, {0, cached.string()}};
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so the first round passes here too.
    fs::remove(shipped);
    if (c.shippedPad) wrapper(shipped, c.shippedPad);
    FFmpegOptions o = optsFor(dir / "data");
    o.programDir = dir / "program";
    auto log = std::make_shared<MemoryLogger>();
    FFmpegTool ff(o, log);
    EXPECT_EQ(ff.ffmpegPath(), c.want) << c.shippedPad;
    // The log line about the shipped copy must appear exactly when that copy was chosen.
    EXPECT_EQ(log->contains("FFmpeg livré avec Brivo : " + shipped.string()), c.want == shipped)
        << c.shippedPad;
  }
  // Shipped and the cached one gone: PATH's.
  fs::remove(cached);
  FFmpegOptions o = optsFor(dir / "data");
  o.programDir = dir / "program";
  FFmpegTool ff(o, makeNullLogger());
  EXPECT_EQ(ff.ffmpegPath(), systemFfmpeg);
}

TEST(FFmpegResolve, NothingFoundAndNoDownloadGivesBareName) {
  test::TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  FFmpegOptions o = optsFor(dir.path());
  o.allowDownload = false;
  std::string path;
  {
    // The folder is not created, so the PATH search has nothing to find. PATH comes back at the
    // end of this block, before the checks on the result.
    ScopedPath p((dir / "empty").string());
    FFmpegTool ff(o, log);
    path = ff.ffmpegPath();
    EXPECT_EQ(ff.ffmpegPath(), path);  // resolved once
  }
  EXPECT_EQ(path, "ffmpeg");
  EXPECT_TRUE(
      log->contains("FFmpeg introuvable (cache / PATH / téléchargement) : la génération du "
                    "filler échouera tant qu'il n'est pas disponible."));
  // The capital letter matters: the warning just checked has the same word in lower case, while
  // the message announcing a download starts with it.
  EXPECT_FALSE(log->contains("Téléchargement"));
}

TEST(FFmpegResolve, DownloadAcceptedOnlyWithPinnedDigest) {
  // About 5 KB, far below the size asked of a cached copy, yet the matching pin gets it accepted:
  // a file just downloaded is not held to that limit.
  const std::string body = "MZ pretend program \x01\x02\x03 " + std::string(5000, 'z');
  test::TempDir ref;
  test::writeText(ref / "body", body);
  auto digest = sha256File(ref / "body");
  ASSERT_TRUE(digest.ok());
  FileServer srv({{"/dl/ffmpeg.exe", body}});
  // Hides the system's ffmpeg, which would otherwise be found before any download is tried.
  ScopedPath noPath((ref / "empty").string());

  struct Case {
    std::string pin;
    bool accepted;
    const char* logged;
  };
  const Case cases[] = {
      {*digest, true, "FFmpeg installé dans"},
      {std::string(64, 'a'), false,
       "Téléchargement de FFmpeg échoué : empreinte SHA-256 inattendue"},
      {"", false,
       "Téléchargement de FFmpeg échoué : aucune empreinte SHA-256 de référence configurée"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the file installed by the accepted one cannot be found by the
    // next.
    test::TempDir dir;
    FFmpegOptions o = optsFor(dir.path());
    o.bundledName = "ffmpeg.exe";
    o.allowDownload = true;
    o.downloadUrl = srv.url("/dl/ffmpeg.exe");
    o.pinnedSha256 = c.pin;
    auto log = std::make_shared<MemoryLogger>();
    // The server is shared by the cases, so the requests of one case are the difference between
    // two readings.
    int before = srv.hits();
    FFmpegTool ff(o, log);
    std::string p = ff.ffmpegPath();
    EXPECT_TRUE(log->contains(c.logged)) << c.pin;
    // The partial file must be gone either way: turned into the final one, or removed after a
    // refusal.
    EXPECT_FALSE(fs::exists(dir / "ffmpeg.exe.part")) << c.pin;
    if (c.accepted) {
      EXPECT_EQ(p, (dir / "ffmpeg.exe").string());
      EXPECT_EQ(test::readText(dir / "ffmpeg.exe"), body);
    } else {
      EXPECT_EQ(p, "ffmpeg");
      EXPECT_FALSE(fs::exists(dir / "ffmpeg.exe")) << c.pin;
      EXPECT_TRUE(log->contains("FFmpeg introuvable (cache / PATH / téléchargement)"));
    }
    // Without a pin nothing is even requested.
    EXPECT_EQ(srv.hits() - before, c.pin.empty() ? 0 : 1) << c.pin;
  }
}

TEST(DownloadFile, StatusOtherThan200Fails) {
  FileServer srv({});
  test::TempDir dir;
  auto log = std::make_shared<MemoryLogger>();
  // The server has no files, so every path answers 404. The target's parent folder does not exist
  // beforehand, and the checks below find neither a final nor a partial file.
  auto st = downloadFile(srv.url("/dl/ffmpeg.exe"), dir / "sub" / "ffmpeg.exe", *log);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "HTTP 404");
  EXPECT_FALSE(fs::exists(dir / "sub" / "ffmpeg.exe"));
  EXPECT_FALSE(fs::exists(dir / "sub" / "ffmpeg.exe.part"));
  EXPECT_TRUE(log->contains("Téléchargement de FFmpeg depuis " + srv.url("/dl/ffmpeg.exe") +
                            " (cela peut prendre un moment au 1er lancement)..."));
}

// Stopping the application kills a render in progress instead of waiting
// for it, and no render starts afterwards.
TEST(FFmpegTool, CancelAllEndsARunningRenderAndRefusesLaterOnes) {
  test::TempDir dir;
  FFmpegTool ff(optsFor(dir.path()), makeNullLogger());
  std::thread stopper([&] {
    // Leaves ffmpeg time to start, so that the cancellation meets a running process.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ff.cancelAll();
  });
  // Paced at real time: a minute unless cancelled.
  auto r = ff.exec({"-hide_banner", "-re", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-t",
                    "60", "-f", "null", "-"});
  // Joined before the first ASSERT, since a failed one returns from the test and destroying a
  // joinable thread ends the program.
  stopper.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "arrêt en cours");
  // The cancellation lasts: even a command that would finish at once is refused.
  auto later = ff.runFFmpeg({"-hide_banner", "-version"});
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find("arrêt en cours"), std::string::npos);
}

}  // namespace
}  // namespace brivo::relay
