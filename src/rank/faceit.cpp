#include "rank/faceit.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "common/files.h"
#include "common/strings.h"
#include "common/version.h"

namespace brivo::rank {
namespace {

constexpr const char* kFile = "faceit.json";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36";

// A decimal integer after trimming spaces (one sign allowed).
bool parseInt(std::string_view s, int& out) {
  s = trimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A two-letter country code, lower-cased; "" for anything else.
std::string countryCode(const std::string& c) {
  if (c.size() != 2) return {};
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return {};
  return toLower(c);
}

}  // namespace

std::string faceitWebBase() {
  const char* v = std::getenv("BRIVO_FACEIT_WEB");
  if (v && *v) return v;
  return kDefaultFaceitWebBase;
}

const settings::Fields<FaceitConfig>& faceitFields() {
  static const auto fields =
      settings::Fields<FaceitConfig>()
          .add("enabled", &FaceitConfig::enabled)
          .add("nickname", &FaceitConfig::nickname, settings::fix::trimmed())
          .add("sizePct", &FaceitConfig::sizePct, settings::fix::outside(50, 150, 100))
          .add("showBadge", &FaceitConfig::showBadge)
          .add("showRank", &FaceitConfig::showRank)
          .add("showStats", &FaceitConfig::showStats)
          .add("showForm", &FaceitConfig::showForm)
          .add("bgOpacity", &FaceitConfig::bgOpacity, settings::fix::outside(1, 100, 100));
  return fields;
}

const settings::Fields<FaceitData>& faceitDataFields() {
  static const auto fields = settings::Fields<FaceitData>()
                                 .add("found", &FaceitData::found)
                                 .add("nickname", &FaceitData::nickname)
                                 .add("country", &FaceitData::country)
                                 .add("level", &FaceitData::level)
                                 .add("elo", &FaceitData::elo)
                                 .add("region", &FaceitData::region)
                                 .add("rankRegion", &FaceitData::rankRegion)
                                 .add("rankCountry", &FaceitData::rankCountry)
                                 .add("kd", &FaceitData::kd)
                                 .add("hs", &FaceitData::hs)
                                 .add("winrate", &FaceitData::winrate)
                                 .add("recent", &FaceitData::recent)
                                 .add("recentElo", &FaceitData::recentElo)
                                 .add("avgKills", &FaceitData::avgKills)
                                 .add("error", &FaceitData::error);
  return fields;
}

nlohmann::ordered_json toJson(const FaceitConfig& c) { return faceitFields().toJson(c); }

Result<FaceitData> faceitDataFromJson(std::string_view body) {
  FaceitData d;
  if (!settings::decodeBody(body, d, faceitDataFields())) return Error("réponse Faceit illisible");
  return d;
}

FaceitConfig correctFaceitConfig(FaceitConfig c) {
  faceitFields().correct(c);
  return c;
}

EloHistory eloHistoryFromMatches(const nlohmann::json& matches) {
  EloHistory h;
  if (!matches.is_array()) return h;
  std::vector<int> elos;
  long long killSum = 0, killCount = 0;
  for (const auto& m : matches) {
    if (!m.is_object()) continue;
    int v = 0;
    if (auto it = m.find("elo");
        it != m.end() && it->is_string() && parseInt(it->get_ref<const std::string&>(), v))
      elos.push_back(v);
    if (auto it = m.find("i6");
        it != m.end() && it->is_string() && parseInt(it->get_ref<const std::string&>(), v)) {
      killSum += v;
      ++killCount;
    }
  }
  if (killCount > 0) h.avgKills = static_cast<int>((killSum + killCount / 2) / killCount);
  if (elos.size() >= 2) {
    // Newest first in the list: each change is a match's Elo minus the one
    // before it; reversed so the oldest change comes first.
    for (size_t i = elos.size() - 1; i-- > 0;) {
      long long d = static_cast<long long>(elos[i]) - elos[i + 1];
      h.changes.push_back(static_cast<int>(std::clamp<long long>(d, INT_MIN, INT_MAX)));
    }
  }
  return h;
}

FaceitCard::FaceitCard(CardDeps deps, std::string webBase)
    : d_(std::move(deps)), webBase_(std::move(webBase)), poll_(d_.clock) {}

void FaceitCard::load() {
  FaceitConfig c;
  (void)settings::loadFile(d_.dataDir / kFile, c, faceitFields());
  std::lock_guard lk(mu_);
  cfg_ = c;
}

FaceitConfig FaceitCard::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

Status FaceitCard::setConfig(FaceitConfig c) {
  c = correctFaceitConfig(std::move(c));
  {
    std::lock_guard w(writeMu_);
    if (auto st = settings::saveFile(d_.dataDir / kFile, c, faceitFields()); !st)
      return st.error().wrap(std::string("écriture de ") + kFile + " impossible");
    std::lock_guard lk(mu_);
    if (c.nickname != cfg_.nickname) {
      data_ = FaceitData{};
      sessElo_ = 0;
      forNick_.clear();
      fetched_ = false;
      ++identity_;
    }
    cfg_ = c;
  }
  if (c.enabled && !c.nickname.empty()) d_.tasks.spawn([this] { sync(false); });
  return okStatus();
}

nlohmann::ordered_json FaceitCard::state() const {
  std::lock_guard lk(mu_);
  nlohmann::ordered_json j = toJson(cfg_);
  j["found"] = data_.found;
  j["country"] = countryCode(data_.country);
  j["level"] = data_.level;
  j["elo"] = data_.elo;
  j["region"] = data_.region;
  j["rankRegion"] = data_.rankRegion;
  j["rankCountry"] = data_.rankCountry;
  j["kd"] = data_.kd;
  j["hs"] = data_.hs;
  j["winrate"] = data_.winrate;
  j["recent"] = data_.recent;
  j["recentElo"] = data_.recentElo;
  j["avgKills"] = data_.avgKills;
  j["sessionDelta"] = fetched_ && sessElo_ > 0 ? data_.elo - sessElo_ : 0;
  j["error"] = data_.error;
  j["ver"] = kVersion;
  return j;
}

bool FaceitCard::wanted() const {
  std::lock_guard lk(mu_);
  return cfg_.enabled && !cfg_.nickname.empty() && !fetched_;
}

void FaceitCard::markSeen() {
  if (poll_.seen(wanted())) d_.tasks.spawn([this] { sync(false); });
}

void FaceitCard::sync(bool force) {
  std::string nick;
  unsigned identity = 0;
  {
    std::lock_guard lk(mu_);
    if (!cfg_.enabled || cfg_.nickname.empty()) return;
    nick = cfg_.nickname;
    identity = identity_;
  }
  if (!force && !poll_.watched()) return;
  if (!d_.companion.hasCredentials()) return;

  auto r = d_.companion.remotePost("/api/faceit", {{"nickname", nick}, {"force", force}});
  if (!r) {
    std::string text = r.error().message();
    std::lock_guard lk(mu_);
    if (identity != identity_) return;
    data_.error = "serveur injoignable";
    if (text != lastErr_) {
      lastErr_ = text;
      d_.log.warn("FaceIt : serveur injoignable : {}", text);
    }
    return;
  }
  if (r->status >= 300) {
    std::string text = shortText(r->body);
    std::lock_guard lk(mu_);
    if (identity != identity_) return;
    data_.error = "HTTP " + std::to_string(r->status);
    if (text != lastErr_) {
      lastErr_ = text;
      d_.log.warn("FaceIt : réponse serveur {} : {}", r->status, text);
    }
    return;
  }
  auto data = faceitDataFromJson(r->body);
  if (!data) return;
  if (data->found) {
    EloHistory h = recent(nick);
    data->recentElo = std::move(h.changes);
    data->avgKills = h.avgKills;
  }
  std::lock_guard lk(mu_);
  // The nickname changed while this refresh ran: its answer is someone
  // else's card.
  if (identity != identity_) return;
  data_ = std::move(*data);
  lastErr_.clear();
  if (data_.found) {
    if (forNick_ != nick || sessElo_ == 0) {
      sessElo_ = data_.elo;
      forNick_ = nick;
    }
    fetched_ = true;
  }
}

Result<nlohmann::json> FaceitCard::webGet(const std::string& url) const {
  http::Limits limits{std::chrono::duration_cast<std::chrono::milliseconds>(kFaceitWebTimeout),
                      kFaceitWebMaxBody, false};
  auto r = d_.http.get(
      url,
      {{"User-Agent", kUserAgent}, {"Referer", kFaceitReferer}, {"Accept", "application/json"}},
      limits);
  if (!r) return r.error();
  if (r->status != 200) return errorf("HTTP {}", r->status);
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return Error("réponse illisible");
  return j;
}

EloHistory FaceitCard::recent(const std::string& nickname) const {
  auto user = webGet(webBase_ + "/users/v1/nicknames/" + pathEscape(nickname));
  if (!user || !user->is_object()) return {};
  auto payload = user->find("payload");
  if (payload == user->end() || !payload->is_object()) return {};
  auto id = payload->find("id");
  if (id == payload->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return {};
  auto matches = webGet(webBase_ + "/stats/v1/stats/time/users/" +
                        pathEscape(id->get<std::string>()) + "/games/cs2?size=6");
  if (!matches) return {};
  return eloHistoryFromMatches(*matches);
}

void FaceitCard::registerRoutes(web::Routes& routes) {
  routes.handle("/faceit", web::Methods::Any, [this](const web::Request&, web::Response& res) {
    servePage(res, d_.dataDir, "faceit.html");
  });
  routes.handle("/faceit/state", web::Methods::Any,
                [this](const web::Request&, web::Response& res) {
                  markSeen();
                  answerJson(res, state());
                });
  routes.handle("/faceit/config", web::Methods::GetPost,
                [this](const web::Request& req, web::Response& res) {
                  if (req.method != "POST") return answerJson(res, toJson(config()));
                  // Every field comes from the body: absent ones are zero.
                  FaceitConfig c{false, "", 0, false, false, false, false, 0};
                  if (!settings::decodeBody(req.body, c, faceitFields()))
                    return web::answerText(res, 400, "JSON invalide");
                  if (auto st = setConfig(c); !st)
                    return web::answerText(res, 500, st.error().message());
                  res.status = 204;
                });
  routes.handle("/faceit/refresh", web::Methods::Post,
                [this](const web::Request&, web::Response& res) {
                  sync(true);
                  res.status = 204;
                });
}

}  // namespace brivo::rank
