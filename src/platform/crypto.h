#pragma once
// Randomness and hashing from the system (Linux: OpenSSL, Windows: BCrypt).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brivo::platform {

// Fills `out` from the system's cryptographic generator; false on failure.
bool randomBytes(std::span<std::uint8_t> out);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the system could not provide the hash (then hexDigest() is "").
  bool ok() const;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // 64 lower-case hex digits; ends the computation (a reset follows).
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// SHA-256 of a file's content as 64 lower-case hex digits.
Result<std::string> sha256FileHex(const std::filesystem::path& p);

// Equality whose time depends on the lengths only, not on where the bytes
// differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brivo::platform
