#pragma once
// Twitch IRC line parsers: chat lines (PRIVMSG) and channel events
// (USERNOTICE). Pure functions over one line, CR LF already removed.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "feature/chat.h"

namespace brivo::twitch {

using ::brivo::ChatEvent;
using ::brivo::ChatMsg;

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
