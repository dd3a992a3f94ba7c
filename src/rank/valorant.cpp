#include "rank/valorant.h"

#include "common/files.h"
#include "common/strings.h"
#include "common/version.h"

namespace brivo::rank {
namespace {

constexpr const char* kFile = "valorant.json";

}  // namespace

nlohmann::ordered_json toJson(const ValorantConfig& c) {
  nlohmann::ordered_json j;
  j["enabled"] = c.enabled;
  j["name"] = c.name;
  j["tag"] = c.tag;
  j["region"] = c.region;
  j["sizePct"] = c.sizePct;
  j["showPeak"] = c.showPeak;
  j["showChange"] = c.showChange;
  j["bgOpacity"] = c.bgOpacity;
  return j;
}

Status fromJson(const nlohmann::json& j, ValorantConfig& c, bool lenient) {
  if (!j.is_object()) return Error("objet JSON attendu");
  bool ok = readMember(j, "enabled", c.enabled) & readMember(j, "name", c.name) &
            readMember(j, "tag", c.tag) & readMember(j, "region", c.region) &
            readMember(j, "sizePct", c.sizePct) & readMember(j, "showPeak", c.showPeak) &
            readMember(j, "showChange", c.showChange) & readMember(j, "bgOpacity", c.bgOpacity);
  if (!ok && !lenient) return Error("réglages Valorant illisibles");
  return okStatus();
}

Result<ValorantData> valorantDataFromJson(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("réponse Valorant illisible");
  ValorantData d;
  bool ok = readMember(j, "found", d.found) & readMember(j, "name", d.name) &
            readMember(j, "tag", d.tag) & readMember(j, "tier", d.tier) &
            readMember(j, "rr", d.rr) & readMember(j, "rrChange", d.rrChange) &
            readMember(j, "elo", d.elo) & readMember(j, "peakTier", d.peakTier) &
            readMember(j, "tierImg", d.tierImg) & readMember(j, "error", d.error);
  if (!ok) return Error("réponse Valorant illisible");
  return d;
}

ValorantConfig correctValorantConfig(ValorantConfig c) {
  if (c.sizePct < 50 || c.sizePct > 150) c.sizePct = 100;
  if (c.bgOpacity < 1 || c.bgOpacity > 100) c.bgOpacity = 100;
  c.name = std::string(trimSpace(c.name));
  if (startsWith(c.tag, "#")) c.tag.erase(0, 1);
  c.tag = std::string(trimSpace(c.tag));
  c.region = toLower(trimSpace(c.region));
  static const char* known[] = {"eu", "na", "ap", "kr", "br", "latam"};
  bool ok = false;
  for (const char* k : known) ok = ok || c.region == k;
  if (!ok) c.region = "eu";
  return c;
}

ValorantCard::ValorantCard(CardDeps deps) : d_(std::move(deps)), poll_(d_.clock) {}

void ValorantCard::load() {
  ValorantConfig c;
  if (auto j = readJsonFile(d_.dataDir / kFile); j) (void)fromJson(*j, c, true);
  std::lock_guard lk(mu_);
  cfg_ = c;
}

ValorantConfig ValorantCard::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

Status ValorantCard::setConfig(ValorantConfig c) {
  c = correctValorantConfig(std::move(c));
  {
    std::lock_guard w(writeMu_);
    if (auto st = writeFileAtomic(d_.dataDir / kFile, toJson(c).dump(2) + "\n"); !st)
      return st.error().wrap(std::string("écriture de ") + kFile + " impossible");
    std::lock_guard lk(mu_);
    if (c.name != cfg_.name || c.tag != cfg_.tag || c.region != cfg_.region) {
      data_ = ValorantData{};
      fetched_ = false;
      ++identity_;
    }
    cfg_ = c;
  }
  if (c.enabled && !c.name.empty() && !c.tag.empty()) d_.tasks.spawn([this] { sync(false); });
  return okStatus();
}

nlohmann::ordered_json ValorantCard::state() const {
  std::lock_guard lk(mu_);
  nlohmann::ordered_json j = toJson(cfg_);
  j["found"] = data_.found;
  j["tier"] = data_.tier;
  j["rr"] = data_.rr;
  j["rrChange"] = data_.rrChange;
  j["elo"] = data_.elo;
  j["peakTier"] = data_.peakTier;
  // The page loads no image from a plain-http or other address.
  j["tierImg"] = httpsOnly(data_.tierImg);
  j["error"] = data_.error;
  j["ver"] = kVersion;
  return j;
}

bool ValorantCard::wanted() const {
  std::lock_guard lk(mu_);
  return cfg_.enabled && !cfg_.name.empty() && !cfg_.tag.empty() && !fetched_;
}

void ValorantCard::markSeen() {
  if (poll_.seen(wanted())) d_.tasks.spawn([this] { sync(false); });
}

void ValorantCard::sync(bool force) {
  ValorantConfig c;
  unsigned identity = 0;
  {
    std::lock_guard lk(mu_);
    if (!cfg_.enabled || cfg_.name.empty() || cfg_.tag.empty()) return;
    c = cfg_;
    identity = identity_;
  }
  if (!force && !poll_.watched()) return;
  if (!d_.companion.hasCredentials()) return;

  auto r = d_.companion.remotePost(
      "/api/valorant", {{"name", c.name}, {"tag", c.tag}, {"region", c.region}, {"force", force}});
  if (!r) {
    std::string text = r.error().message();
    std::lock_guard lk(mu_);
    if (identity != identity_) return;
    data_.error = "serveur injoignable";
    if (text != lastErr_) {
      lastErr_ = text;
      d_.log.warn("Valorant : serveur injoignable : {}", text);
    }
    return;
  }
  if (r->status >= 300) {
    std::lock_guard lk(mu_);
    if (identity != identity_) return;
    data_.error = "HTTP " + shortText(r->body);
    return;
  }
  auto data = valorantDataFromJson(r->body);
  if (!data) return;
  std::lock_guard lk(mu_);
  // Name, tag or region changed while this refresh ran: not this card's data.
  if (identity != identity_) return;
  data_ = std::move(*data);
  lastErr_.clear();
  if (data_.found) fetched_ = true;
}

void ValorantCard::registerRoutes(web::Routes& routes) {
  routes.handle("/valorant", web::Methods::Any, [this](const web::Request&, web::Response& res) {
    servePage(res, d_.dataDir, "valorant.html");
  });
  routes.handle("/valorant/state", web::Methods::Any,
                [this](const web::Request&, web::Response& res) {
                  markSeen();
                  answerJson(res, state());
                });
  routes.handle("/valorant/config", web::Methods::GetPost,
                [this](const web::Request& req, web::Response& res) {
                  if (req.method != "POST") return answerJson(res, toJson(config()));
                  auto j = nlohmann::json::parse(req.body, nullptr, false);
                  // Every field comes from the body: absent ones are zero.
                  ValorantConfig c{false, "", "", "", 0, false, false, 0};
                  if (j.is_discarded() || !fromJson(j, c, false))
                    return web::answerText(res, 400, "JSON invalide");
                  if (auto st = setConfig(c); !st)
                    return web::answerText(res, 500, st.error().message());
                  res.status = 204;
                });
  routes.handle("/valorant/refresh", web::Methods::Post,
                [this](const web::Request&, web::Response& res) {
                  sync(true);
                  res.status = 204;
                });
}

}  // namespace brivo::rank
