/*
 * Supplies the benchmarks with settings, loopback ports and an encoded source clip, keeping no
 * state between calls. The port helpers work as a pair: one picks a number to give a peer process,
 * the other polls until that peer listens on it. For the clip, an argument list is built first,
 * then run as a child process whose outcome is reduced to one error string.
 */
#include "bench_support.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace brivo::bench {

double envDouble(const char* name, double def) {
  const char* v = std::getenv(name);
  // Text that is not a number gives 0, not `def`.
  return v && *v ? std::atof(v) : def;
}

std::string envText(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int freePort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
  // peer.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // The error_code form makes a refused connection an ordinary retry instead of an exception.
    // Each try uses a new socket.
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> sourceClipArgs(const SourceClip& clip, const std::filesystem::path& out) {
  std::vector<std::string> a = {"ffmpeg",    "-hide_banner",
                                "-loglevel", "error",
                                "-nostdin",  "-y",
                                "-f",        "lavfi",
                                "-i",        "testsrc2=size=1920x1080:rate=60",
                                "-f",        "lavfi",
                                "-i",        "sine=frequency=440:sample_rate=48000",
                                "-t",        fmt::format("{}", clip.seconds),
                                "-c:v",      "libx264",
                                "-preset",   clip.preset,
                                "-b:v",      "6M",
                                "-g",        "120",
                                "-pix_fmt",  "yuv420p"};
  // Options apply to the output named after them, so these must precede the path.
  a.insert(a.end(), clip.videoExtra.begin(), clip.videoExtra.end());
  for (const char* s : {"-c:a", "aac", "-b:a", "160k", "-f", "flv"}) a.push_back(s);
  a.push_back(out.string());
  return a;
}

std::string encodeSourceClip(const SourceClip& clip, const std::filesystem::path& out) {
  platform::ProcessOptions po;
  po.timeout = std::chrono::minutes(20);
  auto r = platform::runProcess(sourceClipArgs(clip, out), po);
  if (!r) return r.error().message();
  // An empty string means success to the caller, so a silent failure needs a text of its own.
  if (r->exitCode != 0) return r->output.empty() ? "ffmpeg a échoué" : r->output;
  return "";
}

}  // namespace brivo::bench
