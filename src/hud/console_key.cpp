#include "hud/console_key.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace brivo::hud {
namespace {

constexpr std::array<std::pair<std::string_view, uint32_t>, 23> kKeys{{
    {"grave", 41}, {"kp0", 82},   {"kp1", 79},   {"kp2", 80}, {"kp3", 81}, {"kp4", 75},
    {"kp5", 76},   {"kp6", 77},   {"kp7", 71},   {"kp8", 72}, {"kp9", 73}, {"kpdot", 83},
    {"kpmul", 55}, {"kpsub", 74}, {"kpadd", 78}, {"f5", 63},  {"f6", 64},  {"f7", 65},
    {"f8", 66},    {"f9", 67},    {"f10", 68},   {"f11", 87}, {"f12", 88},
}};

std::optional<uint32_t> rawScan(std::string_view name) {
  if (name.substr(0, 3) != "sc:") return std::nullopt;
  std::string_view hex = name.substr(3);
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * 16 + uint32_t(d);
  }
  if (v < 1 || v > 255) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint32_t> consoleKeyScan(std::string_view name) {
  if (auto v = rawScan(name)) return v;
  for (auto& [n, sc] : kKeys)
    if (n == name) return sc;
  return std::nullopt;
}

std::string validConsoleKey(std::string_view v) {
  if (auto sc = rawScan(v)) return fmt::format("sc:{:x}", *sc);
  for (auto& [n, sc] : kKeys)
    if (n == v) return std::string(n);
  return "grave";
}

}  // namespace brivo::hud
