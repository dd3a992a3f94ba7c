#include "web/target.h"

namespace brivo::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plusIsSpace) c = ' ';
    out += c;
  }
  return out;
}

Fields parseQuery(std::string_view query) {
  Fields out;
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(i, amp - i);
    i = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(percentDecode(key, true), percentDecode(value, true));
  }
  return out;
}

void splitTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  std::string_view t = target;
  // Absolute form: drop the scheme and the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && equalsIgnoreCase(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  req.query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (auto hash = req.query.find('#'); hash != std::string::npos) req.query.resize(hash);
  req.path = percentDecode(path);
  if (req.path.empty() || req.path.front() != '/') req.path.insert(req.path.begin(), '/');
  req.params = parseQuery(req.query);
}

}  // namespace brivo::web
