#pragma once
// Twitch IRC line parsers: chat lines (PRIVMSG) and channel events
// (USERNOTICE). Pure functions over one line, CR LF already removed.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brivo::twitch {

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

// Tag text (without the leading "@") into key/value pairs. Values stay as
// sent: IRC tag escapes such as "\s" are not decoded.
std::map<std::string, std::string> parseTags(std::string_view text);

// A tagged PRIVMSG with a non-empty text, or nothing.
std::optional<ChatMsg> parsePrivmsg(std::string_view line);

// A tagged USERNOTICE for a sub, resub, gift or raid, or nothing. The single
// gifts that make up a mass gift give nothing: the mass gift notice carries
// the count. An anonymous gift (anonsubgift, anonsubmysterygift, or a gift
// sent under Twitch's stand-in account) has no display name: the name its
// tags carry is the channel's or the stand-in's, never the giver's.
std::optional<ChatEvent> parseUsernotice(std::string_view line);

// Decimal integer as a whole; 0 when empty, malformed or out of range.
int ircInt(std::string_view s);

// Login of the account Twitch sends anonymous gifts under.
inline constexpr const char* kAnonymousGifterLogin = "ananonymousgifter";

}  // namespace brivo::twitch
