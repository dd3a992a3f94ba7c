#include "web/routes.h"

namespace brivo::web {

void Routes::handle(const std::string& path, Methods m, Handler h, size_t maxBody) {
  Route r;
  r.methods = m;
  r.handler = std::move(h);
  r.maxBody = maxBody;
  exact_[path] = std::move(r);
}

void Routes::handlePrefix(const std::string& prefix, Methods m, Handler h, size_t maxBody) {
  Route r;
  r.methods = m;
  r.handler = std::move(h);
  r.maxBody = maxBody;
  prefix_[prefix] = std::move(r);
}

void Routes::handleStream(const std::string& path, Methods m, StreamHandler h,
                          std::uint64_t maxBody) {
  Route r;
  r.kind = Route::Kind::Stream;
  r.methods = m;
  r.stream = std::move(h);
  r.maxBody = maxBody;
  exact_[path] = std::move(r);
}

void Routes::handleEvents(const std::string& path, EventHub& hub, Methods m) {
  Route r;
  r.kind = Route::Kind::Events;
  r.methods = m;
  r.hub = &hub;
  r.maxBody = 0;
  exact_[path] = std::move(r);
}

const Route* Routes::find(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, r] : prefix_)
    if (p.size() > bestLen && path.compare(0, p.size(), p) == 0) best = &r, bestLen = p.size();
  return best;
}

}  // namespace brivo::web
