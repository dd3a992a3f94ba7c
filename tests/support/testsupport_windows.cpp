// Child on Windows: the tests run under Wine, and Wine gives no handle on
// the Linux programs it starts, so tests/support/host_launcher.py starts and
// watches them (its port in BRIVO_TEST_LAUNCHER, set by scripts/wine-run).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/testsupport.h"

namespace brivo::test {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

json ask(const json& req) {
  const char* port = std::getenv("BRIVO_TEST_LAUNCHER");
  if (!port || !*port)
    return {{"error", "BRIVO_TEST_LAUNCHER absent (run through scripts/wine-run)"}};
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(port))});
    asio::write(s, asio::buffer(req.dump() + "\n"));
    asio::streambuf buf;
    asio::read_until(s, buf, '\n');
    std::string line{asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())};
    return json::parse(line);
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

// Path arguments under Z:\ name the same file for the Linux program.
std::string forHost(const std::string& arg) {
  if (arg.size() >= 3 && (arg[0] == 'Z' || arg[0] == 'z') && arg[1] == ':' &&
      (arg[2] == '\\' || arg[2] == '/'))
    return hostPath(arg);
  return arg;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const fs::path& logFile,
             const std::vector<std::string>& extraEnv) {
  json args = json::array();
  for (const auto& a : argv) args.push_back(forHost(a));
  json env = json::array();
  for (const auto& e : extraEnv) env.push_back(e);
  json r = ask({{"op", "start"},
                {"argv", args},
                {"log", logFile.empty() ? "" : hostPath(logFile)},
                {"env", env}});
  if (r.contains("id")) {
    pid_ = r["id"].get<int>();
  } else {
    std::cerr << "test::Child " << (argv.empty() ? "" : argv[0]) << " : "
              << r.value("error", std::string("?")) << "\n";
  }
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { kill(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  json r = ask({{"op", "poll"}, {"id", pid_}});
  if (r.value("running", false)) return true;
  status_ = r.value("code", -1);
  if (status_ < 0) status_ = -1;  // ended by a signal
  pid_ = -1;
  return false;
}

// Under Wine the peers run on the host through the launcher: whatever
// accepts on the port is taken as this child.
bool Child::listensOn(int port) {
  return running() && waitForPort(port, std::chrono::milliseconds(200));
}

void Child::kill() {
  if (pid_ > 0) {
    ask({{"op", "kill"}, {"id", pid_}});
    pid_ = -1;
  }
}

}  // namespace brivo::test
