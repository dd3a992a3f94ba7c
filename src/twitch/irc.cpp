/*
 * Turns one raw IRC line into a ChatMsg or a ChatEvent, or into nothing when the line is of
 * another kind. Both parsers split off the tag text, decode it into a map and then read fields
 * from that map and from the rest of the line. Missing tags read as empty text and bad numbers as
 * 0, so an incomplete line yields default fields rather than an error. No state is kept between
 * lines.
 */
#include "twitch/irc.h"

#include <charconv>

namespace brivo::twitch {

namespace {

// Splits "@tags rest" at the first space. False when the line is untagged
// or has nothing after the tags.
bool splitTagged(std::string_view line, std::string_view& tags, std::string_view& rest) {
  if (line.empty() || line.front() != '@') return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  tags = line.substr(1, sp - 1);
  // The rest is empty when the line ends with that first space, so callers must not assume it has
  // a first character.
  rest = line.substr(sp + 1);
  return true;
}

std::string tag(const std::map<std::string, std::string>& tags, const std::string& key) {
  auto it = tags.find(key);
  return it == tags.end() ? std::string() : it->second;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

// from_chars takes a minus sign but no plus, so one plus is stripped first. "+12" gives 12, while
// "+-5", "12a" and "99999999999" give 0.
int ircInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// "mod=1;flags=;id=a=b" gives mod "1", flags "" and id "a=b", since only the first equals sign
// splits. A piece without one is dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseTags(std::string_view text) {
  std::map<std::string, std::string> out;
  while (true) {
    auto semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos)
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return out;
}

std::optional<ChatMsg> parsePrivmsg(std::string_view line) {
  std::string_view tagText, rest;
  if (!splitTagged(line, tagText, rest)) return std::nullopt;
  if (!contains(rest, "PRIVMSG")) return std::nullopt;

  ChatMsg m;
  if (!rest.empty() && rest.front() == ':') {
    auto bang = rest.find('!');
    // With ":bob!b@host", bang is 4 and the login is the 3 characters after the colon. A bang at 1
    // means an empty name, so the login stays empty.
    if (bang != std::string_view::npos && bang >= 2)
      m.login = std::string(rest.substr(1, bang - 1));
  }
  // The prefix's own colon opens the line with no space before it, so it cannot match. Only the
  // first match counts: "#c :a :b" gives the text "a :b".
  auto colon = rest.find(" :");
  if (colon != std::string_view::npos) m.text = std::string(rest.substr(colon + 2));
  if (m.text.empty()) return std::nullopt;

  auto tags = parseTags(tagText);
  m.id = tag(tags, "id");
  m.userID = tag(tags, "user-id");
  m.display = tag(tags, "display-name");
  if (m.display.empty()) m.display = m.login;
  m.mod = tag(tags, "mod") == "1";
  m.sub = tag(tags, "subscriber") == "1";
  // Badges only ever add flags.
  const std::string badges = tag(tags, "badges");
  // The slash closes the badge name, so a longer name that merely begins the same way does not
  // match.
  if (contains(badges, "broadcaster/")) m.broadcaster = true;
  if (contains(badges, "vip/")) m.vip = true;
  if (contains(badges, "moderator/")) m.mod = true;
  if (contains(badges, "subscriber/")) m.sub = true;
  const std::string info = tag(tags, "badge-info");
  if (contains(info, "subscriber/")) {
    std::string_view rem = info;
    constexpr std::string_view prefix = "subscriber/";
    while (true) {
      auto comma = rem.find(',');
      std::string_view piece = rem.substr(0, comma);
      // Pieces are comma separated and must start with the prefix: "x/1,subscriber/14" gives 14
      // months.
      if (piece.substr(0, prefix.size()) == prefix)
        m.subMonths = ircInt(piece.substr(prefix.size()));
      if (comma == std::string_view::npos) break;
      rem.remove_prefix(comma + 1);
    }
  }
  m.bits = ircInt(tag(tags, "bits"));
  return m;
}

std::optional<ChatEvent> parseUsernotice(std::string_view line) {
  if (!contains(line, " USERNOTICE ")) return std::nullopt;
  std::string_view tagText, rest;
  if (!splitTagged(line, tagText, rest)) return std::nullopt;
  auto tags = parseTags(tagText);

  ChatEvent e;
  e.display = tag(tags, "display-name");
  if (e.display.empty()) e.display = tag(tags, "login");
  const std::string id = tag(tags, "msg-id");
  if (id == "sub") {
    e.kind = "sub";
  } else if (id == "resub") {
    e.kind = "resub";
    e.months = ircInt(tag(tags, "msg-param-cumulative-months"));
  } else if (id == "subgift" || id == "anonsubgift") {
    // Part of a mass gift: the mass gift notice already counted it.
    if (!tag(tags, "msg-param-community-gift-id").empty()) return std::nullopt;
    // A mass gift of 5 therefore yields one event with count 5, and its five single notices yield
    // nothing, which keeps the sum at 5 instead of 10.
    e.kind = "subgift";
    e.count = 1;
  } else if (id == "submysterygift" || id == "anonsubmysterygift") {
    e.kind = "subgift";
    e.count = ircInt(tag(tags, "msg-param-mass-gift-count"));
    // A missing or malformed count reads as 0; the notice still stands for at least one gift.
    if (e.count <= 0) e.count = 1;
  } else if (id == "raid") {
    e.kind = "raid";
    e.viewers = ircInt(tag(tags, "msg-param-viewerCount"));
    const std::string raider = tag(tags, "msg-param-displayName");
    if (!raider.empty()) e.display = raider;
  } else {
    return std::nullopt;
  }
  if (e.kind != "raid") e.plan = tag(tags, "msg-param-sub-plan");
  if (e.kind == "resub") {
    // The viewer's own words, after the channel parameter.
    auto colon = rest.find(" :");
    // A resub sent without a message has no such marker, and its text stays empty.
    if (colon != std::string_view::npos) e.text = std::string(rest.substr(colon + 2));
  }
  // Runs after the kind is settled and clears the name filled in at the top. rfind with position 0
  // tests only the start of the id.
  if (e.kind == "subgift" &&
      (id.rfind("anon", 0) == 0 || tag(tags, "login") == kAnonymousGifterLogin)) {
    e.anonymous = true;
    e.display.clear();
  }
  return e;
}

}  // namespace brivo::twitch
