#include "bot/subgoal.h"

#include <utility>

#include "common/assets.h"
#include "common/files.h"
#include "common/version.h"

namespace brivo::bot {
using nlohmann::json;

namespace {

// 0 stays 0 (automatic); below `lo` becomes `lo`, above `hi` becomes `hi`.
settings::Fix<int> zeroOrWithin(int lo, int hi) {
  return [=](int& v, const int&) {
    if (v < 0) v = 0;
    if (v > 0 && v < lo) v = lo;
    if (v > hi) v = hi;
  };
}

}  // namespace

const settings::Fields<SubgoalConfig>& subgoalFields() {
  using settings::fix::emptyToDefault;
  using Text = std::string;
  static const auto fields =
      settings::Fields<SubgoalConfig>()
          .add("enabled", &SubgoalConfig::enabled)
          .add("goal", &SubgoalConfig::goal,
               [](int& goal, const int&) {
                 if (goal <= 0) goal = 1;
               })
          .add("label", &SubgoalConfig::label)
          .add("color", &SubgoalConfig::color, emptyToDefault<Text>())
          .add("textColor", &SubgoalConfig::textColor, emptyToDefault<Text>())
          .add("font", &SubgoalConfig::font)
          .add("style", &SubgoalConfig::style,
               [](Text& style, const Text&) {
                 if (style != "text") style = "bar";
               })
          .add("sizePct", &SubgoalConfig::sizePct, settings::fix::outside(50, 150, 100))
          .add("frame", &SubgoalConfig::frame)
          .add("widthPx", &SubgoalConfig::widthPx, zeroOrWithin(80, 4000))
          .add("heightPx", &SubgoalConfig::heightPx, zeroOrWithin(12, 600));
  return fields;
}

nlohmann::ordered_json toJson(const SubgoalConfig& c) { return subgoalFields().toJson(c); }

SubgoalConfig correctSubgoalConfig(SubgoalConfig c) {
  subgoalFields().correct(c);
  return c;
}

SubGoal::SubGoal(SubGoalDeps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = makeNullLogger();
}

void SubGoal::load() {
  SubgoalConfig c;
  (void)settings::loadFile(d_.dataDir / kSubgoalFile, c, subgoalFields());
  std::lock_guard lk(mu_);
  cfg_ = std::move(c);
}

SubgoalConfig SubGoal::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool SubGoal::enabled() const {
  std::lock_guard lk(mu_);
  return cfg_.enabled;
}

Status SubGoal::setConfig(SubgoalConfig c) {
  c = correctSubgoalConfig(std::move(c));
  bool switchedOn = false;
  {
    std::lock_guard lk(mu_);
    if (auto st = settings::saveFile(d_.dataDir / kSubgoalFile, c, subgoalFields()); !st) return st;
    switchedOn = c.enabled && !cfg_.enabled;
    cfg_ = std::move(c);
  }
  if (d_.ensureChat) d_.ensureChat();
  if (switchedOn) {
    if (d_.runAsync)
      d_.runAsync([this] { sync(); });
    else
      sync();
  }
  return okStatus();
}

json SubGoal::state() const {
  std::lock_guard lk(mu_);
  json j = json(toJson(cfg_));
  j["count"] = count_;
  j["synced"] = synced_;
  j["authErr"] = authErr_;
  j["ver"] = kVersion;
  return j;
}

void SubGoal::onEvent(const twitch::ChatEvent& e) {
  std::lock_guard lk(mu_);
  if (!cfg_.enabled || !synced_) return;
  if (e.kind == "sub")
    count_ += 1;
  else if (e.kind == "subgift" && e.count > 0)
    count_ += e.count;
}

bool SubGoal::newestLocked(std::uint64_t reading) {
  if (reading < readingStored_) return false;
  readingStored_ = reading;
  return true;
}

void SubGoal::sync() {
  std::uint64_t reading = 0;
  {
    std::lock_guard lk(mu_);
    if (!cfg_.enabled) return;
    reading = ++readingsStarted_;
  }
  if (!d_.hasAccount || !d_.hasAccount() || !d_.accessToken || !d_.fetchTotal) return;

  auto noteError = [&](const std::string& text, bool auth, const char* line) {
    std::lock_guard lk(mu_);
    if (!newestLocked(reading)) return;
    authErr_ = auth;
    if (text != lastErr_) {
      lastErr_ = text;
      d_.log->warn(fmt::runtime(line), text);
    }
  };
  if (auto token = d_.accessToken(); !token) {
    const std::string text = token.error().message();
    return noteError(text, text.find("HTTP 4") != std::string::npos,
                     "Sub goal : jeton Twitch indisponible : {}");
  }
  auto total = d_.fetchTotal();
  if (!total) {
    const std::string text = total.error().message();
    return noteError(text,
                     text.find("401") != std::string::npos || text.find("403") != std::string::npos,
                     "Sub goal : relevé Twitch impossible : {}");
  }
  std::lock_guard lk(mu_);
  if (!newestLocked(reading)) return;
  lastErr_.clear();
  authErr_ = false;
  count_ = *total > 0 ? *total - 1 : *total;
  synced_ = true;
}

namespace {

void answerJson(web::Response& res, const json& obj) {
  res.status = 200;
  res.setHeader("Cache-Control", "no-store");
  res.setContent(obj.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

void registerSubgoalRoutes(web::Routes& routes, SubGoal& goal, std::filesystem::path dataDir) {
  routes.handle("/subgoal", web::Methods::Any, [dataDir](const web::Request&, web::Response& res) {
    // A subgoal.html in the data folder replaces the built-in page.
    std::string page;
    if (auto f = readFile(dataDir / "subgoal.html"); f)
      page = std::move(*f);
    else if (auto a = asset("subgoal.html"); a)
      page = std::string(*a);
    res.status = 200;
    res.setHeader("Cache-Control", "no-store");
    res.setContent(page, "text/html; charset=utf-8");
  });
  routes.handle(
      "/subgoal/state", web::Methods::Any,
      [&goal](const web::Request&, web::Response& res) { answerJson(res, goal.state()); });
  routes.handle("/subgoal/config", web::Methods::GetPost,
                [&goal](const web::Request& req, web::Response& res) {
                  if (req.method != "POST") return answerJson(res, json(toJson(goal.config())));
                  // Members missing from the body are zero values before the
                  // corrections, except the two switches, which keep their
                  // current values (an older panel does not turn them off).
                  const SubgoalConfig current = goal.config();
                  SubgoalConfig next{};
                  next.enabled = current.enabled;
                  next.frame = current.frame;
                  next.goal = 0;
                  next.label = next.color = next.textColor = next.style = "";
                  next.sizePct = 0;
                  if (!settings::decodeBody(req.body, next, subgoalFields()))
                    return web::answerText(res, 400, "JSON invalide");
                  if (auto st = goal.setConfig(next); !st)
                    return web::answerText(res, 500,
                                           "écriture de subgoal.json : " + st.error().message());
                  res.status = 204;
                });
}

}  // namespace brivo::bot
