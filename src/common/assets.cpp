#include "common/assets.h"

#include <cstddef>

namespace brivo::assets_detail {
struct Entry {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace brivo::assets_detail

namespace brivo {
using assets_detail::kEntries;
using assets_detail::kEntryCount;

std::optional<std::string_view> asset(std::string_view name) {
  for (std::size_t i = 0; i < kEntryCount; ++i)
    if (name == kEntries[i].name)
      return std::string_view(reinterpret_cast<const char*>(kEntries[i].data), kEntries[i].size);
  return std::nullopt;
}

std::vector<std::string> assetNames(std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    std::string_view n = kEntries[i].name;
    if (n.substr(0, prefix.size()) == prefix) out.emplace_back(n);
  }
  return out;
}

}  // namespace brivo
