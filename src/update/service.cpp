#include "update/service.h"

#include <condition_variable>
#include <mutex>

#include "common/version.h"
#include "web/message.h"

namespace brivo::update {

std::function<Result<std::string>()> latestFromService(const companion::BotRemote& remote) {
  return [&remote]() -> Result<std::string> {
    auto r = remote.remotePost("/api/version");
    if (!r) return r.error().wrap("serveur injoignable");
    if (r->status >= 300) return errorf("HTTP {} : {}", r->status, r->body.substr(0, 200));
    return r->body;
  };
}

UpdaterOptions defaultOptions(const std::filesystem::path& dataDir) {
  UpdaterOptions o;
  o.base = serviceBaseFromEnv();
  o.folder = dataDir / "updates";
  auto key = releaseKey();
  o.releaseKey.assign(key.begin(), key.end());
  return o;
}

UpdateService::UpdateService(UpdateDeps deps) : d_(std::move(deps)) {
  TaskGroup* tasks = d_.tasks;
  std::function<void()> quit = d_.quit;
  auto afterLaunch = [tasks, quit] {
    if (!tasks || !quit) return;
    tasks->spawn([quit](std::stop_token stop) {
      // A program already stopping does not wait.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait_for(lk, stop, kExitDelay, [] { return false; });
      if (!stop.stop_requested()) quit();
    });
  };
  updater_ = std::make_unique<Updater>(d_.options, *d_.http, d_.launcher.get(), d_.log,
                                       std::move(afterLaunch));
  versions_ = std::make_unique<VersionCheck>(
      VersionCheckDeps{kVersion, d_.fetchLatest, d_.launcher != nullptr,
                       d_.clock ? d_.clock : &systemClock_, d_.tasks, d_.log});
}

void UpdateService::registerRoutes(web::Routes& routes) {
  routes.handle("/update", web::Methods::Post,
                [u = updater_.get()](const web::Request&, web::Response& res) {
                  if (auto st = u->performUpdate(); !st) {
                    web::answerText(res, 500, st.error().message());
                  } else {
                    res.status = 204;
                    res.body.clear();
                  }
                });
  versions_->registerRoutes(routes);
}

}  // namespace brivo::update
