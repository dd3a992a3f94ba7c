#include "hud/server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/files.h"
#include "common/strings.h"
#include "hud/access.h"

namespace brivo::hud {
namespace fs = std::filesystem;

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

bool methodHasBody(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// The body of a request whose method carries none.
class NoBody : public BodyReader {
 public:
  Result<std::string> read(size_t) override { return std::string(); }
};

// Reads through httplib's content reader; past the limit the rest is read
// and thrown away so the connection stays in step.
class ContentBody : public BodyReader {
 public:
  explicit ContentBody(const httplib::ContentReader& r) : r_(r) {}
  Result<std::string> read(size_t limit) override {
    if (used_) return Error("corps de la requête déjà lu");
    used_ = true;
    std::string out;
    bool tooLong = false;
    bool ok = r_([&](const char* d, size_t n) {
      if (tooLong) return true;
      if (out.size() + n > limit) {
        tooLong = true;
        std::string().swap(out);
        return true;
      }
      out.append(d, n);
      return true;
    });
    if (!ok) return Error("lecture du corps impossible");
    if (tooLong) return errorf("corps trop long (plus de {} octets)", limit);
    return out;
  }
  void drain() {
    if (!used_) (void)read(0);
  }

 private:
  const httplib::ContentReader& r_;
  bool used_ = false;
};

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kText);
}

void notFound(httplib::Response& res) { plain(res, 404, "404 page not found\n"); }

// Regular files of a folder, in name order.
std::vector<std::string> listFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Name without its extension (the part from the last ".").
std::string stemOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Third piece of the path split at "/" into at most three pieces.
std::optional<std::string> thirdPiece(const std::string& path) {
  auto a = path.find('/');
  if (a == std::string::npos) return std::nullopt;
  auto b = path.find('/', a + 1);
  if (b == std::string::npos) return std::nullopt;
  return path.substr(b + 1);
}

}  // namespace

std::string hudContentType(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(toLower(name.substr(dot)));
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
    if (seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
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

void serveFile(const httplib::Request& req, httplib::Response& res, const fs::path& file) {
  std::error_code ec;
  fs::path f = file;
  if (fs::is_directory(f, ec)) f /= "index.html";
  if (!fs::is_regular_file(f, ec)) return notFound(res);
  auto size = fs::file_size(f, ec);
  if (ec) return notFound(res);
  auto in = std::make_shared<std::ifstream>(f, std::ios::binary);
  if (!*in) return notFound(res);
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_content_provider(
      size, hudContentType(f.filename().string()),
      [in](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset));
        while (length > 0) {
          size_t n = std::min(length, sizeof buf);
          in->read(buf, static_cast<std::streamsize>(n));
          auto got = static_cast<size_t>(in->gcount());
          if (got == 0) return false;
          if (!sink.write(buf, got)) return false;
          length -= got;
        }
        return true;
      });
}

HudServer::HudServer(Hud& hud, HudServerOptions opts, LoggerPtr log)
    : hud_(hud), opts_(std::move(opts)), log_(log ? std::move(log) : makeNullLogger()) {
  size_t threads = opts_.maxEventClients + std::max<size_t>(opts_.spareThreads, 4);
  svr_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr_.set_payload_max_length(64u << 20);
  svr_.set_write_timeout(opts_.writeTimeout.count(), 0);
  svr_.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  // httplib's default also sets SO_REUSEPORT, which would let a second
  // process listen on the same port and hide "port in use".
  // Frames go out at once: without it a frame's chunk header and body wait
  // for a delayed ACK (about 40 ms on loopback).
  svr_.set_tcp_nodelay(true);
  svr_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });

  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RequestHeaders h;
    h.method = req.method;
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    std::string site = req.get_header_value("Sec-Fetch-Site");
    h.host = host;
    h.hasOrigin = !origin.empty();
    h.origin = origin;
    h.hasSecFetchSite = req.has_header("Sec-Fetch-Site");
    h.secFetchSite = site;
    if (!hudRequestAllowed(h, port_)) {
      plain(res, 403, kRefusedText);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (methodHasBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    NoBody none;
    dispatch(req, res, none);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    ContentBody body(reader);
    dispatch(req, res, body);
    body.drain();
  };
  svr_.Post(".*", withBody);
  svr_.Put(".*", withBody);
  svr_.Patch(".*", withBody);
  svr_.Delete(".*", withBody);

  // Routes of this server; other features add theirs with handle().
  handle("/events", [this](auto& req, auto& res, auto&) { events(req, res); });
  handlePrefix("/logo/", [this](auto& req, auto& res, auto&) { media(req, res, "logos"); });
  handlePrefix("/photo/", [this](auto& req, auto& res, auto&) { media(req, res, "players"); });
  handlePrefix("/mapshot/", [this](auto& req, auto& res, auto&) { mapshot(req, res); });
  handle("/api/open-mapshots", [this](auto&, auto& res, auto&) {
    fs::path dir = opts_.hudDir / "mapshots";
    (void)makeDirs(dir);
    if (opts_.opener) (void)opts_.opener->openFolder(dir);
    res.status = 200;
  });
  handle("/api/options", [this](auto&, auto& res, BodyReader& body) {
    auto j = readJson(body, kJsonRouteLimit, res);
    if (!j) return;
    if (!j->is_object() && !j->is_null()) return plain(res, 400, "JSON invalide\n");
    hud_.setOptions(*j);
    res.status = 200;
  });
  handle("/api/veto", [this](auto&, auto& res, BodyReader& body) {
    auto j = readJson(body, kJsonRouteLimit, res);
    if (!j) return;
    if (!j->is_array() && !j->is_null()) return plain(res, 400, "JSON invalide\n");
    hud_.setVeto(*j);
    res.status = 200;
  });
  handle("/api/series", [this](auto&, auto& res, BodyReader& body) {
    auto j = readJson(body, kJsonRouteLimit, res);
    if (!j) return;
    hud_.setSeries(*j);
    res.status = 200;
  });
  handle("/api/title-media", [this](auto&, auto& res, BodyReader& body) { titleMedia(res, body); });
}

HudServer::~HudServer() { stop(); }

void HudServer::handle(const std::string& path, Route r) { exact_[path] = std::move(r); }
void HudServer::handlePrefix(const std::string& prefix, Route r) { prefix_[prefix] = std::move(r); }

Status HudServer::bind(int port) {
  if (port == 0) {
    int p = svr_.bind_to_any_port("127.0.0.1");
    if (p <= 0) return errorf("listen tcp 127.0.0.1:0 : {}", std::strerror(errno));
    port_ = p;
    return {};
  }
  if (!svr_.bind_to_port("127.0.0.1", port))
    return errorf("listen tcp 127.0.0.1:{} : {}", port, std::strerror(errno));
  port_ = port;
  return {};
}

Status HudServer::serve() {
  if (stopping_) return Error("serveur arrêté");
  if (!svr_.listen_after_bind() && !stopping_) return Error("accept : le serveur a cessé d'écouter");
  return {};
}

void HudServer::stop() {
  if (stopping_.exchange(true)) return;
  hud_.closeClients();
  svr_.stop();
}

std::optional<json> HudServer::readJson(BodyReader& body, size_t limit, httplib::Response& res) {
  auto text = body.read(limit);
  if (!text) {
    plain(res, 400, "JSON invalide\n");
    return std::nullopt;
  }
  json j = jsonDepthWithin(*text, kMaxJsonDepth) ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
  if (j.is_discarded()) {
    plain(res, 400, "JSON invalide\n");
    return std::nullopt;
  }
  return j;
}

void HudServer::dispatch(const httplib::Request& req, httplib::Response& res, BodyReader& body) {
  if (auto it = exact_.find(req.path); it != exact_.end()) return it->second(req, res, body);
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (auto& [p, r] : prefix_)
    if (req.path.compare(0, p.size(), p) == 0 && p.size() > bestLen) best = &r, bestLen = p.size();
  if (best) return (*best)(req, res, body);
  root(req, res, body);
}

void HudServer::root(const httplib::Request& req, httplib::Response& res, BodyReader& body) {
  if (req.method == "POST") {
    auto text = body.read(kIngestLimit);
    res.status = text ? hud_.ingest(*text) : 400;
    return;
  }
  serveStatic(req, res);
}

void HudServer::serveStatic(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/index.html") {
    res.set_redirect("/", 301);
    return;
  }
  std::string p = req.path == "/" ? "/index.html" : req.path;
  auto rel = cleanUrlPath(p);
  if (!rel) return plain(res, 403, "403 Forbidden\n");
  res.set_header("Cache-Control", "no-cache, must-revalidate");
  serveFile(req, res, opts_.hudDir / fs::path(*rel));
}

void HudServer::media(const httplib::Request& req, httplib::Response& res, const char* folder) {
  auto piece = thirdPiece(req.path);
  if (!piece) return notFound(res);
  std::string slug;
  for (char c : toLower(*piece))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') slug += c;
  if (slug.empty()) return notFound(res);
  fs::path dir = opts_.hudDir / folder;
  for (const auto& name : listFiles(dir)) {
    if (stemOf(name) != slug) continue;
    serveFile(req, res, dir / name);
    if (res.status / 100 == 2) res.set_header("Cache-Control", "no-cache");
    return;
  }
  notFound(res);
}

void HudServer::mapshot(const httplib::Request& req, httplib::Response& res) {
  auto piece = thirdPiece(req.path);
  if (!piece) return notFound(res);
  std::string map = toLower(*piece);
  if (map.empty() || map.size() > 40) return notFound(res);
  for (char c : map)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return notFound(res);
  fs::path shots = opts_.hudDir / "mapshots";
  for (const auto& name : listFiles(shots)) {
    if (toLower(stemOf(name)) != map) continue;
    serveFile(req, res, shots / name);
    if (res.status / 100 == 2) res.set_header("Cache-Control", "no-cache");
    return;
  }
  fs::path fallback = opts_.hudDir / "maps" / (map + ".png");
  if (!fileExists(fallback)) return notFound(res);
  serveFile(req, res, fallback);
  if (res.status / 100 == 2) res.set_header("Cache-Control", "no-cache");
}

void HudServer::titleMedia(httplib::Response& res, BodyReader& body) {
  auto j = readJson(body, kTitleMediaLimit, res);
  if (!j) return;
  fs::path dir = opts_.hudDir / "branding";
  (void)makeDirs(dir);
  for (const auto& name : listFiles(dir))
    if (name.size() >= 6 && name.compare(0, 6, "title.") == 0) {
      std::error_code ec;
      fs::remove(dir / name, ec);
    }
  auto member = [&](const char* k) -> const json* {
    if (!j->is_object()) return nullptr;
    auto it = j->find(k);
    return it == j->end() ? nullptr : &*it;
  };
  if (auto r = member("remove"); r && r->is_boolean() && r->get<bool>()) {
    hud_.setTitleMedia("");
    res.status = 200;
    return;
  }
  std::string name, data;
  if (auto n = member("name"); n && n->is_string()) name = n->get<std::string>();
  if (auto d = member("data"); d && d->is_string()) data = d->get<std::string>();
  std::string ext;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') {
      ext = toLower(name.substr(i));
      break;
    }
  }
  static const char* kExts[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".webm", ".mp4"};
  if (std::find(std::begin(kExts), std::end(kExts), ext) == std::end(kExts))
    return plain(res, 400, "format non supporte");
  if (auto p = data.find(";base64,"); p != std::string::npos) data.erase(0, p + 8);
  std::string bytes;
  if (!base64Decode(data, bytes)) return plain(res, 400, "base64 invalide\n");
  std::string file = "title" + ext;
  if (auto s = writeFileAtomic(dir / file, bytes, 0644); !s)
    return plain(res, 500, "écriture impossible\n");
  hud_.setTitleMedia(file);
  res.status = 200;
}

void HudServer::events(const httplib::Request& req, httplib::Response& res) {
  auto client = hud_.addClient(opts_.maxEventClients);
  if (!client) return plain(res, 503, "trop de pages connectées au HUD\n");
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto ping = opts_.idlePing;
  Hud* hud = &hud_;
  res.set_chunked_content_provider(
      "text/event-stream",
      [client, ping](size_t, httplib::DataSink& sink) {
        Frame f = client->next(ping);
        if (client->closed()) return false;
        if (!f) {
          static constexpr char kPing[] = ":\n\n";
          return sink.write(kPing, sizeof kPing - 1);
        }
        return sink.write(f->data(), f->size());
      },
      [hud, client](bool) { hud->removeClient(client); });
}

}  // namespace brivo::hud
