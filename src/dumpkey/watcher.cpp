#include "dumpkey/watcher.h"

#include <optional>

namespace brivo::dumpkey {

DumpHotkey::DumpHotkey(DumpHotkeyDeps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = makeNullLogger();
}

void DumpHotkey::setChord(const std::string& text) {
  std::lock_guard lk(mu_);
  if (text == text_) return;
  text_ = text;
  ++generation_;
  if (holding_) holding_->request_stop();
  changed_.notify_all();
}

void DumpHotkey::run(std::stop_token stop) {
  Logger& log = *d_.log;
  std::string failed;  // the text whose failure was logged last
  while (!stop.stop_requested()) {
    std::string text;
    std::uint64_t generation = 0;
    std::stop_source watching;
    {
      std::lock_guard lk(mu_);
      text = text_;
      generation = generation_;
      holding_ = &watching;
    }
    bool retry = false;
    if (!text.empty()) {
      auto chord = parseHotkey(text);
      Status st = chord ? okStatus() : Status(chord.error());
      if (chord) {
        std::stop_callback forward(stop, [&watching] { watching.request_stop(); });
        platform::GlobalHotkey::Calls calls;
        calls.ready = [&] {
          log.info("Raccourci d'effacement {} actif.", text);
          failed.clear();
        };
        calls.pressed = [this, &log] { (void)dumpAndLog(d_.status, std::nullopt, log); };
        st = d_.hotkey->watch(*chord, watching.get_token(), calls);
        retry = !st;
      }
      if (!st && failed != text) {
        failed = text;
        log.warn("Raccourci d'effacement {} indisponible : {}", text, st.error().message());
      }
    }
    std::unique_lock lk(mu_);
    holding_ = nullptr;
    auto changed = [&] { return generation_ != generation; };
    if (retry)
      changed_.wait_for(lk, stop, d_.retryEvery, changed);
    else
      changed_.wait(lk, stop, changed);
  }
}

}  // namespace brivo::dumpkey
