#include "rank/valorant.h"

#include "common/files.h"
#include "common/strings.h"
#include "common/version.h"

namespace brivo::rank {
namespace {

constexpr const char* kFile = "valorant.json";

}  // namespace

const settings::Fields<ValorantConfig>& valorantFields() {
  using Text = std::string;
  static const auto fields =
      settings::Fields<ValorantConfig>()
          .add("enabled", &ValorantConfig::enabled)
          .add("name", &ValorantConfig::name, settings::fix::trimmed())
          .add("tag", &ValorantConfig::tag,
               [](Text& tag, const Text&) {
                 if (startsWith(tag, "#")) tag.erase(0, 1);
                 tag = std::string(trimSpace(tag));
               })
          .add("region", &ValorantConfig::region,
               [](Text& region, const Text&) {
                 region = toLower(trimSpace(region));
                 static const char* known[] = {"eu", "na", "ap", "kr", "br", "latam"};
                 bool ok = false;
                 for (const char* k : known) ok = ok || region == k;
                 if (!ok) region = "eu";
               })
          .add("sizePct", &ValorantConfig::sizePct, settings::fix::outside(50, 150, 100))
          .add("showPeak", &ValorantConfig::showPeak)
          .add("showChange", &ValorantConfig::showChange)
          .add("bgOpacity", &ValorantConfig::bgOpacity, settings::fix::outside(1, 100, 100));
  return fields;
}

const settings::Fields<ValorantData>& valorantDataFields() {
  static const auto fields = settings::Fields<ValorantData>()
                                 .add("found", &ValorantData::found)
                                 .add("name", &ValorantData::name)
                                 .add("tag", &ValorantData::tag)
                                 .add("tier", &ValorantData::tier)
                                 .add("rr", &ValorantData::rr)
                                 .add("rrChange", &ValorantData::rrChange)
                                 .add("elo", &ValorantData::elo)
                                 .add("peakTier", &ValorantData::peakTier)
                                 .add("tierImg", &ValorantData::tierImg)
                                 .add("error", &ValorantData::error);
  return fields;
}

nlohmann::ordered_json toJson(const ValorantConfig& c) { return valorantFields().toJson(c); }

Result<ValorantData> valorantDataFromJson(std::string_view body) {
  ValorantData d;
  if (!settings::decodeBody(body, d, valorantDataFields()))
    return Error("réponse Valorant illisible");
  return d;
}

ValorantConfig correctValorantConfig(ValorantConfig c) {
  valorantFields().correct(c);
  return c;
}

ValorantCard::ValorantCard(CardDeps deps) : d_(std::move(deps)), poll_(d_.clock) {}

void ValorantCard::load() {
  ValorantConfig c;
  (void)settings::loadFile(d_.dataDir / kFile, c, valorantFields());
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
    if (auto st = settings::saveFile(d_.dataDir / kFile, c, valorantFields()); !st)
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
                  // Every field comes from the body: absent ones are zero.
                  ValorantConfig c{false, "", "", "", 0, false, false, 0};
                  if (!settings::decodeBody(req.body, c, valorantFields()))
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
