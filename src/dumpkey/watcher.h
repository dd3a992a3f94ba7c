#pragma once
// The dump's hot key: holds the chord of the dumpHotkey setting on the
// desktop and dumps at each press, as the panel's Dump button does without
// a number of seconds. A new setting gives the chord back and takes the new
// one; a chord that cannot be taken is logged once and tried again now and
// then (another program may let it go).
//
// Threads: run() on a task of its own (the watch's callbacks run there);
// setChord() from any thread. `mu_` guards the fields below it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/log.h"
#include "common/status_values.h"
#include "platform/global_hotkey.h"

namespace brivo::dumpkey {

inline constexpr std::chrono::seconds kHotkeyRetryEvery{30};

struct DumpHotkeyDeps {
  std::unique_ptr<platform::GlobalHotkey> hotkey;
  StatusValues& status;
  LoggerPtr log;
  std::chrono::milliseconds retryEvery = kHotkeyRetryEvery;
};

class DumpHotkey {
 public:
  explicit DumpHotkey(DumpHotkeyDeps deps);
  // The setting's text; empty: no hot key.
  void setChord(const std::string& text);
  // Until `stop` fires.
  void run(std::stop_token stop);

 private:
  DumpHotkeyDeps d_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::string text_;
  std::uint64_t generation_ = 0;
  std::stop_source* holding_ = nullptr;  // the watch in progress, asked to end by a change
};

}  // namespace brivo::dumpkey
