#pragma once
// The HUD as the routes and the start code see it: the match state (game
// posts, round history), the settings (options, veto, series, title media),
// hud.json, and the broadcast of one payload built from both to every page
// connected to /events.
//
// Locks. The match state and the settings each have their own lock, held
// for field access only, never both at once and never across disk or
// network work. A broadcast holds the broadcast lock, for CPU work only,
// while it takes the two snapshots one after the other, builds the payload,
// records it as the last payload (the last-frame lock) and publishes it on
// the event hub (the hub's lock, then each page's queue lock; no page is
// waited for). A new page is handed the last payload published under the
// hub's lock, which then takes the last-frame lock. Order: the broadcast
// lock first; the hub's lock before the last-frame lock; the match state,
// settings, pictures and radar locks innermost (the pictures are listed
// before their lock is taken). hud.json's writer lock is held across the file's
// write only, taken before the match state and settings locks; nothing else
// waits on it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "hud/hud_file.h"
#include "hud/json_text.h"
#include "hud/match_state.h"
#include "hud/options.h"
#include "hud/pictures.h"
#include "hud/radar_maps.h"
#include "hud/settings.h"
#include "web/event_hub.h"

namespace brivo::hud {

// Both sides at one moment, as the pages are shown them.
struct HudSnapshot {
  MatchSnapshot match;
  SettingsSnapshot settings;
  std::uint64_t logoRev = 0;    // bumped when a team logo changes
  std::uint64_t photoRev = 0;   // bumped when a player photo changes
  json extra = json::object();  // members other features put in the payload
  PicturesPtr pictures;         // the HUD folder's pictures (null: none known)
  json mapCalibration;          // the radar calibration of the state's map, or null
};

// The pages' payload: the stored document's members, then series_manual,
// veto, round_history, logo_rev, photo_rev, title_media (when set) and
// options, which replace any document member of the same name, then the
// members of other features (obs, auto_obs...), then the slugs of the
// names it holds (payloadSlugs), the pictures that exist for what it shows
// (payloadPictures) and the radar calibration of its map (map_calibration,
// when known). Returned as one event-stream frame: "data: " + compact JSON +
// "\n\n".
web::Frame buildPayload(const HudSnapshot& s);

class Hud {
 public:
  Hud(std::string gsiToken, LoggerPtr log);
  Hud(const Hud&) = delete;
  Hud& operator=(const Hud&) = delete;

  // --- game posts (the body was read through kIngestLimit) ---
  // 200 (also for a body that is not a JSON object: nothing changes) or 403
  // (auth missing or wrong token: nothing changes). A stored post is
  // published before the answer.
  int ingest(std::string_view body);

  // --- settings; each change is published ---
  // Sanitised, then written to hud.json (once hudLoadConfig named it) before
  // it is made: a failed write changes nothing and is returned.
  Status setOptions(const json& submitted);
  Status setVeto(const json& list);  // a list or null
  Status setSeries(const json& body);
  void hudToggleAdr();
  void hudToggleEntry();
  void setTitleMedia(std::string name);
  // A logo or photo changed: the pictures are listed again, the counter
  // bumped and the payload published.
  void bumpLogoRev();
  void bumpPhotoRev();

  // --- pictures and radar ---
  // The HUD folder whose pictures the payload lists; listed now.
  void setPictureFolder(const std::filesystem::path& hudDir);
  // What lists a folder's pictures: scanPictures unless told otherwise. Set
  // it before the folder.
  using PictureScanner = std::function<PictureSet(const std::filesystem::path&)>;
  void setPictureScanner(PictureScanner scan);
  // Lists the pictures again (disk work: call it outside every lock);
  // publishes the payload when they changed. True when they changed.
  bool refreshPictures();
  // The radar calibrations the payload draws from (its own lock).
  RadarMaps& radarMaps() { return radar_; }

  // --- hud.json ---
  // Restores the file's values (published to pages that connect after);
  // later option, veto and series changes are written to the same file.
  void hudLoadConfig(const std::filesystem::path& hudJson);
  // One tick of the save task: writes when something changed since the last
  // successful write. True when a file was written.
  bool saveIfDirty(const std::filesystem::path& hudJson);

  // --- payload and broadcast ---
  // Adds a member to every payload, its value drawn from `fn` when the
  // payload is built (under the broadcast lock: `fn` may take its own
  // feature's lock, but never calls broadcast()). A null value leaves the
  // member out of that payload. Register before the server starts.
  void setPayloadMember(std::string name, std::function<json()> fn);
  // Publishes the current payload. Broadcasts are serialised: a page never
  // receives an older payload after a newer one.
  void broadcast();
  // The payload of the current state, built now; published nowhere.
  web::Frame payload() const;
  // The pages' event stream (/events): a new page gets the last payload
  // published first, then every change.
  web::EventHub& events() { return hub_; }

  // --- readers ---
  const MatchState& match() const { return match_; }
  const HudSettings& settings() const { return settings_; }
  HudSnapshot snapshot() const;
  JsonPtr state() const { return match_.state(); }
  OptionsPtr options() const { return settings_.options(); }
  const std::string& gsiToken() const { return match_.gsiToken(); }

 private:
  // Lists the pictures again; true when they changed (nothing published).
  bool rescanPictures();
  // A settings change, made once hud.json holds it, then published.
  Status saveAndPublish(const std::function<void(SettingsSnapshot&)>& edit,
                        const std::function<HudSettings::Change()>& apply);

  const LoggerPtr log_;
  MatchState match_;
  HudSettings settings_;
  HudFile file_;
  std::atomic<std::uint64_t> logoRev_{0};
  std::atomic<std::uint64_t> photoRev_{0};
  RadarMaps radar_;  // its own lock

  mutable std::mutex picturesMu_;  // guards the five below
  std::filesystem::path pictureDir_;
  PictureScanner scanPictures_;
  PicturesPtr pictures_;
  // Listings are numbered as they begin; the one stored is never replaced by
  // one that began before it (a slow listing from before an upload).
  std::uint64_t listingsBegun_ = 0;
  std::uint64_t listingStored_ = 0;

  // Held while a payload is built and published, for CPU work only.
  std::mutex broadcastMu_;
  mutable std::mutex extraMu_;  // guards extra_
  std::vector<std::pair<std::string, std::function<json()>>> extra_;
  mutable std::mutex lastMu_;  // guards last_
  web::Frame last_;            // the last payload published

  web::EventHub hub_;  // its own lock
};

}  // namespace brivo::hud
