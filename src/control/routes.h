#pragma once
// The control server's route table. Each feature registers its own routes
// from its own folder: register<Feature>Routes(control::Routes&, deps...).
// Paths are exact ("/status") or folder prefixes ending in "/" ("/sounds/").
// Handlers check the method themselves and answer "POST requis" (405) or
// "méthode non supportée" (405) as their route requires.
#include <httplib.h>

#include <functional>
#include <map>
#include <string>

namespace brivo::control {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Routes {
 public:
  void handle(const std::string& path, Handler h) { exact_[path] = std::move(h); }
  void handlePrefix(const std::string& prefix, Handler h) { prefix_[prefix] = std::move(h); }
  // Exact match first, then the longest matching prefix; nullptr when none.
  const Handler* find(const std::string& path) const {
    if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
    const Handler* best = nullptr;
    size_t bestLen = 0;
    for (auto& [p, h] : prefix_)
      if (path.compare(0, p.size(), p) == 0 && p.size() > bestLen) best = &h, bestLen = p.size();
    return best;
  }

 private:
  std::map<std::string, Handler> exact_;
  std::map<std::string, Handler> prefix_;
};

}  // namespace brivo::control
