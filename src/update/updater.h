#pragma once
// Self-update: the current installer is downloaded from the companion
// service over https, checked against Brivo's release key, written to a
// new file in a folder private to the user and started elevated; Brivo then
// leaves so that the installer can replace its files.
//
// The installer is refused, and its file removed, when it is shorter than
// UpdaterOptions::minSize, longer than maxSize, or when its detached
// signature (ECDSA P-256 over SHA-256, served beside it with ".sig" added)
// does not verify against the release key. Nothing is ever started
// otherwise. Installers left by earlier updates are removed by the next one.
//
// Threads: performUpdate() from any thread; one update at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "platform/http_client.h"
#include "platform/installer.h"

namespace brivo::update {

inline constexpr const char* kServiceBase = "https://api.brivo.app";
inline constexpr const char* kInstallerPath = "/dl/brivo-setup.exe";
inline constexpr const char* kSignatureSuffix = ".sig";
// NSIS's silent mode; "/relance": start Brivo again once installed (the
// installer first waits for this Brivo to have ended).
inline constexpr const char* kInstallerParameters = "/S /relance";
inline constexpr size_t kMinInstallerSize = 1048576;
inline constexpr size_t kMaxInstallerSize = size_t(512) << 20;

// What /update answers where Brivo does not update itself.
inline constexpr const char* kManualUpdateText =
    "Sous Linux, Brivo ne se met pas à jour tout seul : installe la nouvelle version depuis "
    "https://brivo.app (ou avec le paquet de ta distribution), puis relance Brivo.";

// The public half of Brivo's release key (uncompressed P-256 point).
std::span<const std::uint8_t> releaseKey();

// $BRIVO_UPDATE_BASE when set and not empty, otherwise kServiceBase.
std::string serviceBaseFromEnv();

struct UpdaterOptions {
  std::string base = kServiceBase;  // the installer is base + kInstallerPath
  std::filesystem::path folder;     // created private to the user when missing
  std::vector<std::uint8_t> releaseKey;
  size_t minSize = kMinInstallerSize;
  size_t maxSize = kMaxInstallerSize;
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // Plain http to 127.0.0.1 only, for a loopback stand-in; the program
  // never sets it.
  bool allowLoopbackHttp = false;
};

// Ok for an https:// address (and http://127.0.0.1 when allowed).
Status checkDownloadAddress(const std::string& url, bool allowLoopbackHttp);

class Updater {
 public:
  // `launcher` null: this system is not updated by an installer and
  // performUpdate() answers kManualUpdateText. `afterLaunch` runs once the
  // installer has started (it ends the program).
  Updater(UpdaterOptions opts, const http::Client& http, platform::InstallerLauncher* launcher,
          LoggerPtr log, std::function<void()> afterLaunch);

  // The whole update; errors leave the program running and can be retried.
  Status performUpdate();
  // Downloads and checks the installer; the path of its verified file.
  Result<std::filesystem::path> downloadInstaller();

 private:
  UpdaterOptions opts_;
  const http::Client& http_;
  platform::InstallerLauncher* launcher_;
  LoggerPtr log_;
  std::function<void()> afterLaunch_;
  std::atomic<bool> inProgress_{false};
};

}  // namespace brivo::update
