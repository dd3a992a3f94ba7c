#pragma once
// A control server on a free loopback port over a temporary data directory,
// with recording stand-ins for the window, the browser and the filler.
#ifndef _WIN32
#include <httplib.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "control/core_routes.h"
#include "control/server.h"
#include "relay/status.h"
#include "support/testsupport.h"

namespace brivo::test {

// Reversible stand-in for the user-bound cipher.
class FakeCipher : public SecretCipher {
 public:
  Result<std::string> seal(std::string_view p) override {
    sealCalls.fetch_add(1);
    if (keyLost.load()) return Error("clé de chiffrement absente");
    // A slow disk or cipher, to widen the window of a save in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(sealDelayMs.load()));
    return "sealed:" + std::string(p);
  }
  std::atomic<int> sealDelayMs{0};
  std::atomic<int> sealCalls{0};
  // The key is gone while secrets depend on it, until replaceKey().
  std::atomic<bool> keyLost{false};
  std::atomic<int> replaceCalls{0};
  Readiness readiness() override {
    if (keyLost.load()) return {Error("clé de chiffrement absente"), true};
    return {};
  }
  Status replaceKey() override {
    replaceCalls.fetch_add(1);
    keyLost.store(false);
    return okStatus();
  }
  Result<std::string> open(std::string_view s) override {
    if (s.substr(0, 7) != "sealed:") return Error("pas scellé");
    return std::string(s.substr(7));
  }
};

// Records what would be opened; waitFor() blocks until `n` openings happened.
class Recorder {
 public:
  void add(const std::string& v) {
    std::lock_guard lk(mu_);
    items_.push_back(v);
    cv_.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() const {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

class RecordingOpener : public platform::Opener {
 public:
  Status openUrl(const std::string& url) override {
    urls.add(url);
    return okStatus();
  }
  Status openFolder(const std::filesystem::path& dir) override {
    urls.add(dir.string());
    return okStatus();
  }
  Recorder urls;
};

struct ControlFixture {
  TempDir dir;
  ConfigStore config;
  relay::RelayStatus status;
  FakeCipher cipher;
  RecordingOpener opener;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  Recorder windows;  // one entry per /show
  Recorder regens;   // one entry per regeneration request (seconds)
  std::mutex mu;
  std::vector<std::filesystem::path> built;  // sources given to the filler; guarded by mu
  // Filler stand-ins; tests may replace them before start().
  control::FillerOps filler;
  relay::RandomFill random;  // ingest keys; empty: the system's generator
  int port = 0;
  int hudPort = 3000;  // told to the panel by /status
  // More routes served beside the core ones (stand-ins of features).
  std::function<void(web::Routes&)> addRoutes;
  std::unique_ptr<web::Server> server;

  ControlFixture();
  ~ControlFixture();
  // Builds the core routes and starts the server (fails the test on error).
  void start();
  control::CoreDeps deps();
#ifndef _WIN32
  httplib::Client client() const;
#endif
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A real PNG made by ffmpeg (a red 320x180 picture).
std::string makePng(const std::filesystem::path& dir);

}  // namespace brivo::test
