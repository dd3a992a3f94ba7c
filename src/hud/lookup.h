#pragma once
// Pictures found on the internet and in the team library for what the game
// posts: team logos from Liquipedia (each team looked up once a run, or on
// request), player photos from Liquipedia on request, Steam avatars of the
// players seen, library copies. Posts can come every 50 ms: they only queue
// what is new, and one worker does the rest, one lookup at a time.
//
// Picture addresses read from Liquipedia's or Steam's answers are fetched
// only over https from those services' own hosts (or from the stand-in the
// environment names, in tests), with the body size checked after decoding;
// a stored file keeps a picture extension from the fixed list.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "hud/hud.h"
#include "hud/media.h"
#include "platform/http_client.h"
#include "web/routes.h"

namespace brivo::hud {

struct LookupAddresses {
  std::string liquipedia = "https://liquipedia.net";  // BRIVO_LIQUIPEDIA_URL
  std::string steam = "https://steamcommunity.com";   // BRIVO_STEAM_COMMUNITY_URL
};
LookupAddresses lookupAddressesFromEnv();

// The team's emblem among a page's image names ("_" read as spaces): names
// starting with the team name and a space, in a light, dark or all mode,
// neither full, academy nor icon; the latest year wins, dark before all
// before light. "" when none.
std::string pickEmblem(const std::string& team, const std::vector<std::string>& files);
// The infobox picture of a page text: `imagedark` first when asked, then
// `image`; "" when none. A leading "File:" is dropped.
std::string infoboxImage(const std::string& wikitext, bool darkFirst);
// Whether a picture address may be fetched: https on one of the service's
// hosts, or the very origin of a configured stand-in.
bool allowedPictureUrl(const std::string& url, const LookupAddresses& addrs);
// The stored extension of a downloaded picture: the address's own when it is
// a picture extension, else ".png".
std::string downloadedExt(const std::string& url);

class MediaLookups : public std::enable_shared_from_this<MediaLookups> {
 public:
  struct Options {
    std::filesystem::path hudDir;
    LookupAddresses addrs;
    std::chrono::milliseconds pause{2100};  // between two Liquipedia calls
    std::chrono::milliseconds rescanEvery{30000};
  };
  // Indexes the team library now and again every `rescanEvery` on `tasks`.
  static std::shared_ptr<MediaLookups> start(std::shared_ptr<Hud> hud, Options opts,
                                             TaskGroup& tasks, LoggerPtr log);
  ~MediaLookups();
  // Drops what is queued, cuts the pauses short and cancels the request
  // under way (it ends with "requête annulée"); later lookups fail at once.
  void stop();

  // After each accepted post: queues the lookups it calls for (cheap).
  void onPost(const json& doc);
  // Liquipedia lookups run in the caller (the fetch routes), one at a time
  // with the automatic ones.
  Status fetchTeamLogo(const std::string& name);
  Status fetchPlayerPhoto(const std::string& name);
  // Rebuilds the library index now.
  void rescan();
  TeamLib library() const;
  // Waits until the queue is empty and no job runs (tests).
  void waitIdle();
  Hud& hud() { return *hud_; }

 private:
  struct Job {
    enum Kind { TeamLogo, LibPhoto, Avatar } kind = TeamLogo;
    std::string key;  // team name, player name or SteamID
  };
  MediaLookups(std::shared_ptr<Hud> hud, Options opts, TaskGroup& tasks, LoggerPtr log);
  void work(std::stop_token stop);
  void run(const Job& job);
  Result<std::string> lqGet(const std::string& pathAndQuery);
  Result<std::string> resolveFile(const std::string& file);
  Status downloadTo(const std::filesystem::path& dir, const std::string& slug,
                    const std::string& url);
  bool libraryCopy(bool logo, const std::string& slug);
  bool pauseFor(std::chrono::milliseconds d);
  // GETs that stop() cancels, with the client's limits or the given ones.
  Result<http::Response> get(const std::string& url, const http::Fields& headers) const;
  Result<http::Response> get(const std::string& url, const http::Fields& headers,
                             const http::Limits& limits) const;

  const std::shared_ptr<Hud> hud_;
  const Options opts_;
  TaskGroup& tasks_;
  const LoggerPtr log_;
  const http::Client http_;
  std::stop_source cancel_;  // asked to stop by stop()

  mutable std::mutex libMu_;  // guards lib_
  TeamLib lib_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool working_ = false;
  bool stopping_ = false;
  std::set<std::string> triedTeams_;   // team slugs looked up on Liquipedia this run
  std::set<std::string> seenAvatars_;  // SteamIDs considered this run
  std::map<std::string, std::chrono::steady_clock::time_point> lastLook_;

  std::mutex lqMu_;  // held for a whole Liquipedia lookup
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
};

// POST /api/fetch-team and /api/fetch-player ({name}, 8 KiB): a Liquipedia
// lookup in the request; 404 with its error text when it fails.
void registerLookupRoutes(web::Routes& routes, std::shared_ptr<MediaLookups> lookups);

}  // namespace brivo::hud
