#pragma once
// The channel's chat as features see it: the lines and events it hands out
// and the hub that keeps the connection (the Twitch folder implements it).
#include <functional>
#include <string>

#include "common/result.h"

namespace brivo {

// One chat line, handed to message subscribers by value.
struct ChatMsg {
  std::string id;       // tag id
  std::string userID;   // tag user-id
  std::string login;    // nick of the prefix
  std::string display;  // tag display-name, or the login when empty
  bool mod = false;
  bool sub = false;
  bool vip = false;
  bool broadcaster = false;
  int subMonths = 0;  // from badge-info subscriber/N
  int bits = 0;       // tag bits
  std::string text;

  bool operator==(const ChatMsg&) const = default;
};

// One channel event, handed to event subscribers by value.
struct ChatEvent {
  std::string kind;        // "sub", "resub", "subgift" or "raid"
  std::string display;     // "" for an anonymous gift
  int months = 0;          // "resub"
  int viewers = 0;         // "raid"
  int count = 0;           // "subgift"
  std::string plan;        // "Prime", "1000", "2000", "3000" (subs and gifts); "" when not sent
  std::string text;        // the viewer's message shared with a resub; "" when none
  bool anonymous = false;  // a gift whose giver is hidden

  bool operator==(const ChatEvent&) const = default;
};

class ChatFeed {
 public:
  using MsgFn = std::function<void(ChatMsg)>;
  using EventFn = std::function<void(ChatEvent)>;
  virtual ~ChatFeed() = default;

  // Appends each non-empty function to its list; delivery follows the order
  // of subscription. Never removed.
  virtual void subscribe(MsgFn onMsg, EventFn onEvent) = 0;
  // Chat is wanted from now on: connects unless connected.
  virtual Status start() = 0;
  virtual bool connected() const = 0;
};

}  // namespace brivo
