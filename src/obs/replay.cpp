#include "obs/replay.h"

#include <algorithm>
#include <array>

namespace brivo::obs {
namespace fs = std::filesystem;

bool isReplayVideo(const fs::path& p) {
  static constexpr std::array<const char*, 5> kExts{".mkv", ".mp4", ".mov", ".flv", ".ts"};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (std::find(kExts.begin(), kExts.end(), ext) == kExts.end()) return false;
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

Replay::Replay(ObsClient& obs, LoggerPtr log, std::function<void()> onChange, ReplayOptions opts)
    : obs_(obs),
      log_(log ? std::move(log) : makeNullLogger()),
      onChange_(std::move(onChange)),
      opts_(opts) {}

namespace {

std::string savedPath(const json& data) {
  auto it = data.find("savedReplayPath");
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Status Replay::save() {
  // What OBS reports before the request is the previous replay (none yet:
  // OBS answers with an error, read as no path).
  std::string before;
  if (auto last = obs_.request("GetLastReplayBufferReplay"); last) before = savedPath(*last);
  std::uint64_t events = obs_.eventSerial();
  if (auto r = obs_.request("SaveReplayBuffer"); !r) return r.error();
  const auto deadline = std::chrono::steady_clock::now() + opts_.writeWait;
  std::string path;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    if (auto ev = obs_.waitEvent("ReplayBufferSaved", events, std::min(left, opts_.askEvery))) {
      path = savedPath(*ev);
      if (!path.empty()) break;
      events = obs_.eventSerial();  // an event without a path: wait for the next
    }
    auto last = obs_.request("GetLastReplayBufferReplay");
    if (!last && !obs_.status().connected) return last.error();
    if (last && !savedPath(*last).empty() && savedPath(*last) != before) {
      path = savedPath(*last);
      break;
    }
  }
  if (path.empty()) return Error("chemin du replay introuvable");
  fs::path file = fs::u8path(path);
  // OBS names the file; only a video file it wrote is ever served.
  if (!file.is_absolute() || !isReplayVideo(file)) {
    log_->warn("HUD : replay refusé, pas un fichier vidéo : {}", path);
    return Error("chemin du replay introuvable");
  }
  {
    std::lock_guard lk(mu_);
    pending_ = file;
  }
  log_->info("HUD : replay sauvegardé ({}) — diffusion au prochain freezetime.", path);
  if (onChange_) onChange_();
  return okStatus();
}

void Replay::clear() {
  {
    std::lock_guard lk(mu_);
    pending_.clear();
  }
  if (onChange_) onChange_();
}

bool Replay::hasPending() const {
  std::lock_guard lk(mu_);
  return !pending_.empty();
}

std::optional<fs::path> Replay::pending() const {
  fs::path p;
  {
    std::lock_guard lk(mu_);
    p = pending_;
  }
  if (p.empty() || !isReplayVideo(p)) return std::nullopt;
  return p;
}

}  // namespace brivo::obs
