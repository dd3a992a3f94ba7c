#pragma once
// The control server's route table. Each feature registers its own routes
// from its own folder: register<Feature>Routes(control::Routes&, deps...).
// Paths are exact ("/status") or folder prefixes ending in "/" ("/sounds/").
// Each route states its methods; the server answers the others with 405
// ("POST requis" or "méthode non supportée") before reading any body, and
// reads a body only up to the route's limit.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace brivo::control {

// The request body has been read into req.body (at most the route's limit).
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// The handler reads the body itself through `reader` (uploads streamed to disk).
using StreamHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                         const httplib::ContentReader& reader)>;

enum class Methods {
  Any,      // every method
  Post,     // POST only: others get 405 "POST requis"
  GetPost,  // GET (and HEAD) or POST: others get 405 "méthode non supportée"
};

// Default limit of a request body read for a handler.
inline constexpr size_t kMaxBody = 1u << 20;

struct Route {
  Methods methods = Methods::Any;
  Handler handler;         // set for ordinary routes
  StreamHandler stream;    // set for streaming routes
  size_t maxBody = kMaxBody;
};

class Routes {
 public:
  void handle(const std::string& path, Methods m, Handler h, size_t maxBody = kMaxBody) {
    exact_[path] = Route{m, std::move(h), nullptr, maxBody};
  }
  // The handler reads the body itself and must enforce its own limit.
  void handleStream(const std::string& path, Methods m, StreamHandler h) {
    exact_[path] = Route{m, nullptr, std::move(h), 0};
  }
  void handlePrefix(const std::string& prefix, Methods m, Handler h, size_t maxBody = kMaxBody) {
    prefix_[prefix] = Route{m, std::move(h), nullptr, maxBody};
  }
  // Exact match first, then the longest matching prefix; nullptr when none.
  const Route* find(const std::string& path) const {
    if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
    const Route* best = nullptr;
    size_t bestLen = 0;
    for (auto& [p, r] : prefix_)
      if (path.compare(0, p.size(), p) == 0 && p.size() > bestLen) best = &r, bestLen = p.size();
    return best;
  }

 private:
  std::map<std::string, Route> exact_;
  std::map<std::string, Route> prefix_;
};

}  // namespace brivo::control
