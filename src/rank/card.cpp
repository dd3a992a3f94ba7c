#include "rank/card.h"

#include "common/assets.h"
#include "common/files.h"
#include "common/strings.h"

namespace brivo::rank {

std::int64_t PollWatch::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
      .count();
}

bool PollWatch::seen(bool wanted) {
  const std::int64_t now = nowNs();
  lastSeen_.store(now);
  if (!wanted) return false;
  const std::int64_t gap = std::chrono::nanoseconds(kPollSyncGap).count();
  std::int64_t at = syncAt_.load();
  while (at == kNever || now - at > gap) {
    // Only one of several simultaneous polls wins the start.
    if (syncAt_.compare_exchange_weak(at, now)) return true;
  }
  return false;
}

bool PollWatch::watched() const {
  std::int64_t last = lastSeen_.load();
  if (last == kNever) return false;
  return nowNs() - last <= std::chrono::nanoseconds(kWatchedFor).count();
}

std::string shortText(std::string_view s, size_t max) {
  s = trimSpace(s);
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Back up over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string httpsOnly(const std::string& url) {
  return startsWith(url, "https://") && url.size() > 8 ? url : std::string();
}

void answerJson(web::Response& res, const nlohmann::ordered_json& j) {
  res.status = 200;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                 "application/json");
}

void servePage(web::Response& res, const std::filesystem::path& dataDir, const std::string& name) {
  std::string page;
  if (auto f = readFile(dataDir / name); f) {
    page = std::move(*f);
  } else if (auto a = asset(name); a) {
    page = std::string(*a);
  } else {
    return web::answerText(res, 404, "404 page not found");
  }
  res.status = 200;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(std::move(page), "text/html; charset=utf-8");
}

}  // namespace brivo::rank
