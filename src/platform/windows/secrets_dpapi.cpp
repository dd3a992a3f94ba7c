#include <windows.h>
// After windows.h.
#include <dpapi.h>
#include <wincrypt.h>

#include "platform/secrets_dpapi.h"

namespace brivo::platform {
namespace {

// Bound into every blob: another program of the same user calling DPAPI
// without it cannot open Brivo's secrets.
constexpr char kEntropy[] = "Brivo/secrets/1:c2f7e9a4";

DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

DATA_BLOB entropy() { return blobOf(std::string_view(kEntropy, sizeof kEntropy - 1)); }

}  // namespace

Result<std::string> DpapiCipher::seal(std::string_view plain) {
  if (plain.size() > 0x7fffffff) return Error("chiffrement impossible : donnée trop grande");
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB ent = entropy();
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Brivo", &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return errorf("chiffrement impossible (DPAPI, erreur {})", GetLastError());
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return sealed;
}

Result<std::string> DpapiCipher::open(std::string_view sealed) {
  if (sealed.size() > 0x7fffffff) return Error("déchiffrement impossible : donnée trop grande");
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB ent = entropy();
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return errorf("déchiffrement impossible (DPAPI, erreur {})", GetLastError());
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace brivo::platform
