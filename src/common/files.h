#pragma once
// File helpers: atomic writes (temporary file + rename) and JSON settings files.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_number.h"
#include "common/result.h"

namespace brivo {

bool fileExists(const std::filesystem::path& p);  // an existing regular file
// The whole content of a regular file. Never throws: a folder, a file that
// cannot be opened or a read that fails is an error naming the file.
Result<std::string> readFile(const std::filesystem::path& p);
// The temporary name a file is written under before it is renamed over
// `dest`: ".<name>.tmp-" and 8 random hexadecimal digits, in the same folder
// (hidden, and recognised by isAtomicWriteLeftover).
std::filesystem::path tempPathFor(const std::filesystem::path& dest);
// Writes through tempPathFor(p) and renames over p, so a
// crash never leaves a half-written file.
Status writeFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode = 0644);
// Temporary files a crash left behind writeFileAtomic or an upload in `dir`
// and its folders, four levels deep at most, links not followed (only at
// start, when no write runs): removed; returns how many.
size_t removeAtomicWriteLeftovers(const std::filesystem::path& dir);
bool isAtomicWriteLeftover(const std::string& name);
// Creates a folder and its parents with mode 0755.
Status makeDirs(const std::filesystem::path& p);

// Reads a JSON object file. Missing, unreadable or not an object: error.
Result<nlohmann::json> readJsonFile(const std::filesystem::path& p);
// Writes `j` indented by two spaces, mode 0644, atomically.
Status writeJsonFile(const std::filesystem::path& p, const nlohmann::json& j);

// Assigns j[key] to `out` only when present and of a compatible type, so keys
// absent from a settings file keep their defaults. An integer out of the
// field's range is not compatible.
template <typename T>
void jsonGet(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (it->is_boolean()) out = it->template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (auto n = jsonInteger<T>(*it)) out = *n;  // out of range: kept
    } else if constexpr (std::is_same_v<T, double>) {
      if (it->is_number()) out = it->template get<double>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (it->is_string()) out = it->template get<std::string>();
    } else {
      out = it->template get<T>();
    }
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace brivo
