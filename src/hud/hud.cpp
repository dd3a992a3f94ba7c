#include "hud/hud.h"

#include "hud/media.h"

namespace brivo::hud {

web::Frame buildPayload(const HudSnapshot& s) {
  json p = json::object();
  const json& state = *s.match.state;
  if (state.is_object())
    for (auto it = state.begin(); it != state.end(); ++it) p[it.key()] = it.value();
  p["series_manual"] = s.settings.series;
  p["veto"] = s.settings.veto;
  p["round_history"] = s.match.rounds;
  p["logo_rev"] = s.logoRev;
  p["photo_rev"] = s.photoRev;
  if (!s.settings.titleMedia.empty()) p["title_media"] = s.settings.titleMedia;
  p["options"] = *s.settings.options;
  for (auto it = s.extra.begin(); it != s.extra.end(); ++it)
    if (!it.value().is_null()) p[it.key()] = it.value();
  p["slugs"] = payloadSlugs(p);
  p["pictures"] = payloadPictures(s.pictures ? *s.pictures : PictureSet{}, p);
  if (!s.mapCalibration.is_null()) p["map_calibration"] = s.mapCalibration;
  std::string body = dumpJson(p);
  std::string frame;
  frame.reserve(body.size() + 8);
  frame += "data: ";
  frame += body;
  frame += "\n\n";
  return std::make_shared<const std::string>(std::move(frame));
}

Hud::Hud(std::string gsiToken, LoggerPtr log)
    : log_(log ? std::move(log) : makeNullLogger()),
      match_(std::move(gsiToken), log_),
      settings_(log_),
      file_(match_, settings_, log_) {
  broadcast();  // no page yet: only sets the first page's payload
  hub_.setInitialFrame([this] {
    std::lock_guard lk(lastMu_);
    return last_;
  });
}

int Hud::ingest(std::string_view body) {
  switch (match_.ingest(body)) {
    case IngestResult::Stored:
      broadcast();
      return 200;
    case IngestResult::Ignored:
      return 200;
    case IngestResult::Refused:
      return 403;
  }
  return 403;
}

Status Hud::setOptions(const json& submitted) {
  auto o = std::make_shared<const json>(hudSanitizeOptions(submitted));
  return saveAndPublish([&](SettingsSnapshot& s) { s.options = o; },
                        [&] { return settings_.putOptions(o); });
}

Status Hud::setVeto(const json& list) {
  json v = hudSanitizeVeto(list);
  return saveAndPublish([&](SettingsSnapshot& s) { s.veto = v; },
                        [&] { return settings_.putVeto(v); });
}

Status Hud::setSeries(const json& body) {
  json series = hudSanitizeSeries(body);
  return saveAndPublish([&](SettingsSnapshot& s) { s.series = series; },
                        [&] { return settings_.putSeries(series); });
}

Status Hud::saveAndPublish(const std::function<void(SettingsSnapshot&)>& edit,
                           const std::function<HudSettings::Change()>& apply) {
  Status st = file_.saveChange(edit, apply);
  if (st) broadcast();
  return st;
}

void Hud::hudToggleAdr() {
  settings_.toggleAdr();
  broadcast();
}

void Hud::hudToggleEntry() {
  settings_.toggleEntry();
  broadcast();
}

void Hud::setTitleMedia(std::string name) {
  settings_.setTitleMedia(std::move(name));
  broadcast();
}

void Hud::bumpLogoRev() {
  rescanPictures();
  logoRev_.fetch_add(1);
  broadcast();
}

void Hud::bumpPhotoRev() {
  rescanPictures();
  photoRev_.fetch_add(1);
  broadcast();
}

void Hud::setPictureFolder(const std::filesystem::path& hudDir) {
  {
    std::lock_guard lk(picturesMu_);
    pictureDir_ = hudDir;
  }
  refreshPictures();
}

void Hud::setPictureScanner(PictureScanner scan) {
  std::lock_guard lk(picturesMu_);
  scanPictures_ = std::move(scan);
}

bool Hud::rescanPictures() {
  std::filesystem::path dir;
  PictureScanner scan;
  std::uint64_t listing = 0;
  {
    std::lock_guard lk(picturesMu_);
    dir = pictureDir_;
    scan = scanPictures_;
    listing = ++listingsBegun_;
  }
  if (dir.empty()) return false;
  auto found = std::make_shared<const PictureSet>(scan ? scan(dir) : scanPictures(dir));
  std::lock_guard lk(picturesMu_);
  // A listing that began after this one has stored a newer view already.
  if (listing < listingStored_) return false;
  listingStored_ = listing;
  if (pictures_ && *pictures_ == *found) return false;
  pictures_ = std::move(found);
  return true;
}

bool Hud::refreshPictures() {
  if (!rescanPictures()) return false;
  broadcast();
  return true;
}

void Hud::hudLoadConfig(const std::filesystem::path& hudJson) {
  file_.load(hudJson);
  broadcast();
}

bool Hud::saveIfDirty(const std::filesystem::path& hudJson) { return file_.saveIfDirty(hudJson); }

HudSnapshot Hud::snapshot() const {
  HudSnapshot s;
  s.match = match_.snapshot();
  s.settings = settings_.snapshot();
  s.logoRev = logoRev_.load();
  s.photoRev = photoRev_.load();
  {
    std::lock_guard lk(picturesMu_);
    s.pictures = pictures_;
  }
  if (s.match.state && s.match.state->is_object())
    if (auto m = s.match.state->find("map"); m != s.match.state->end() && m->is_object())
      if (auto n = m->find("name"); n != m->end() && n->is_string())
        s.mapCalibration = radar_.calibration(n->get_ref<const std::string&>());
  std::lock_guard lk(extraMu_);
  for (const auto& [name, fn] : extra_) s.extra[name] = fn();
  return s;
}

void Hud::setPayloadMember(std::string name, std::function<json()> fn) {
  std::lock_guard lk(extraMu_);
  extra_.emplace_back(std::move(name), std::move(fn));
}

web::Frame Hud::payload() const { return buildPayload(snapshot()); }

void Hud::broadcast() {
  // The snapshots are taken under the broadcast lock, so publishing in lock
  // order is publishing in the order of the changes.
  std::lock_guard lk(broadcastMu_);
  web::Frame f = payload();
  {
    std::lock_guard last(lastMu_);
    last_ = f;
  }
  hub_.publish(std::move(f));
}

}  // namespace brivo::hud
