// Integers taken from outside JSON on arbitrary bodies: every number of the
// document through the checked conversions, and the document decoded as the
// settings record and as a request body. Built with float-cast-overflow
// checks that stop at the first report, a cast of 1e308 is a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/config.h"
#include "common/files.h"
#include "common/json_number.h"

namespace {

template <typename T>
void check(const nlohmann::json& v) {
  const auto n = brivo::jsonInteger<T>(v);
  if (n && v.is_number_float()) {
    // What it takes is the value truncated toward zero, exactly.
    const double d = v.get<double>();
    if (std::trunc(d) != static_cast<double>(*n) && std::fabs(d) < 9e15) __builtin_trap();
  }
  if (n && !v.is_number()) __builtin_trap();
  const auto c = brivo::jsonIntegerClamped<T>(v, std::numeric_limits<T>::min() / 2,
                                              std::numeric_limits<T>::max() / 2);
  if (c && (*c < std::numeric_limits<T>::min() / 2 || *c > std::numeric_limits<T>::max() / 2))
    __builtin_trap();
}

void walk(const nlohmann::json& j, int depth) {
  if (depth > 64) return;
  if (j.is_number()) {
    check<int>(j);
    check<std::int64_t>(j);
    check<std::uint8_t>(j);
    check<std::uint64_t>(j);
  }
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      int i = 0;
      brivo::jsonGet(j, it.key().c_str(), i);
      walk(it.value(), depth + 1);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) walk(v, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  walk(j, 0);
  brivo::Config c;
  brivo::configFromJson(j, c);
  (void)brivo::settings::decodeBody(text, c, brivo::configFields());
  return 0;
}
