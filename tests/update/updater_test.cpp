// Self-update against a loopback stand-in of the companion service: the
// installer and its signature are served over HTTP, signed by a key the
// openssl program made; the launcher is a recorder in place of the
// elevation prompt.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../platform/http_standin.h"
#include "release_signer.h"
#include "support/http_request.h"
#include "update/service.h"
#include "web/server.h"

namespace brivo::update {
namespace {

namespace fs = std::filesystem;

// Records each start; answers `refusal` when set (a declined prompt).
class RecordingLauncher : public platform::InstallerLauncher {
 public:
  explicit RecordingLauncher(std::string refusal = "") : refusal_(std::move(refusal)) {}
  Status startInstaller(const fs::path& program, const std::string& parameters) override {
    std::lock_guard lk(mu_);
    started.push_back({program, parameters, test::readText(program)});
    if (!refusal_.empty()) return Error(refusal_);
    return {};
  }
  struct Start {
    fs::path program;
    std::string parameters;
    std::string content;  // the file as it was when started
  };
  std::vector<Start> started;

 private:
  std::mutex mu_;
  std::string refusal_;
};

std::string asString(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// The installer's bytes: varied, so that one changed byte changes the hash.
std::string installerOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 977) & 0xff);
  return s;
}

size_t filesIn(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = std::make_unique<test::ReleaseSigner>(keys_, "release");
    other_ = std::make_unique<test::ReleaseSigner>(keys_, "other");
    ASSERT_TRUE(release_->ok && other_->ok) << test::readText(keys_ / "openssl.log");
  }
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.base = service_.base();
    o.folder = home_ / "updates";
    o.releaseKey = release_->point;
    o.allowLoopbackHttp = true;
    return o;
  }
  // Serves `body` as the installer with `sig` beside it.
  void serve(const std::string& body, const std::vector<std::uint8_t>& sig) {
    service_.reply(kInstallerPath, 200, body);
    service_.reply(std::string(kInstallerPath) + kSignatureSuffix, 200, asString(sig));
  }

  test::TempDir keys_, home_;
  std::unique_ptr<test::ReleaseSigner> release_, other_;
  test::HttpStandIn service_;
  http::Client http_;
  LoggerPtr log_ = makeNullLogger();
};

TEST_F(UpdaterTest, OnlyAVerifiedInstallerOfAllowedSizeIsStarted) {
  const std::string atMin = installerOf(kMinInstallerSize);
  const std::string underMin = installerOf(kMinInstallerSize - 1);
  const std::string overMax = installerOf(kMinInstallerSize + 10);
  std::string tampered = atMin;
  tampered[tampered.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::uint8_t> sig;
    size_t maxSize;
    std::string error;  // "" : started
  } cases[] = {
      {"signed, minimum size", atMin, release_->sign(atMin), kMaxInstallerSize, ""},
      {"one byte under the minimum", underMin, release_->sign(underMin), kMaxInstallerSize,
       "fichier téléchargé invalide (1048575 octets)"},
      {"signed by another key", atMin, other_->sign(atMin), kMaxInstallerSize,
       "installeur refusé : signature invalide"},
      {"changed after signing", tampered, release_->sign(atMin), kMaxInstallerSize,
       "installeur refusé : signature invalide"},
      {"over the size cap", overMax, release_->sign(overMax), kMinInstallerSize + 9,
       "téléchargement impossible"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    auto o = options();
    o.folder = home / "updates";
    o.maxSize = c.maxSize;
    serve(c.body, c.sig);
    RecordingLauncher launcher;
    int exits = 0;
    Updater u(o, http_, &launcher, log_, [&exits] { ++exits; });
    auto st = u.performUpdate();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(launcher.started.size(), 1u);
      EXPECT_EQ(launcher.started[0].program.parent_path(), o.folder);
      EXPECT_EQ(launcher.started[0].parameters, "/S /relance");
      EXPECT_TRUE(launcher.started[0].content == c.body);
      EXPECT_EQ(exits, 1);
#ifndef _WIN32
      EXPECT_EQ(fs::status(o.folder).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
      EXPECT_TRUE(launcher.started.empty());
      EXPECT_EQ(filesIn(o.folder), 0u);  // nothing left behind
      EXPECT_EQ(exits, 0);
    }
  }
}

TEST_F(UpdaterTest, MissingSignatureRefusesAndRemovesTheDownload) {
  const std::string body = installerOf(kMinInstallerSize);
  // What an earlier update left: its installer goes, anything else stays.
  fs::create_directories(options().folder);
  test::writeText(options().folder / "brivo-setup-0011223344556677.exe", "ancien");
  test::writeText(options().folder / "notes.txt", "à garder");
  service_.reply(kInstallerPath, 200, body);
  service_.reply(std::string(kInstallerPath) + kSignatureSuffix, 404, "absent");
  RecordingLauncher launcher;
  Updater u(options(), http_, &launcher, log_, {});
  auto st = u.performUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signature de l'installeur introuvable : HTTP 404");
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_EQ(filesIn(options().folder), 1u);
  EXPECT_EQ(test::readText(options().folder / "notes.txt"), "à garder");
}

TEST_F(UpdaterTest, DeclinedStartKeepsBrivoRunningAndAllowsARetry) {
  const std::string body = installerOf(kMinInstallerSize);
  serve(body, release_->sign(body));
  RecordingLauncher launcher("lancement de l'installeur impossible (code 5)");
  int exits = 0;
  Updater u(options(), http_, &launcher, log_, [&exits] { ++exits; });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto st = u.performUpdate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "lancement de l'installeur impossible (code 5)");
    EXPECT_EQ(launcher.started.size(), size_t(attempt));
  }
  EXPECT_EQ(service_.count(kInstallerPath), 2);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(filesIn(options().folder), 0u);
}

TEST_F(UpdaterTest, OnlyHttpsAddressesAreFetched) {
  struct Case {
    std::string url;
    bool loopbackAllowed;
    bool ok;
  } cases[] = {
      {"https://api.brivo.app/dl/brivo-setup.exe", false, true},
      {"http://api.brivo.app/dl/brivo-setup.exe", false, false},
      {"http://api.brivo.app/dl/brivo-setup.exe", true, false},
      {"http://127.0.0.1:8080/dl/brivo-setup.exe", false, false},
      {"http://127.0.0.1:8080/dl/brivo-setup.exe", true, true},
      {"http://127.0.0.1.evil.example/dl/brivo-setup.exe", true, false},
      {"ftp://api.brivo.app/dl/brivo-setup.exe", false, false},
      {"https://", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(bool(checkDownloadAddress(c.url, c.loopbackAllowed)), c.ok);
  }
  // The program's own updater never reaches a plain http stand-in.
  auto o = options();
  o.allowLoopbackHttp = false;
  RecordingLauncher launcher;
  Updater u(o, http_, &launcher, log_, {});
  EXPECT_FALSE(u.performUpdate());
  EXPECT_EQ(service_.count(kInstallerPath), 0);
}

TEST_F(UpdaterTest, WithoutInstallerTheUserIsToldHowToUpdate) {
  Updater u(options(), http_, nullptr, log_, {});
  auto st = u.performUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kManualUpdateText);
  EXPECT_EQ(service_.count(kInstallerPath), 0);
}

// Through the control route: a second /update while the first downloads
// answers 500, the first then starts the installer and the application is
// asked to quit.
TEST_F(UpdaterTest, RouteRefusesASecondUpdateWhileOneDownloads) {
  const std::string body = installerOf(kMinInstallerSize);
  serve(body, release_->sign(body));
  service_.stall(kInstallerPath);
  auto launcher = std::make_unique<RecordingLauncher>();
  auto* launched = launcher.get();
  TaskGroup tasks;
  std::atomic<int> quits{0};
  UpdateService svc(UpdateDeps{
      options(), std::move(launcher), &http_, &tasks, log_, [&quits] { ++quits; }, {}, nullptr});
  web::Routes routes;
  svc.registerRoutes(routes);
  web::Server server(std::move(routes), web::ServerOptions{}, log_);
  ASSERT_TRUE(server.start());

  std::optional<test::HttpAnswer> first;
  std::thread t([&] { first = test::httpRequest(server.port(), "POST", "/update"); });
  ASSERT_TRUE(test::eventually([&] { return service_.count(kInstallerPath) == 1; },
                               std::chrono::seconds(20)));
  auto second = test::httpRequest(server.port(), "POST", "/update");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "mise à jour déjà en cours\n");
  auto get = test::httpRequest(server.port(), "GET", "/update");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  service_.release();
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(launched->started.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return quits.load() == 1; }, std::chrono::seconds(20)));
  server.stop();
  tasks.stop();
}

}  // namespace
}  // namespace brivo::update
