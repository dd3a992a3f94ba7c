#pragma once
// A P-256 release key made by the openssl program, and signatures made with
// it the way docs/releasing.md signs a release (openssl dgst -sha256 -sign).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/signature.h"
#include "support/testsupport.h"

namespace brivo::test {

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline bool openssl(std::vector<std::string> args, const std::filesystem::path& log) {
  args.insert(args.begin(), "openssl");
  Child c(args, log);
  return c.wait(std::chrono::seconds(60)) == 0;
}

// A P-256 key made by openssl: its public point and a signer.
struct ReleaseSigner {
  ReleaseSigner(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
    auto key = dir / (name + ".pem");
    auto pub = dir / (name + ".pub.der");
    ok = openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", hostPath(key)},
                 dir / "openssl.log") &&
         openssl({"ec", "-in", hostPath(key), "-pubout", "-outform", "DER", "-out", hostPath(pub)},
                 dir / "openssl.log");
    auto der = readBytes(pub);
    if (ok && der.size() >= platform::kP256PointSize)
      point.assign(der.end() - platform::kP256PointSize, der.end());
  }
  std::vector<std::uint8_t> sign(const std::string& data) const {
    auto in = dir_ / "data.bin";
    auto sig = dir_ / (name_ + ".sig");
    std::ofstream(in, std::ios::binary) << data;
    if (!openssl({"dgst", "-sha256", "-sign", hostPath(dir_ / (name_ + ".pem")), "-out",
                  hostPath(sig), hostPath(in)},
                 dir_ / "openssl.log"))
      return {};
    return readBytes(sig);
  }
  bool ok = false;
  std::vector<std::uint8_t> point;

 private:
  const TempDir& dir_;
  std::string name_;
};

}  // namespace brivo::test
