#include "bot/feature.h"

#include "bot/routes.h"

namespace brivo::bot {

Status sayInChat(const CompanionService& remote, const std::string& text) {
  auto r = remote.remotePost("/api/say", {{"message", text}});
  if (!r) return Error("serveur injoignable : " + r.error().message());
  if (r->status >= 300)
    return Error("message refusé (HTTP " + std::to_string(r->status) + " : " + r->body + ")");
  return okStatus();
}

Status BotFeature::start(FeatureContext& ctx) {
  ChatFeed& chat = ctx.chat;
  TwitchAccount& account = ctx.twitch;
  BotDeps deps;
  deps.dataDir = ctx.dataDir;
  deps.log = ctx.log;
  deps.startChat = [&chat] { return chat.start(); };
  deps.chatConnected = [&chat] { return chat.connected(); };
  deps.hasAccount = [&account] { return account.connected(); };
  CompanionService& remote = ctx.companion;
  deps.say = [&remote](const std::string& text) { return sayInChat(remote, text); };
  TaskGroup& tasks = ctx.tasks;
  deps.runAsync = [&tasks](std::function<void()> f) { tasks.spawn(std::move(f)); };
  deps.dump = [&status = ctx.status, log = ctx.log](std::optional<int> seconds) {
    (void)dumpAndLog(status, seconds, *log);
  };

  SubGoalDeps sd;
  sd.dataDir = ctx.dataDir;
  sd.log = ctx.log;
  ConfigStore& config = ctx.config;
  sd.hasAccount = [&account, &config] {
    return account.connected() && !config.get().twitchUserId.empty();
  };
  sd.accessToken = [&account] { return account.ensureAccessToken(); };
  sd.fetchTotal = [&account] { return account.fetchSubscriptionTotal(); };
  sd.ensureChat = [this] {
    if (engine_) engine_->ensureChatIfActive();
  };
  sd.runAsync = deps.runAsync;
  subgoal_ = std::make_shared<SubGoal>(std::move(sd));
  subgoal_->load();
  deps.subgoalEnabled = [sg = subgoal_.get()] { return sg->enabled(); };

  engine_ = std::make_shared<BotEngine>(std::move(deps));
  engine_->load();

  GiveawayDeps gd;
  gd.startChat = [&chat] { return chat.start(); };
  gd.runAsync = [&tasks](std::function<void()> f) { tasks.spawn(std::move(f)); };
  gd.log = ctx.log;
  gd.say = [&remote, log = ctx.log](const std::string& text) {
    auto st = sayInChat(remote, text);
    if (!st) log->warn("BrivoBot : annonce du giveaway non envoyée ({})", st.error().message());
    return st;
  };
  giveaway_ = std::make_shared<Giveaway>(std::move(gd));
  registerGiveawayRoutes(ctx.controlRoutes, *giveaway_);
  std::weak_ptr<Giveaway> weakGw = giveaway_;
  chat.subscribe(
      [weakGw](ChatMsg m) {
        if (auto g = weakGw.lock()) g->onMessage(m);
      },
      nullptr);

  std::weak_ptr<BotEngine> weak = engine_;
  chat.subscribe(
      [weak](ChatMsg m) {
        if (auto e = weak.lock()) e->onMessage(m);
      },
      [weak](ChatEvent ev) {
        if (auto e = weak.lock()) e->onEvent(ev);
      });
  registerBotRoutes(ctx.controlRoutes, {*engine_, ctx.companion, ctx.dataDir, ctx.log});

  std::weak_ptr<SubGoal> weakGoal = subgoal_;
  chat.subscribe(nullptr, [weakGoal](ChatEvent ev) {
    if (auto g = weakGoal.lock()) g->onEvent(ev);
  });
  registerSubgoalRoutes(ctx.controlRoutes, *subgoal_, ctx.dataDir);
  ctx.tasks.spawn([goal = subgoal_](std::stop_token stop) {
    do goal->sync();
    while (TaskGroup::sleepFor(stop, kSubgoalReadEvery));
  });

  ctx.tasks.spawn([engine = engine_, &account](std::stop_token stop) {
    while (TaskGroup::sleepFor(stop, kFollowPollEvery))
      engine->followRound([&account] { return account.fetchFollowers(); });
  });
  // Settings saved while the service was down reach it once it is back;
  // each distinct failure is logged once.
  ctx.tasks.every(kBotPushRetryEvery,
                  [engine = engine_, &remote, log = ctx.log, last = std::string()]() mutable {
                    if (!engine->pushPending()) return;
                    if (auto st = pushBotConfig(*engine, remote, *log); !st) {
                      if (st.error().message() != last) {
                        last = st.error().message();
                        log->warn("Bot : réglages toujours en attente du serveur ({})", last);
                      }
                    } else {
                      last.clear();
                    }
                  });
  // Chat for the alerts: now, and again once an account is signed in.
  ctx.tasks.every(kChatWatchEvery, [engine = engine_, &chat] {
    if (!engine->chatAsked()) engine->ensureChatIfActive();
  });
  return okStatus();
}

}  // namespace brivo::bot
