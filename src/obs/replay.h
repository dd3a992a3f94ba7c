#pragma once
// Instant replays: OBS saves its replay buffer on request, Brivo keeps the
// file it reported as the pending replay, which the HUD page plays at the
// next freeze time through /replay/video and then clears.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/result.h"
#include "obs/client.h"

namespace brivo::obs {

// True when `p` is a regular file (not a link) whose extension is one OBS
// records to (mkv, mp4, mov, flv, ts).
bool isReplayVideo(const std::filesystem::path& p);

struct ReplayOptions {
  // Longest wait for OBS to write the file after it took the request (it
  // writes on a thread of its own, a few seconds on a loaded machine).
  std::chrono::milliseconds writeWait{15000};
  // While no ReplayBufferSaved event has come, OBS is asked for its last
  // replay this often, in case the event went missing.
  std::chrono::milliseconds askEvery{500};
};

class Replay {
 public:
  Replay(ObsClient& obs, LoggerPtr log, std::function<void()> onChange, ReplayOptions opts = {});

  // SaveReplayBuffer, then the file OBS wrote for it: the path of its
  // ReplayBufferSaved event, or the last replay it reports once that is no
  // longer the one from before the request. The file becomes pending when it
  // is a video file. The error of OBS, or "chemin du replay introuvable"
  // when nothing new was written within the wait.
  Status save();
  void clear();
  bool hasPending() const;
  // The pending file while it is still a video file.
  std::optional<std::filesystem::path> pending() const;

 private:
  ObsClient& obs_;
  const LoggerPtr log_;
  const std::function<void()> onChange_;
  const ReplayOptions opts_;
  mutable std::mutex mu_;  // guards pending_
  std::filesystem::path pending_;
};

}  // namespace brivo::obs
