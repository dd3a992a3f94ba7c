#include "bot/subgoal.h"

#include <utility>

#include "common/assets.h"
#include "common/files.h"
#include "common/version.h"

namespace brivo::bot {
using nlohmann::json;

nlohmann::ordered_json toJson(const SubgoalConfig& c) {
  nlohmann::ordered_json j;
  j["enabled"] = c.enabled;
  j["goal"] = c.goal;
  j["label"] = c.label;
  j["color"] = c.color;
  j["textColor"] = c.textColor;
  j["font"] = c.font;
  j["style"] = c.style;
  j["sizePct"] = c.sizePct;
  j["frame"] = c.frame;
  j["widthPx"] = c.widthPx;
  j["heightPx"] = c.heightPx;
  return j;
}

void decodeSubgoalConfig(const json& j, SubgoalConfig& c) {
  jsonGet(j, "enabled", c.enabled);
  jsonGet(j, "goal", c.goal);
  jsonGet(j, "label", c.label);
  jsonGet(j, "color", c.color);
  jsonGet(j, "textColor", c.textColor);
  jsonGet(j, "font", c.font);
  jsonGet(j, "style", c.style);
  jsonGet(j, "sizePct", c.sizePct);
  jsonGet(j, "frame", c.frame);
  jsonGet(j, "widthPx", c.widthPx);
  jsonGet(j, "heightPx", c.heightPx);
}

SubgoalConfig correctSubgoalConfig(SubgoalConfig c) {
  if (c.goal <= 0) c.goal = 1;
  if (c.color.empty()) c.color = "#9146FF";
  if (c.textColor.empty()) c.textColor = "#FFFFFF";
  if (c.style != "text") c.style = "bar";
  if (c.sizePct < 50 || c.sizePct > 150) c.sizePct = 100;
  if (c.widthPx < 0) c.widthPx = 0;
  if (c.widthPx > 0 && c.widthPx < 80) c.widthPx = 80;
  if (c.widthPx > 4000) c.widthPx = 4000;
  if (c.heightPx < 0) c.heightPx = 0;
  if (c.heightPx > 0 && c.heightPx < 12) c.heightPx = 12;
  if (c.heightPx > 600) c.heightPx = 600;
  return c;
}

SubGoal::SubGoal(SubGoalDeps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = makeNullLogger();
}

void SubGoal::load() {
  SubgoalConfig c;
  if (auto j = readJsonFile(d_.dataDir / kSubgoalFile); j) decodeSubgoalConfig(*j, c);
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
    if (auto st = writeFileAtomic(d_.dataDir / kSubgoalFile, toJson(c).dump(2) + "\n"); !st)
      return st;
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

// A body member of the wrong type, as the settings form never sends one.
bool wellTyped(const json& body) {
  for (const char* k : {"enabled", "frame"})
    if (body.contains(k) && !body[k].is_null() && !body[k].is_boolean()) return false;
  for (const char* k : {"goal", "sizePct", "widthPx", "heightPx"})
    if (body.contains(k) && !body[k].is_null() && !body[k].is_number()) return false;
  for (const char* k : {"label", "color", "textColor", "font", "style"})
    if (body.contains(k) && !body[k].is_null() && !body[k].is_string()) return false;
  return true;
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
                  auto body = json::parse(req.body, nullptr, false);
                  if (body.is_discarded() || !body.is_object() || !wellTyped(body))
                    return web::answerText(res, 400, "JSON invalide");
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
                  decodeSubgoalConfig(body, next);
                  if (auto st = goal.setConfig(next); !st)
                    return web::answerText(res, 500,
                                           "écriture de subgoal.json : " + st.error().message());
                  res.status = 204;
                });
}

}  // namespace brivo::bot
