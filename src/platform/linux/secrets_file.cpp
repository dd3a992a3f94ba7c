#include "platform/secrets_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/aside_name.h"
#include "common/files.h"

namespace brivo::platform {
namespace fs = std::filesystem;
namespace {
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}  // namespace

fs::path defaultKeyFile() {
  if (const char* e = std::getenv("BRIVO_SECRET_KEY_FILE"); e && *e) return e;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    return fs::path(x) / "brivo" / "secret.key";
  if (const char* h = std::getenv("HOME"); h && *h)
    return fs::path(h) / ".config" / "brivo" / "secret.key";
  return fs::path("/tmp") / ("brivo-" + std::to_string(::getuid())) / "secret.key";
}

bool KeyFileCipher::keyFileExists() const {
  std::error_code ec;
  return fs::exists(keyFile_, ec);
}

Result<std::string> KeyFileCipher::loadKey(bool create) {
  struct stat st {};
  const bool present = ::stat(keyFile_.c_str(), &st) == 0;
  // Something else under the key's name (a folder, say) is never narrowed,
  // read or replaced: the secrets stay sealed until it is sorted out.
  if (present && !S_ISREG(st.st_mode))
    return errorf("clé de chiffrement illisible ({} n'est pas un fichier)", keyFile_.string());
  if (present && (st.st_mode & 077) != 0) {
    if (::chmod(keyFile_.c_str(), 0600) != 0)
      return errorf("clé de chiffrement lisible par d'autres utilisateurs ({}) : refusée",
                    keyFile_.string());
    log_->warn("Clé de chiffrement lisible par d'autres utilisateurs ({}) : droits ramenés à 0600.",
               keyFile_.string());
  }
  auto existing = readFile(keyFile_);
  if (existing) {
    if (existing->size() != kKeyLen)
      return errorf("clé de chiffrement invalide ({} : {} octets)", keyFile_.string(),
                    existing->size());
    return *existing;
  }
  if (!create) return Error("clé de chiffrement absente");
  if (!mayCreate_.load())
    return errorf(
        "clé de chiffrement absente ({}) alors que des secrets enregistrés en dépendent : "
        "restaure-la pour les relire",
        keyFile_.string());
  return installKey();
}

Result<std::string> KeyFileCipher::installKey() {
  std::error_code ec;
  fs::create_directories(keyFile_.parent_path(), ec);
  ::chmod(keyFile_.parent_path().c_str(), 0700);
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(kKeyLen)) != 1)
    return Error("générateur aléatoire indisponible");
  std::string temp = keyFile_.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errorf("création de {} : {}", keyFile_.string(), std::strerror(errno));
  bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size());
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return errorf("écriture de {} impossible", keyFile_.string());
  }
  // Never over an existing file: when two processes race, the loser reads
  // the winner's key.
  int moved = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, keyFile_.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link fails the same way.
    moved = ::link(temp.c_str(), keyFile_.c_str());
  }
  const int err = errno;
  ::unlink(temp.c_str());
  if (moved != 0) {
    if (err == EEXIST) return loadKey(false);
    return errorf("création de {} : {}", keyFile_.string(), std::strerror(err));
  }
  return key;
}

SecretCipher::Readiness KeyFileCipher::readiness() {
  struct stat st {};
  if (::lstat(keyFile_.c_str(), &st) != 0 && errno == ENOENT) {
    if (mayCreate_.load()) return {};
    return {loadKey(true).error(), true};
  }
  auto key = loadKey(false);
  if (key) return {};
  return {key.error(), true};
}

Status KeyFileCipher::replaceKey() {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(keyFile_, ec))) {
    const fs::path aside = freeAsideName(keyFile_);
    if (aside.empty())
      return errorf("mise de côté de {} impossible : cent copies déjà gardées", keyFile_.string());
    if (::renameat2(AT_FDCWD, keyFile_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
      return errorf("mise de côté de {} impossible : {}", keyFile_.string(), std::strerror(errno));
    log_->warn("Ancienne clé de chiffrement mise de côté : {}", aside.string());
  }
  mayCreate_.store(true);
  auto key = installKey();
  if (!key) return key.error();
  log_->warn("Nouvelle clé de chiffrement créée : {}", keyFile_.string());
  return okStatus();
}

Result<std::string> KeyFileCipher::seal(std::string_view plain) {
  auto key = loadKey(true);
  if (!key) return key.error().wrap("chiffrement");
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, int(kNonceLen)) != 1) return Error("chiffrement : aléa indisponible");
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key->data()), o) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kNonceLen, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kNonceLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen),
                                o + kNonceLen + plain.size()) == 1;
  if (!ok) return Error("chiffrement : échec AES-GCM");
  return out;
}

Result<std::string> KeyFileCipher::open(std::string_view sealed) {
  if (sealed.size() < kNonceLen + kTagLen) return Error("déchiffrement : données tronquées");
  auto key = loadKey(false);
  if (!key) return key.error().wrap("déchiffrement");
  size_t n = sealed.size() - kNonceLen - kTagLen;
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(n, '\0');
  std::string tag(sealed.substr(kNonceLen + n));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        in + kNonceLen, int(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) return Error("déchiffrement : clé d'un autre utilisateur ou données altérées");
  return out;
}

}  // namespace brivo::platform
