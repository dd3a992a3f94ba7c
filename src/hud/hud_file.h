#pragma once
// hud.json: what the HUD keeps across starts. Options, veto and series come
// from the settings, the round history (rounds, rounds_map) from the match
// state. Read once at start; written by the save task whenever either side
// changed since the last successful write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "common/log.h"
#include "common/result.h"
#include "hud/match_state.h"
#include "hud/settings.h"

namespace brivo::hud {

class HudFile {
 public:
  // `match` and `settings` must outlive this object.
  HudFile(MatchState& match, HudSettings& settings, LoggerPtr log);
  HudFile(const HudFile&) = delete;
  HudFile& operator=(const HudFile&) = delete;

  // Restores what the file holds. A missing file leaves the defaults; a
  // file that is not a JSON object is logged and leaves them too. From then
  // on, saveChange writes to `hudJson`.
  void load(const std::filesystem::path& hudJson);
  // A change of the settings made only once the file holds it: `edit` turns
  // a snapshot of the settings into what they will be, the file is written
  // with it, then `apply` makes the change. A failed write is logged and
  // returned ("Écriture de hud.json impossible : …"), and nothing changes.
  // Before load() the change is made without a file.
  Status saveChange(const std::function<void(SettingsSnapshot&)>& edit,
                    const std::function<HudSettings::Change()>& apply);
  // Writes the file when something changed since the last successful write;
  // true when a file was written. A failed write is logged and leaves the
  // change pending, so the next call tries again.
  bool saveIfDirty(const std::filesystem::path& hudJson);
  // Something changed since the last successful write.
  bool dirty() const;

 private:
  MatchState& match_;
  HudSettings& settings_;
  const LoggerPtr log_;

  // The file with `m` and `s`, logged when it fails; on success both are
  // recorded as saved.
  Status write(const std::filesystem::path& hudJson, const MatchSnapshot& m,
               const SettingsSnapshot& s);

  mutable std::mutex mu_;  // guards the fields below
  std::uint64_t savedMatch_ = 0;
  std::uint64_t savedSettings_ = 0;
  std::filesystem::path path_;  // from load()
  // One writer of the file at a time, so an older snapshot never lands over
  // a newer one. It guards no field: readers and writers of the match state
  // and settings never wait on it.
  std::mutex writeMu_;
};

}  // namespace brivo::hud
