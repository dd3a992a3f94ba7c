#pragma once
// The HUD server: a local HTTP server on 127.0.0.1 serving the HUD pages,
// their media, the live event stream (/events) and the admin calls, and
// taking the game's state posts.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "hud/hud.h"
#include "platform/platform.h"

namespace brivo::hud {

// Reads a request body once, through a size limit.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body when it fits in `limit` bytes; an error when it is longer
  // or cannot be read.
  virtual Result<std::string> read(size_t limit) = 0;
};

using Route = std::function<void(const httplib::Request&, httplib::Response&, BodyReader&)>;

struct HudServerOptions {
  std::filesystem::path hudDir;      // the HUD folder (pages and media)
  size_t maxEventClients = 64;       // open /events streams at once
  size_t spareThreads = 16;          // request threads never taken by /events
  // An idle stream sends an SSE comment this often, so a page that went
  // away is noticed (and its thread freed) even while no post arrives.
  std::chrono::milliseconds idlePing{15000};
  std::chrono::seconds writeTimeout{10};
  platform::Opener* opener = nullptr;  // /api/open-mapshots
};

inline constexpr size_t kJsonRouteLimit = 64 * 1024;
inline constexpr size_t kTitleMediaLimit = 48u << 20;

class HudServer {
 public:
  HudServer(Hud& hud, HudServerOptions opts, LoggerPtr log);
  ~HudServer();
  HudServer(const HudServer&) = delete;
  HudServer& operator=(const HudServer&) = delete;

  // Extra routes of other features; call before serve(). Exact paths, or
  // folder prefixes ending in "/" (longest prefix wins).
  void handle(const std::string& path, Route r);
  void handlePrefix(const std::string& prefix, Route r);

  // Binds 127.0.0.1:port (0: any free port).
  Status bind(int port);
  int port() const { return port_; }
  // Serves until stop(); an error when serving could not run.
  Status serve();
  void stop();

  // Reads a JSON body through `limit`; on failure answers 400 and returns
  // nothing (hudReadJSON).
  static std::optional<json> readJson(BodyReader& body, size_t limit, httplib::Response& res);

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res, BodyReader& body);
  void root(const httplib::Request& req, httplib::Response& res, BodyReader& body);
  void events(const httplib::Request& req, httplib::Response& res);
  void serveStatic(const httplib::Request& req, httplib::Response& res);
  void media(const httplib::Request& req, httplib::Response& res, const char* folder);
  void mapshot(const httplib::Request& req, httplib::Response& res);
  void titleMedia(httplib::Response& res, BodyReader& body);

  Hud& hud_;
  HudServerOptions opts_;
  LoggerPtr log_;
  httplib::Server svr_;
  std::map<std::string, Route> exact_;
  std::map<std::string, Route> prefix_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// Content type of a file name by its extension.
std::string hudContentType(const std::string& name);
// Cleans a URL path ("/a/./b" → "a/b"); nullopt when it climbs above the
// root or holds a backslash, a colon or a NUL.
std::optional<std::string> cleanUrlPath(std::string_view path);
// Serves a file (content type by extension, ranges); 404 when missing.
void serveFile(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file);

}  // namespace brivo::hud
