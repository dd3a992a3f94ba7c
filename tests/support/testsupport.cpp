#include "support/testsupport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brivo::test {
namespace fs = std::filesystem;

fs::path sourceDir() { return BRIVO_SOURCE_DIR; }
fs::path fixturesDir() { return BRIVO_FIXTURES_DIR; }

// Under Wine the build machine's /tmp (drive Z:) is used, so that the
// Linux peers of a test can read and write the same files.
static fs::path tempBase() {
#ifdef _WIN32
  std::error_code ec;
  if (fs::is_directory("Z:\\tmp", ec)) return "Z:\\tmp";
#endif
  return fs::temp_directory_path();
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = tempBase();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("brivo-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string hostPath(const fs::path& p) {
  std::string s = p.string();
#ifdef _WIN32
  if (s.size() >= 3 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':' &&
      (s[2] == '\\' || s[2] == '/')) {
    s = s.substr(2);
    for (char& c : s)
      if (c == '\\') c = '/';
  }
#endif
  return s;
}

int freePort() {
  // Chosen below the systems' ephemeral ranges (Linux from 32768, Windows
  // from 49152): a port the system hands out to a socket bound to port 0
  // elsewhere, in a test running alongside, can never be this one.
  // Never the same one twice in a process: a test asking for several ports
  // gets different ones.
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  static std::set<int> given;
  std::uniform_int_distribution<int> range(20000, 32000);
  boost::asio::io_context io;
  for (int tries = 0; tries < 200; ++tries) {
    int port = 0;
    {
      std::lock_guard lk(mu);
      port = range(pick);
      if (!given.insert(port).second) continue;
    }
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec)
      a.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) return port;
  }
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(port));
  while (std::chrono::steady_clock::now() < deadline) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<int> startOnFreePorts(size_t count, Child& child,
                                  const std::function<void(const std::vector<int>&)>& launch,
                                  std::chrono::milliseconds limit, int attempts) {
  for (int a = 0; a < attempts; ++a) {
    std::vector<int> ports;
    for (size_t i = 0; i < count; ++i) ports.push_back(freePort());
    launch(ports);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool all = true;
      for (int p : ports) all = all && child.listensOn(p);
      if (all) return ports;
      if (!child.running() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.kill();
  }
  return {};
}

std::optional<int> waitForReportedPort(const fs::path& log, const std::string& prefix,
                                       std::chrono::milliseconds limit, Child& child) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = readText(log);
    if (size_t at = text.find(prefix); at != std::string::npos) {
      size_t end = text.find('\n', at);
      // The whole line, so a port half written is never taken.
      if (end != std::string::npos) {
        int port = std::atoi(text.c_str() + at + prefix.size());
        if (port > 0 && port < 65536) return port;
        return std::nullopt;
      }
    }
    if (!child.running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> anyPortEnv(const fs::path& portsFile) {
  return {"BRIVO_CONTROL_PORT=0", "BRIVO_HUD_PORT=0", "BRIVO_RTMP_PORT=0",
          "BRIVO_PORTS_FILE=" + portsFile.string()};
}

std::optional<ProgramPorts> waitForPorts(const fs::path& portsFile, std::chrono::milliseconds limit,
                                         Child* child) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The file appears whole (renamed into place), so one read is enough.
    std::error_code ec;
    if (fs::is_regular_file(portsFile, ec)) {
      auto j = nlohmann::json::parse(readText(portsFile), nullptr, false);
      if (!j.is_object()) return std::nullopt;
      ProgramPorts p;
      p.control = j.value("control", 0);
      p.rtmp = j.value("rtmp", 0);
      if (j.contains("hud") && j["hud"].is_number_integer()) p.hud = j["hud"].get<int>();
      return p;
    }
    if (child && !child->running()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::string makeSmallFlv(const std::filesystem::path& out) {
  const fs::path log = fs::path(out.string() + ".ffmpeg.log");
  Child ff({"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "testsrc=size=160x90:rate=25",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:sample_rate=48000",
            "-t",
            "1",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-g",
            "25",
            "-c:a",
            "aac",
            "-f",
            "flv",
            out.string()},
           log);
  int code = ff.wait(std::chrono::seconds(60));
  std::string words = readText(log);
  std::error_code ec;
  fs::remove(log, ec);
  if (code == 0) return "";
  return words.empty() ? "ffmpeg : code " + std::to_string(code) : words;
}

}  // namespace brivo::test
