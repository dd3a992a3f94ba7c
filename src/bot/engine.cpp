#include "bot/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>

#include "common/files.h"
#include "common/strings.h"

namespace brivo::bot {
namespace chr = std::chrono;

namespace {

// Digits of s[pos, pos+n) as a number; -1 when one is not a digit.
int digitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

int pollChoice(std::string_view text, size_t options) {
  text = trimSpace(text);
  if (text.empty()) return 0;
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + size_t(c - '0');
    if (n > options) return 0;  // also keeps n from growing
  }
  return n >= 1 ? int(n) : 0;
}

std::optional<chr::system_clock::time_point> parseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  int h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 60)
    return std::nullopt;
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                          chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  chr::nanoseconds frac{0};
  if (s[pos] == '.') {
    ++pos;
    long long ns = 0;
    int n = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (n < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) ns *= 10;
    frac = chr::nanoseconds(ns);
  }
  chr::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = digitsAt(s, pos + 1, 2), om = digitsAt(s, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = chr::minutes(oh * 60 + om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(se) - offset;
  return chr::time_point_cast<chr::system_clock::duration>(t + frac);
}

std::optional<std::optional<int>> parseDumpCommand(std::string_view text) {
  text = trimSpace(text);
  if (text.size() < 5 || toLower(text.substr(0, 5)) != "!dump") return std::nullopt;
  std::string_view rest = text.substr(5);
  if (rest.empty()) return std::optional<int>();
  if (trimSpace(rest).size() == rest.size()) return std::nullopt;  // "!dumpster"
  rest = trimSpace(rest);
  int n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size() || n < 1) return std::nullopt;
  return std::optional<int>(n);
}

static std::string newRunId() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

BotEngine::BotEngine(BotDeps deps)
    : d_(std::move(deps)), file_(d_.dataDir / kBotFileName), runId_(d_.runId) {
  if (!d_.log) d_.log = makeNullLogger();
  if (runId_.empty()) runId_ = newRunId();
}

void BotEngine::load() {
  BotConfig c = loadBotConfig(file_);
  pushPending_.store(!d_.dataDir.empty() && fileExists(d_.dataDir / kBotUnsentFileName));
  std::lock_guard lk(mu_);
  cfg_ = std::move(c);
}

void BotEngine::setPushPending(bool v) {
  if (pushPending_.exchange(v) == v) return;
  syncUnsentMarker();
}

bool BotEngine::clearPushPendingIf(std::uint64_t generation) {
  {
    // Under mu_ so that no setConfig slips between the check and the clear.
    std::lock_guard lk(mu_);
    if (generation_ != generation) return false;
    if (!pushPending_.exchange(false)) return true;
  }
  syncUnsentMarker();
  return true;
}

// Makes bot.unsent match pushPending_, outside mu_. Each change of the flag
// is followed by a call; a call that sees the flag change under it redoes
// the file, so the last one leaves the file right.
void BotEngine::syncUnsentMarker() {
  if (d_.dataDir.empty()) return;
  const auto marker = d_.dataDir / kBotUnsentFileName;
  for (;;) {
    const bool want = pushPending_.load();
    if (want) {
      if (auto st = writeFileAtomic(marker, ""); !st)
        d_.log->warn("Bot : {} : {}", kBotUnsentFileName, st.error().message());
    } else {
      std::error_code ec;
      std::filesystem::remove(marker, ec);
    }
    if (pushPending_.load() == want) return;
  }
}

BotConfig BotEngine::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

BotEngine::Versioned BotEngine::versionedConfig() const {
  std::lock_guard lk(mu_);
  return {cfg_, generation_};
}

Result<BotConfig> BotEngine::setConfig(BotConfig c) {
  normalizeVolumes(c);
  {
    std::lock_guard lk(mu_);
    if (auto st = saveBotConfig(file_, c); !st) return st.error();
    cfg_ = c;
    ++generation_;
  }
  ensureChatIfActive();
  return c;
}

bool BotEngine::activeLocked() const {
  return cfg_.soundsEnabled || cfg_.visualsEnabled || cfg_.dumpCommand ||
         (d_.subgoalEnabled && d_.subgoalEnabled());
}

bool BotEngine::active() const {
  std::lock_guard lk(mu_);
  return activeLocked();
}

void BotEngine::ensureChatIfActive() {
  if (!active()) return;
  if (!d_.hasAccount || !d_.hasAccount() || !d_.startChat) return;
  chatAsked_ = true;
  auto start = [startChat = d_.startChat, log = d_.log] {
    if (auto st = startChat(); !st) log->warn("Bot : chat indisponible : {}", st.error().message());
  };
  if (d_.runAsync)
    d_.runAsync(std::move(start));
  else
    start();
}

void BotEngine::onMessage(const twitch::ChatMsg& m) {
  std::optional<std::optional<int>> dump;
  {
    std::lock_guard lk(mu_);
    pollVoteLocked(m);
    if (m.bits > 0) pushLocked("bits", m.display, m.bits);
    dump = chatDumpLocked(m);
  }
  if (!dump) return;
  if (*dump)
    d_.log->info("Bot : !dump {} de {}.", **dump, m.display);
  else
    d_.log->info("Bot : !dump de {}.", m.display);
  d_.dump(*dump);
}

std::optional<std::optional<int>> BotEngine::chatDumpLocked(const twitch::ChatMsg& m) {
  if (!cfg_.dumpCommand || !d_.dump || !(m.mod || m.broadcaster)) return std::nullopt;
  auto asked = parseDumpCommand(m.text);
  if (!asked) return std::nullopt;
  const auto now = d_.now ? d_.now() : chr::steady_clock::now();
  if (lastChatDump_ && now - *lastChatDump_ < kChatDumpCooldown) {
    if (!cooldownLogged_)
      d_.log->info("Bot : !dump de {} ignoré : un effacement a eu lieu il y a moins de {} s.",
                   m.display, kChatDumpCooldown.count());
    cooldownLogged_ = true;
    return std::nullopt;
  }
  lastChatDump_ = now;
  cooldownLogged_ = false;
  return asked;
}

// --- chat poll -------------------------------------------------------------

Status BotEngine::pollStart(const std::string& question, const std::vector<std::string>& options,
                            bool subDouble) {
  if (question.empty() || options.size() < 2)
    return Error("il faut une question et au moins 2 options");
  if (options.size() > kPollMaxOptions)
    return Error("au plus " + std::to_string(kPollMaxOptions) + " options");
  std::string text = "📊 Sondage : " + question + " — Vote en tapant ";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i) text += " | ";
    text += std::to_string(i + 1) + " = " + options[i];
  }
  if (charCount(text) > kChatMessageMax)
    return Error("sondage trop long pour un message du chat (" + std::to_string(kChatMessageMax) +
                 " caractères au plus)");
  if (!d_.startChat) return Error("chat : indisponible");
  if (auto st = d_.startChat(); !st) return Error("chat : " + st.error().message());
  {
    std::lock_guard lk(mu_);
    poll_ = Poll{true, question, options, subDouble, {}, {}};
  }
  {
    std::lock_guard lk(pollAnnounceError_->mu);
    pollAnnounceError_->text.clear();
  }
  pollAnnounce(std::move(text));
  return okStatus();
}

void BotEngine::pollVoteLocked(const twitch::ChatMsg& m) {
  if (!poll_.open || m.userID.empty()) return;
  int n = pollChoice(m.text, poll_.options.size());
  if (n == 0) return;
  poll_.votes[m.userID] = n - 1;
  poll_.weights[m.userID] = poll_.subDouble && m.sub ? 2 : 1;
}

std::vector<int> BotEngine::pollCountsLocked() const {
  std::vector<int> counts(poll_.options.size(), 0);
  for (const auto& [user, idx] : poll_.votes) {
    if (idx < 0 || size_t(idx) >= counts.size()) continue;
    auto w = poll_.weights.find(user);
    counts[size_t(idx)] += w == poll_.weights.end() ? 1 : w->second;
  }
  return counts;
}

void BotEngine::pollStop() {
  std::string question, winner;
  std::vector<int> counts;
  {
    std::lock_guard lk(mu_);
    if (!poll_.open) return;
    poll_.open = false;
    counts = pollCountsLocked();
    question = poll_.question;
    size_t best = 0;
    for (size_t i = 1; i < counts.size(); ++i)
      if (counts[i] > counts[best]) best = i;
    if (!poll_.options.empty()) winner = poll_.options[best];
  }
  int total = 0, top = 0;
  for (int c : counts) {
    total += c;
    top = std::max(top, c);
  }
  if (total > 0)
    pollAnnounce("📊 Résultat « " + question + " » : " + winner + " (" + std::to_string(top) +
                 " vote(s) sur " + std::to_string(total) + ")");
  else
    pollAnnounce("📊 Sondage terminé : aucun vote.");
}

void BotEngine::pollAnnounce(std::string text) {
  if (!d_.say) return;
  auto run = [say = d_.say, log = d_.log, note = pollAnnounceError_, text = std::move(text)] {
    auto st = say(text);
    if (!st) {
      log->warn("BrivoBot : annonce du sondage non envoyée ({})", st.error().message());
      std::lock_guard lk(note->mu);
      note->text = "annonce du sondage non envoyée : " + st.error().message();
    }
  };
  if (d_.runAsync)
    d_.runAsync(std::move(run));
  else
    run();
}

void BotEngine::onEvent(const twitch::ChatEvent& e) {
  // A resub stays a "sub" alert of one, with its months and message shown.
  if (e.kind == "sub" || e.kind == "resub")
    pushAlert("sub", e.display, 1, {e.plan, e.kind == "resub" ? e.months : 0, e.text});
  else if (e.kind == "subgift")
    pushAlert("gift", e.anonymous || e.display.empty() ? kAnonymousName : e.display, e.count,
              {e.plan, 0, ""});
  else if (e.kind == "raid")
    pushAlert("raid", e.display, e.viewers);
}

bool BotEngine::pushLocked(const std::string& kind, const std::string& user, int count,
                           const AlertDetails& details) {
  auto a = buildAlert(cfg_, kind, user, count, details);
  if (!a) return false;
  a->id = ++nextAlertID_;
  alerts_.push_back(std::move(*a));
  while (alerts_.size() > kAlertQueueMax) alerts_.pop_front();
  return true;
}

bool BotEngine::pushAlert(const std::string& kind, const std::string& user, int count,
                          const AlertDetails& details) {
  std::lock_guard lk(mu_);
  return pushLocked(kind, user, count, details);
}

std::vector<AlertEvent> BotEngine::alertsSince(std::int64_t id) const {
  std::lock_guard lk(mu_);
  std::vector<AlertEvent> out;
  for (const auto& a : alerts_)
    if (a.id > id) out.push_back(a);
  return out;
}

bool BotEngine::followWanted() const {
  std::lock_guard lk(mu_);
  return (cfg_.soundsEnabled && !cfg_.followSound.empty()) ||
         (cfg_.visualsEnabled &&
          (!cfg_.visualFollowText.empty() || !cfg_.visualFollowImage.empty()));
}

int BotEngine::followRound(const FollowersFn& fetch) {
  if (!followWanted() || !d_.hasAccount || !d_.hasAccount()) return 0;
  auto followers = fetch();
  if (!followers) return 0;

  std::lock_guard lk(mu_);
  if (!followPrimed_) {
    // The first answer only sets the mark: the newest follow Twitch reports
    // (none at all: every later follow is new).
    auto mark = chr::system_clock::time_point::min();
    for (const auto& f : *followers)
      if (auto at = parseRfc3339(f.followedAt)) mark = std::max(mark, *at);
    lastFollow_ = mark;
    followPrimed_ = true;
    return 0;
  }
  int pushed = 0;
  auto newest = lastFollow_;
  for (const auto& f : *followers) {
    auto at = parseRfc3339(f.followedAt);
    if (!at) continue;
    if (*at > lastFollow_ && pushed < kFollowAlertsPerRound && pushLocked("follow", f.userName, 1))
      ++pushed;
    newest = std::max(newest, *at);
  }
  lastFollow_ = newest;
  return pushed;
}

nlohmann::json BotEngine::status() const {
  std::string announceError;
  {
    std::lock_guard lk(pollAnnounceError_->mu);
    announceError = pollAnnounceError_->text;
  }
  std::lock_guard lk(mu_);
  auto counts = pollCountsLocked();
  int total = 0;
  for (int c : counts) total += c;
  return {{"chatConnected", d_.chatConnected ? d_.chatConnected() : false},
          {"active", activeLocked()},
          {"poll",
           {{"open", poll_.open},
            {"question", poll_.question},
            {"options", poll_.options},
            {"counts", counts},
            {"total", total},
            {"announceError", announceError}}}};
}

}  // namespace brivo::bot
