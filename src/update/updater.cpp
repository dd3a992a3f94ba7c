#include "update/updater.h"

#include <cstdlib>
#include <system_error>

#include "common/strings.h"
#include "platform/crypto.h"
#include "platform/fileio.h"
#include "platform/signature.h"

namespace brivo::update {

namespace fs = std::filesystem;

namespace {

// "brivo-setup-<16 hex>.exe": a name no one can prepare in advance.
Result<std::string> freshInstallerName() {
  std::uint8_t r[8];
  if (!platform::randomBytes(r))
    return errorf("nom de fichier : générateur aléatoire indisponible");
  static const char* digits = "0123456789abcdef";
  std::string name = "brivo-setup-";
  for (auto b : r) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name + ".exe";
}

// Installers of earlier updates (their run is over by the next update);
// a file still in use stays.
void removeOldInstallers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    if (startsWith(name, "brivo-setup-") && name.ends_with(".exe")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string serviceBaseFromEnv() {
  const char* v = std::getenv("BRIVO_UPDATE_BASE");
  return v && *v ? std::string(v) : std::string(kServiceBase);
}

Status checkDownloadAddress(const std::string& url, bool allowLoopbackHttp) {
  if (startsWith(url, "https://") && url.size() > 8) return {};
  if (allowLoopbackHttp && startsWith(url, "http://127.0.0.1:")) return {};
  return errorf("adresse de téléchargement refusée (https uniquement)");
}

Updater::Updater(UpdaterOptions opts, const http::Client& http,
                 platform::InstallerLauncher* launcher, LoggerPtr log,
                 std::function<void()> afterLaunch)
    : opts_(std::move(opts)),
      http_(http),
      launcher_(launcher),
      log_(std::move(log)),
      afterLaunch_(std::move(afterLaunch)) {}

Result<fs::path> Updater::downloadInstaller() {
  const std::string url = opts_.base + kInstallerPath;
  if (auto st = checkDownloadAddress(url, opts_.allowLoopbackHttp); !st)
    return st.error().wrap("téléchargement impossible");
  auto res = http_.get(url, {}, http::Limits{opts_.timeout, opts_.maxSize, false});
  if (!res) return res.error().wrap("téléchargement impossible");
  if (res->status != 200) return errorf("téléchargement : HTTP {}", res->status);

  if (auto st = platform::makePrivateFolder(opts_.folder); !st)
    return st.error().wrap("écriture du fichier");
  removeOldInstallers(opts_.folder);
  auto name = freshInstallerName();
  if (!name) return name.error().wrap("écriture du fichier");
  const fs::path path = opts_.folder / *name;
  if (auto st = platform::writeNewFile(path, res->body); !st)
    return st.error().wrap("écriture du fichier");
  auto refuse = [&path](Error e) -> Result<fs::path> {
    std::error_code ec;
    fs::remove(path, ec);
    return e;
  };
  if (res->body.size() < opts_.minSize)
    return refuse(errorf("fichier téléchargé invalide ({} octets)", res->body.size()));

  auto sig =
      http_.get(url + kSignatureSuffix, {}, http::Limits{std::chrono::seconds(30), 4096, false});
  if (!sig) return refuse(sig.error().wrap("signature de l'installeur introuvable"));
  if (sig->status != 200)
    return refuse(errorf("signature de l'installeur introuvable : HTTP {}", sig->status));
  if (auto st = platform::verifyEcdsaP256(opts_.releaseKey, bytes(res->body), bytes(sig->body));
      !st)
    return refuse(st.error().wrap("installeur refusé"));
  return path;
}

Status Updater::performUpdate() {
  if (!launcher_) return Error(kManualUpdateText);
  bool idle = false;
  if (!inProgress_.compare_exchange_strong(idle, true)) return errorf("mise à jour déjà en cours");
  auto path = downloadInstaller();
  if (!path) {
    log_->warn("Mise à jour : {}", path.error().message());
    inProgress_ = false;
    return path.error();
  }
  log_->info("Mise à jour : installeur téléchargé ({}), lancement…", platform::pathText(*path));
  if (auto st = launcher_->startInstaller(*path, kInstallerParameters); !st) {
    log_->warn("Mise à jour : {}", st.error().message());
    std::error_code ec;
    fs::remove(*path, ec);
    inProgress_ = false;
    return st.error();
  }
  log_->info("Mise à jour : installeur lancé, fermeture de Brivo.");
  if (afterLaunch_) afterLaunch_();
  return {};
}

}  // namespace brivo::update
