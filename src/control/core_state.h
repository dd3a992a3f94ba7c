#pragma once
// State shared by the core routes (internal to the control folder).
#include <functional>
#include <memory>

#include "common/task_group.h"
#include "control/core_routes.h"

namespace brivo::control {

struct CoreState {
  explicit CoreState(CoreDeps deps) : d(std::move(deps)) {}
  CoreDeps d;
  TaskGroup ownTasks;  // when the deps name no group

  // Runs `f` as a task: in the application's group when there is one.
  void runTask(std::function<void()> f) { (d.tasks ? *d.tasks : ownTasks).spawn(std::move(f)); }

  std::filesystem::path configPath() const { return d.baseDir / "config.json"; }
  // A settings change saved and published as one operation with every
  // other writer's (ConfigStore::modify); nothing changes when the save
  // fails.
  Status modifyConfig(const std::function<Status(Config&)>& change);
};

void registerFillerUpload(web::Routes& routes, std::shared_ptr<CoreState> s);

}  // namespace brivo::control
