#pragma once
// The bot as a feature: bot.json and subgoal.json loaded, the chat handlers
// subscribed, the control routes registered, the follow poller, the
// subscriber-goal readings and the chat watcher started.
#include <chrono>
#include <memory>

#include "bot/engine.h"
#include "bot/giveaway.h"
#include "bot/subgoal.h"
#include "companion/botremote.h"
#include "feature/feature.h"

namespace brivo::bot {

inline constexpr std::chrono::seconds kFollowPollEvery{60};
// How often the chat need is checked again (a sign-in starts chat for the
// alerts within this time).
inline constexpr std::chrono::seconds kChatWatchEvery{5};
// Settings saved while the companion service was down are sent again this
// often until it takes them.
inline constexpr std::chrono::seconds kBotPushRetryEvery{30};
// How often the subscriber goal reads the true count from Helix.
inline constexpr std::chrono::seconds kSubgoalReadEvery{60};

// BrivoBot says `text` in the channel through the companion service; an
// error when the service cannot be reached or refuses it.
Status sayInChat(const CompanionService& remote, const std::string& text);

class BotFeature : public Feature {
 public:
  std::string name() const override { return "Bot"; }
  Status start(FeatureContext& ctx) override;
  BotEngine* engine() { return engine_.get(); }
  SubGoal* subgoal() { return subgoal_.get(); }

 private:
  std::shared_ptr<BotEngine> engine_;
  std::shared_ptr<Giveaway> giveaway_;
  std::shared_ptr<SubGoal> subgoal_;
};

}  // namespace brivo::bot
