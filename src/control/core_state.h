#pragma once
// State shared by the core routes (internal to the control folder).
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "control/core_routes.h"

namespace brivo::control {

// Threads started by the routes; joined on destruction.
class TaskGroup {
 public:
  ~TaskGroup();
  void run(std::function<void()> f);

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

struct CoreState {
  explicit CoreState(CoreDeps deps) : d(std::move(deps)) {}
  CoreDeps d;
  // Serialises read-modify-save-publish of the settings between routes, so
  // the saved file and the record in memory never disagree.
  std::mutex saveMu;
  TaskGroup tasks;

  // Runs `f` as a task: in the application's group when there is one.
  void runTask(std::function<void()> f) {
    if (d.tasks) {
      d.tasks->spawn(std::move(f));
    } else {
      tasks.run(std::move(f));
    }
  }

  std::filesystem::path configPath() const { return d.baseDir / "config.json"; }
  // Saves `next` and publishes it; nothing changes when the save fails.
  Status saveAndPublish(const Config& next);
};

void registerFillerUpload(web::Routes& routes, std::shared_ptr<CoreState> s);

}  // namespace brivo::control
