#include "bot/giveaway.h"

#include <algorithm>

#include "bot/engine.h"
#include "common/settings.h"
#include "common/strings.h"
#include "platform/text_fold.h"

namespace brivo::bot {
using nlohmann::json;

namespace {

// Texts joined by ", " after `head` and before `tail`, cut into chat messages
// that each fit the chat's limit.
std::vector<std::string> chatChunks(const std::string& head, const std::vector<std::string>& items,
                                    const std::string& tail) {
  std::vector<std::string> out;
  std::string cur = head;
  bool first = true;
  for (const auto& it : items) {
    std::string piece = (first ? "" : ", ") + it;
    if (!first && charCount(cur) + charCount(piece) + charCount(tail) > kChatMessageMax) {
      out.push_back(cur);
      cur = head + it;
    } else {
      cur += piece;
    }
    first = false;
  }
  out.push_back(cur + tail);
  return out;
}

}  // namespace

const settings::Fields<GiveawayConfig>& giveawayFields() {
  using G = GiveawayConfig;
  static const auto fields = settings::Fields<G>()
                                 .add("keyword", &G::keyword)
                                 .add("subOnly", &G::subOnly)
                                 .add("allowMods", &G::allowMods)
                                 .add("allowVips", &G::allowVips)
                                 .add("announce", &G::announce)
                                 .add("announceClose", &G::announceClose)
                                 .add("winners", &G::winners)
                                 .add("subTickets", &G::subTickets);
  return fields;
}

size_t pickIndex(const std::vector<Entrant>& pool, std::uint64_t r) {
  for (size_t i = 0; i < pool.size(); ++i) {
    const auto t = static_cast<std::uint64_t>(std::max(pool[i].tickets, 0));
    if (r < t) return i;
    r -= t;
  }
  return pool.empty() ? 0 : pool.size() - 1;
}

Giveaway::Giveaway(GiveawayDeps deps) : d_(std::move(deps)), rng_(d_.seed) {
  if (!d_.log) d_.log = makeNullLogger();
}

void Giveaway::say(std::vector<std::string> texts) {
  if (!d_.say) return;
  auto run = [say = d_.say, texts = std::move(texts)] {
    for (const auto& t : texts) (void)say(t);  // failures are logged by the sender
  };
  if (d_.runAsync)
    d_.runAsync(std::move(run));
  else
    run();
}

Status Giveaway::start(GiveawayConfig cfg) {
  if (cfg.keyword.empty()) cfg.keyword = "!giveaway";
  cfg.winners = std::clamp(cfg.winners, 1, kMaxWinners);
  cfg.subTickets = std::clamp(cfg.subTickets, 1, kMaxSubTickets);
  // Chat first, without the lock: a giveaway that cannot take entries
  // leaves the previous one (and its winners) as it was.
  if (!d_.startChat) return Error("chat : indisponible");
  if (auto st = d_.startChat(); !st) return Error("chat : " + st.error().message());
  // Entries match the keyword whatever their case, in any script.
  std::string folded = platform::foldText(cfg.keyword);
  {
    std::lock_guard lk(mu_);
    cfg_ = cfg;
    keywordFolded_ = std::move(folded);
    entries_.clear();
    winners_.clear();
    winnerID_.clear();
    winnerMsgs_.clear();
    state_ = "open";
  }
  d_.log->info("Giveaway ouvert (mot-clé \"{}\", {} gagnant(s)).", cfg.keyword, cfg.winners);
  if (cfg.announce)
    say({"🎁 Giveaway ouvert ! Tape " + cfg.keyword + " dans le chat pour participer." +
         (cfg.subOnly ? " (réservé aux subs)" : "")});
  return okStatus();
}

Status Giveaway::closeEntries() {
  bool announce = false;
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    if (state_ != "open") return Error("aucune inscription en cours");
    state_ = "closed";
    announce = cfg_.announceClose;
    n = entries_.size();
  }
  d_.log->info("Giveaway : inscriptions clôturées ({} inscrit(s)).", n);
  if (announce) say({"🔒 Les inscriptions au giveaway sont clôturées ! Tirage imminent…"});
  return okStatus();
}

void Giveaway::onMessage(const twitch::ChatMsg& m) {
  std::lock_guard lk(mu_);
  if (!winnerID_.empty() && winnerID_ == m.userID) {
    winnerMsgs_.push_back(m.display + " : " + m.text);
    while (winnerMsgs_.size() > kMaxWinnerMsgs) winnerMsgs_.pop_front();
  }
  if (state_ != "open" || m.userID.empty()) return;
  if (platform::foldText(trimSpace(m.text)) != keywordFolded_) return;
  if (entries_.count(m.userID)) return;  // the first entry stands
  entries_[m.userID] = Entrant{m.userID, m.login, m.display, m.sub, m.mod, m.vip, 1};
}

bool Giveaway::eligibleLocked(const Entrant& e) const {
  return !((cfg_.subOnly && !e.sub) || (e.mod && !cfg_.allowMods) || (e.vip && !cfg_.allowVips));
}

std::vector<Entrant> Giveaway::poolLocked(const std::vector<std::string>& exclude) const {
  std::vector<Entrant> pool;
  for (const auto& [id, e] : entries_) {
    if (!eligibleLocked(e)) continue;
    if (std::find(exclude.begin(), exclude.end(), id) != exclude.end()) continue;
    Entrant p = e;
    p.tickets = e.sub ? cfg_.subTickets : 1;
    pool.push_back(std::move(p));
  }
  return pool;
}

Entrant Giveaway::pickLocked(const std::vector<Entrant>& pool) {
  std::uint64_t total = 0;
  for (const auto& e : pool) total += static_cast<std::uint64_t>(std::max(e.tickets, 0));
  if (total == 0) return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng_)];
  return pool[pickIndex(pool, std::uniform_int_distribution<std::uint64_t>(0, total - 1)(rng_))];
}

Result<std::vector<Entrant>> Giveaway::draw() {
  std::vector<Entrant> won;
  {
    std::lock_guard lk(mu_);
    if (state_ != "closed" && state_ != "drawn") return Error("clôture d'abord les inscriptions");
    auto pool = poolLocked({});
    if (pool.empty()) return Error("aucun participant éligible");
    winners_.clear();
    for (int i = 0; i < cfg_.winners && !pool.empty(); ++i) {
      Entrant w = pickLocked(pool);
      winners_.push_back(w);
      std::erase_if(pool, [&](const Entrant& e) { return e.userID == w.userID; });
    }
    state_ = "drawn";
    winnerID_ = winners_.back().userID;
    winnerMsgs_.clear();
    won = winners_;
  }
  std::vector<std::string> names;
  for (const auto& w : won) names.push_back("@" + w.login);
  say(chatChunks("🎉 Gagnant(s) du giveaway : ", names, " ! Réponds dans le chat pour réclamer."));
  return won;
}

Result<Entrant> Giveaway::reroll() {
  Entrant w;
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> current;
    for (const auto& e : winners_) current.push_back(e.userID);
    auto pool = poolLocked(current);
    if (pool.empty()) return Error("plus aucun participant disponible");
    w = pickLocked(pool);
    if (winners_.empty())
      winners_.push_back(w);
    else
      winners_.back() = w;
    winnerID_ = w.userID;
    winnerMsgs_.clear();
  }
  say({"🎉 Nouveau tirage : @" + w.login + " a gagné ! Réponds pour réclamer."});
  return w;
}

void Giveaway::stop() {
  std::lock_guard lk(mu_);
  state_ = "idle";
}

json Giveaway::status() const {
  std::lock_guard lk(mu_);
  const bool idle = state_ == "idle";
  int eligible = 0;
  json participants = json::array();
  if (!idle) {
    std::vector<const Entrant*> list;
    for (const auto& [id, e] : entries_) {
      list.push_back(&e);
      if (eligibleLocked(e)) ++eligible;
    }
    std::stable_sort(list.begin(), list.end(), [](const Entrant* a, const Entrant* b) {
      return toLower(a->display) < toLower(b->display);
    });
    for (const Entrant* e : list)
      participants.push_back({{"login", e->display},
                              {"sub", e->sub},
                              {"mod", e->mod},
                              {"vip", e->vip},
                              {"eligible", eligibleLocked(*e)}});
  }
  json winners = json::array();
  for (const auto& w : winners_) winners.push_back({{"login", w.display}, {"sub", w.sub}});
  json msgs = nullptr;
  for (const auto& m : winnerMsgs_) msgs.push_back(m);
  return {{"state", state_},
          {"keyword", cfg_.keyword},
          {"entries", entries_.size()},
          {"eligible", eligible},
          {"winners", winners},
          {"winnerMsgs", msgs},
          {"participants", participants}};
}

void registerGiveawayRoutes(web::Routes& routes, Giveaway& gw) {
  auto answer = [](web::Response& res, const Status& st) {
    if (!st) return web::answerText(res, 400, st.error().message());
    res.status = 204;
  };
  routes.handle("/giveaway/status", web::Methods::Any,
                [&gw](const web::Request&, web::Response& res) {
                  res.status = 200;
                  res.setHeader("Cache-Control", "no-store");
                  res.setContent(gw.status().dump(-1, ' ', false, json::error_handler_t::replace),
                                 "application/json");
                });
  routes.handle("/giveaway/start", web::Methods::Post,
                [&gw, answer](const web::Request& req, web::Response& res) {
                  GiveawayConfig cfg;  // absent members are zero values
                  if (!settings::decodeBody(req.body, cfg, giveawayFields()))
                    return web::answerText(res, 400, "JSON invalide");
                  answer(res, gw.start(std::move(cfg)));
                });
  routes.handle(
      "/giveaway/close", web::Methods::Post,
      [&gw, answer](const web::Request&, web::Response& res) { answer(res, gw.closeEntries()); });
  routes.handle("/giveaway/draw", web::Methods::Post,
                [&gw, answer](const web::Request&, web::Response& res) {
                  auto r = gw.draw();
                  answer(res, r ? okStatus() : Status(r.error()));
                });
  routes.handle("/giveaway/reroll", web::Methods::Post,
                [&gw, answer](const web::Request&, web::Response& res) {
                  auto r = gw.reroll();
                  answer(res, r ? okStatus() : Status(r.error()));
                });
  routes.handle("/giveaway/stop", web::Methods::Post,
                [&gw](const web::Request&, web::Response& res) {
                  gw.stop();
                  res.status = 204;
                });
}

}  // namespace brivo::bot
