#include "web/static_files.h"

#include <charconv>
#include <map>
#include <vector>

namespace brivo::web {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

void notFound(Response& res) { answerText(res, 404, "404 page not found"); }

// True when `inner` is `outer` or below it (both canonical).
bool within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  return true;
}

bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class RangeKind { None, Single, Unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes.
// Anything else (several ranges, another unit, bad syntax) is ignored.
RangeKind parseRange(std::string_view h, std::uint64_t size, std::uint64_t& first,
                     std::uint64_t& last) {
  constexpr std::string_view kUnit = "bytes=";
  if (h.substr(0, kUnit.size()) != kUnit) return RangeKind::None;
  std::string_view set = h.substr(kUnit.size());
  while (!set.empty() && set.front() == ' ') set.remove_prefix(1);
  while (!set.empty() && set.back() == ' ') set.remove_suffix(1);
  if (set.find(',') != std::string_view::npos) return RangeKind::None;
  auto dash = set.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  std::string_view a = set.substr(0, dash), b = set.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!parseNumber(b, y)) return RangeKind::None;
    if (y == 0 || size == 0) return RangeKind::Unsatisfiable;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return RangeKind::Single;
  }
  if (!parseNumber(a, x)) return RangeKind::None;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else {
    if (!parseNumber(b, y) || y < x) return RangeKind::None;
    if (y >= size) y = size == 0 ? 0 : size - 1;
  }
  if (x >= size) return RangeKind::Unsatisfiable;
  first = x;
  last = y;
  return RangeKind::Single;
}

}  // namespace

std::string contentType(std::string_view fileName) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},
      {".pdf", "application/pdf"},
  };
  auto dot = fileName.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(lower(fileName.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

std::optional<std::string> cleanUrlPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return std::nullopt;
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::optional<fs::path> pathInFolder(const fs::path& folder, std::string_view urlPath) {
  auto rel = cleanUrlPath(urlPath);
  if (!rel) return std::nullopt;
  return rel->empty() ? folder : folder / fs::path(*rel);
}

void serveFile(const Request& req, Response& res, const fs::path& file, const fs::path& root) {
  std::error_code ec;
  fs::path f = file;
  if (fs::is_directory(f, ec)) f /= "index.html";
  fs::path real = fs::canonical(f, ec);
  if (ec) return notFound(res);
  fs::path realRoot = fs::canonical(root, ec);
  if (ec || !within(realRoot, real) || !fs::is_regular_file(real, ec)) return notFound(res);
  std::uint64_t size = fs::file_size(real, ec);
  if (ec) return notFound(res);

  std::string type = contentType(f.filename().string());
  res.setHeader("Accept-Ranges", "bytes");
  std::uint64_t first = 0, last = 0;
  switch (parseRange(req.header("Range"), size, first, last)) {
    case RangeKind::Unsatisfiable:
      res.setHeader("Content-Range", "bytes */" + std::to_string(size));
      return answerText(res, 416, "plage demandée non satisfaisable");
    case RangeKind::Single:
      res.status = 206;
      res.setHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                         "/" + std::to_string(size));
      return res.setFile(real, first, last - first + 1, type);
    case RangeKind::None:
      break;
  }
  res.status = 200;
  res.setFile(real, 0, size, type);
}

void serveUntrustedFile(const Request& req, Response& res, const std::filesystem::path& file,
                        const std::filesystem::path& root) {
  serveFile(req, res, file, root);
  res.setHeader("Content-Security-Policy", kUntrustedFilePolicy);
}

}  // namespace brivo::web
