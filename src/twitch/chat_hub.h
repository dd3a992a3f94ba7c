#pragma once
// The chat hub: owns the single read-only chat connection, keeps it alive and
// hands every chat line and channel event to the features that subscribed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "twitch/chat_client.h"
#include "twitch/irc.h"

namespace brivo::twitch {

inline constexpr const char* kNoTwitchLogin =
    "compte Twitch inconnu (connecte-toi dans Paramètres)";

struct ChatHubDeps {
  // The signed-in account's login (config's twitchLogin); empty when none.
  std::function<std::string()> twitchLogin;
  Clock& clock;  // guest nick
  Logger& log;
  ChatServer server = {};
  // Pause between two keep-alive checks (a lost connection is dialled again
  // at the next one; each distinct failure is logged once).
  std::chrono::milliseconds keepAliveEvery{15000};
};

class ChatHub : public ChatFeed {
 public:
  explicit ChatHub(ChatHubDeps deps);
  // Same as stop().
  ~ChatHub() override;
  ChatHub(const ChatHub&) = delete;
  ChatHub& operator=(const ChatHub&) = delete;

  // Appends each non-empty function to its list; delivery follows the order
  // of subscription. Never removed.
  void subscribe(MsgFn onMsg, EventFn onEvent) override;
  // Chat is wanted from now on: connects unless connected and starts the
  // keep-alive task on the first call (even when this connection fails).
  Status start() override;
  // Connects unless a connection is recorded. Attempts are serialised.
  Status connect();
  // After a sign-in: when chat is wanted, drops the current connection and
  // connects again, so the channel joined is the one of the account signed
  // in now. Nothing when chat was never started. Not from a subscriber.
  Status restart();
  // Calls every subscriber in order with the same value, outside the hub's
  // lock (subscribers may take their own feature locks or call the hub).
  void dispatchMsg(const ChatMsg& m);
  void dispatchEvent(const ChatEvent& e);
  // True while a connection is recorded.
  bool connected() const override;
  // Stops the keep-alive task, closes the connection and waits for both;
  // later start() calls fail. Idempotent; not from a subscriber.
  void stop();

 private:
  void keepAlive();
  void clientEnded(std::uint64_t gen);

  ChatHubDeps d_;
  std::mutex connectMu_;  // serialises connection attempts (held across the dial)

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<ChatClient> client_;
  std::uint64_t clientGen_ = 0;  // attempt number of `client_`
  std::uint64_t lastGen_ = 0;
  bool want_ = false;
  bool keeper_ = false;
  bool stopping_ = false;
  std::vector<MsgFn> msgSubs_;
  std::vector<EventFn> eventSubs_;
  // Ended connections whose read task may still be returning; released (and
  // waited for) by the next attempt or on destruction.
  std::vector<std::shared_ptr<ChatClient>> retired_;
  std::condition_variable stopCv_;
  std::thread keeperTask_;
};

}  // namespace brivo::twitch
