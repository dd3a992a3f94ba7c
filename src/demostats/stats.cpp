#include "demostats/stats.h"

#include <algorithm>

#include "common/strings.h"
#include "demostats/demo_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace brivo::demostats {

json statsJson(const demo::DemoHistory& h) {
  json out = json::object();
  for (const auto& [id, s] : h.stats)
    out[id] = json{{"blinded", s.blinded}, {"utilDmg", s.utilDmg}, {"assists", s.assists}};
  return out;
}

json killsJson(const demo::DemoHistory& h) {
  json out = json::object();
  for (const auto& [key, k] : h.kills) {
    json o{{"w", k.w}};
    if (!k.a.empty()) o["a"] = k.a;
    if (k.f) o["f"] = true;
    out[key] = std::move(o);
  }
  return out;
}

namespace {

struct Entry {
  HistoryPtr history;
  JsonPtr stats, kills;
  std::chrono::system_clock::time_point fileTime{};  // of the demo they came from
  bool scanning = false;
  // The last load found no demo: when, what the folders held, last look.
  std::optional<Clock::TimePoint> missAt;
  std::vector<DemoFile> missFiles;
  Clock::TimePoint probedAt{};
  std::optional<Clock::TimePoint> refreshedAt;  // a refresh that found nothing new
};

std::string keyOf(std::string_view mapName) { return toLower(shortMapName(mapName)); }

using FileKey = std::pair<fs::path, std::chrono::system_clock::time_point>;

}  // namespace

struct DemoStats::Shared {
  DemoStatsDeps deps;
  mutable std::mutex mu;  // guards entries, names, failed
  std::map<std::string, Entry> entries;
  std::map<FileKey, std::string> names;  // map names read, by file
  std::set<FileKey> failed;              // demos a load passed over

  // The map name of a demo, read once per file version.
  std::string mapNameOf(const DemoFile& f) {
    FileKey k{f.path, f.modified};
    {
      std::lock_guard lk(mu);
      if (auto it = names.find(k); it != names.end()) return it->second;
    }
    std::string name = deps.mapName(f.path);
    std::lock_guard lk(mu);
    names[k] = name;
    return name;
  }

  void store(const std::string& key, demo::DemoHistory h, const DemoFile& f) {
    auto stats = std::make_shared<const json>(statsJson(h));
    auto kills = std::make_shared<const json>(killsJson(h));
    auto history = std::make_shared<const demo::DemoHistory>(std::move(h));
    std::lock_guard lk(mu);
    Entry& e = entries[key];
    e.history = std::move(history);
    e.stats = std::move(stats);
    e.kills = std::move(kills);
    e.fileTime = f.modified;
    e.missAt.reset();
    e.missFiles.clear();
  }

  void finish(const std::string& key) {
    std::lock_guard lk(mu);
    entries[key].scanning = false;
  }

  void runRefresh(const std::string& key, std::chrono::system_clock::time_point after) {
    auto files = listDemos(deps.dirs());
    auto now = deps.clock->wallNow();
    bool stored = false;
    for (const auto& f : files) {
      if (now - f.modified < kFreshDemo) continue;
      if (f.modified <= after) break;
      if (toLower(shortMapName(mapNameOf(f))) != key) continue;
      auto r = deps.parse(f.path);
      if (!r) break;
      size_t players = r->stats.size();
      store(key, std::move(*r), f);
      deps.log->info("Stats démo chargées : {} ({} joueurs, {})", key, players,
                     f.path.filename().string());
      stored = true;
      break;
    }
    {
      std::lock_guard lk(mu);
      Entry& e = entries[key];
      if (!stored) e.refreshedAt = deps.clock->now();
    }
    // The payload reads the new figures; the flag is still set, so the
    // payload built now starts no second refresh.
    if (stored && deps.broadcast) deps.broadcast();
    finish(key);
  }

  void runLoad(const std::string& key, std::optional<std::vector<DemoFile>> unlessSame) {
    auto files = listDemos(deps.dirs());
    if (unlessSame && *unlessSame == files) {
      finish(key);
      return;
    }
    auto now = deps.clock->wallNow();
    for (const auto& f : files) {
      if (now - f.modified < kFreshDemo) continue;
      FileKey fk{f.path, f.modified};
      {
        std::lock_guard lk(mu);
        if (failed.count(fk)) continue;
      }
      if (toLower(shortMapName(mapNameOf(f))) != key) continue;
      auto r = deps.parse(f.path);
      if (r && !r->rounds.empty()) {
        size_t rounds = r->rounds.size();
        store(key, std::move(*r), f);
        deps.log->info("Historique démo chargé : {} ({} manches, {})", key, rounds,
                       f.path.filename().string());
        finish(key);
        return;
      }
      std::lock_guard lk(mu);
      failed.insert(fk);
    }
    bool first;
    {
      std::lock_guard lk(mu);
      Entry& e = entries[key];
      first = !e.missAt;
      e.missAt = deps.clock->now();
      e.probedAt = *e.missAt;
      e.missFiles = std::move(files);
      e.scanning = false;
    }
    if (first) deps.log->info("Aucune démo trouvée pour la map {}.", key);
  }
};

DemoStats::DemoStats(DemoStatsDeps deps) : s_(std::make_shared<Shared>()) {
  if (!deps.parse)
    deps.parse = [log = deps.log](const fs::path& p) { return parseDemoFile(p, *log); };
  if (!deps.mapName) deps.mapName = [](const fs::path& p) { return demoFileMapName(p); };
  if (!deps.log) deps.log = makeNullLogger();
  s_->deps = std::move(deps);
}

DemoStats::~DemoStats() = default;

void DemoStats::refresh(std::string_view mapName) {
  std::string key = keyOf(mapName);
  if (key.empty()) return;
  std::chrono::system_clock::time_point after;
  {
    std::lock_guard lk(s_->mu);
    Entry& e = s_->entries[key];
    if (e.scanning) return;
    if (e.refreshedAt && s_->deps.clock->now() - *e.refreshedAt < kRefreshAgain) return;
    after = e.fileTime;
    e.scanning = true;
  }
  if (!s_->deps.tasks->spawn([s = s_, key, after] { s->runRefresh(key, after); })) s_->finish(key);
}

HistoryPtr DemoStats::historyFor(std::string_view mapName) {
  std::string key = keyOf(mapName);
  if (key.empty()) return nullptr;
  std::optional<std::vector<DemoFile>> unlessSame;
  {
    std::lock_guard lk(s_->mu);
    Entry& e = s_->entries[key];
    if (e.history && !e.history->rounds.empty()) return e.history;
    if (e.scanning) return nullptr;
    if (e.missAt) {
      auto now = s_->deps.clock->now();
      if (now - *e.missAt < kMissRetry) {
        if (now - e.probedAt < kMissProbe) return nullptr;
        e.probedAt = now;
        unlessSame = e.missFiles;
      }
    }
    e.scanning = true;
  }
  if (!s_->deps.tasks->spawn(
          [s = s_, key, u = std::move(unlessSame)] { s->runLoad(key, std::move(u)); }))
    s_->finish(key);
  return nullptr;
}

HistoryPtr DemoStats::cached(std::string_view mapName) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->entries.find(keyOf(mapName));
  return it == s_->entries.end() ? nullptr : it->second.history;
}

JsonPtr DemoStats::statsCached(std::string_view mapName) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->entries.find(keyOf(mapName));
  return it == s_->entries.end() ? nullptr : it->second.stats;
}

JsonPtr DemoStats::killsCached(std::string_view mapName) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->entries.find(keyOf(mapName));
  return it == s_->entries.end() ? nullptr : it->second.kills;
}

namespace {

const json* mapOf(const json& state) {
  if (!state.is_object()) return nullptr;
  auto it = state.find("map");
  return it != state.end() && it->is_object() ? &*it : nullptr;
}

std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json DemoStats::payloadStats(const json& state) {
  const json* map = mapOf(state);
  if (!map) return nullptr;
  std::string name = textOf(*map, "name");
  if (name.empty()) return nullptr;
  if (textOf(*map, "phase") == "gameover") refresh(name);
  JsonPtr stats = statsCached(name);
  return stats ? *stats : json();
}

json DemoStats::payloadKills(const json& state) {
  const json* map = mapOf(state);
  if (!map) return nullptr;
  std::string name = textOf(*map, "name");
  auto players = state.find("allplayers");
  if (name.empty() || players == state.end() || players->is_null()) return nullptr;
  JsonPtr kills = killsCached(name);
  if (!kills || kills->empty()) {
    historyFor(name);
    kills = killsCached(name);
  }
  return kills ? *kills : json();
}

}  // namespace brivo::demostats
