#pragma once
// Giveaways: viewers enter by typing a keyword in chat, the streamer closes
// the entries and draws winners (subscribers may hold more tickets), and the
// chat lines of the last winner drawn are collected for the control panel.
// BrivoBot announces the opening, the closing and the winners.
//
// Threads: onMessage runs on the chat read task, the rest on control-server
// request tasks. `mu_` guards every field and is never held while chat is
// dialled or BrivoBot speaks.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/settings.h"
#include "twitch/irc.h"
#include "web/routes.h"

namespace brivo::bot {

// Bounds that keep the draw weights and the announcements reasonable.
inline constexpr int kMaxSubTickets = 100;
inline constexpr int kMaxWinners = 100;
inline constexpr size_t kMaxWinnerMsgs = 50;

struct GiveawayConfig {
  std::string keyword;  // empty: "!giveaway"
  bool subOnly = false;
  bool allowMods = false;
  bool allowVips = false;
  bool announce = false;
  bool announceClose = false;
  int winners = 0;     // at least 1
  int subTickets = 0;  // at least 1
};

// The start body's fields (common/settings.h): absent members are zero
// values, a wrongly typed one refuses the body.
const settings::Fields<GiveawayConfig>& giveawayFields();

struct Entrant {
  std::string userID;
  std::string login;    // chat login: the winners are mentioned with it
  std::string display;  // display name at entry time, shown in the panel
  bool sub = false;
  bool mod = false;
  bool vip = false;
  int tickets = 1;  // set when a pool is built
};

struct GiveawayDeps {
  std::function<Status()> startChat;
  std::function<Status(const std::string&)> say;        // BrivoBot in chat
  std::function<void(std::function<void()>)> runAsync;  // empty: at once
  LoggerPtr log;
  std::uint64_t seed = std::random_device{}();
};

// Index of the member of `pool` a number r in [0, total tickets) selects:
// each member covers as many numbers as it holds tickets.
size_t pickIndex(const std::vector<Entrant>& pool, std::uint64_t r);

class Giveaway {
 public:
  explicit Giveaway(GiveawayDeps deps);

  // Checks that chat runs, then resets entries and winners and opens.
  Status start(GiveawayConfig cfg);
  Status closeEntries();
  Result<std::vector<Entrant>> draw();
  // Replaces the last winner by someone eligible who is not a winner.
  Result<Entrant> reroll();
  void stop();
  nlohmann::json status() const;
  void onMessage(const twitch::ChatMsg& m);

 private:
  bool eligibleLocked(const Entrant& e) const;
  std::vector<Entrant> poolLocked(const std::vector<std::string>& exclude) const;
  Entrant pickLocked(const std::vector<Entrant>& pool);
  void say(std::vector<std::string> texts);

  GiveawayDeps d_;
  mutable std::mutex mu_;  // guards the fields below
  std::string state_ = "idle";
  GiveawayConfig cfg_;
  std::string keywordFolded_;               // cfg_.keyword as entries are compared
  std::map<std::string, Entrant> entries_;  // by user id
  std::vector<Entrant> winners_;
  std::string winnerID_;
  std::deque<std::string> winnerMsgs_;
  std::mt19937_64 rng_;
};

// GET /giveaway/status; POST /giveaway/start, close, draw, reroll, stop.
void registerGiveawayRoutes(web::Routes& routes, Giveaway& gw);

}  // namespace brivo::bot
