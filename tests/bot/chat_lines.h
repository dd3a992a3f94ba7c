#pragma once
// Chat lines as Twitch sends them (tags as in Twitch's own PRIVMSG samples),
// parsed by the real parser, for the poll and giveaway tests.
#include <string>

#include "twitch/irc.h"

namespace brivo::bot::testing {

struct Viewer {
  std::string id;
  std::string login;
  std::string display;
  std::string badges;  // e.g. "subscriber/12", "moderator/1", "vip/1"
};

inline std::string privmsgLine(const Viewer& v, const std::string& text) {
  const bool sub = v.badges.find("subscriber/") != std::string::npos;
  const bool mod = v.badges.find("moderator/") != std::string::npos;
  const bool vip = v.badges.find("vip/") != std::string::npos;
  std::string tags = "@badge-info=" + std::string(sub ? "subscriber/12" : "") +
                     ";badges=" + v.badges + ";color=#0000FF;display-name=" + v.display +
                     ";emotes=;first-msg=0;flags=;id=eb24e920-8065-492a-8aea-" + v.id +
                     ";mod=" + (mod ? "1" : "0") +
                     ";room-id=713936733;subscriber=" + (sub ? "1" : "0") +
                     ";tmi-sent-ts=1642786203573;turbo=0;user-id=" + v.id +
                     ";user-type=" + (mod ? "mod" : "") + (vip ? ";vip=1" : "");
  return tags + " :" + v.login + "!" + v.login + "@" + v.login +
         ".tmi.twitch.tv PRIVMSG #xyz :" + text;
}

inline twitch::ChatMsg chatMsg(const Viewer& v, const std::string& text) {
  auto m = twitch::parsePrivmsg(privmsgLine(v, text));
  return m ? *m : twitch::ChatMsg{};
}

}  // namespace brivo::bot::testing
