#include "bot/alerts.h"

#include <algorithm>

namespace brivo::bot {

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
}

struct Visual {
  const std::string* mode = nullptr;
  const std::string* text = nullptr;
  const std::string* image = nullptr;
};

Visual visualFor(const BotConfig& c, const std::string& kind) {
  if (kind == "sub") return {&c.visualSubMode, &c.visualSubText, &c.visualSubImage};
  if (kind == "follow") return {&c.visualFollowMode, &c.visualFollowText, &c.visualFollowImage};
  if (kind == "raid") return {&c.visualRaidMode, &c.visualRaidText, &c.visualRaidImage};
  if (kind == "gift") return {&c.visualGiftMode, &c.visualGiftText, &c.visualGiftImage};
  if (kind == "bits") return {&c.visualBitsMode, &c.visualBitsText, &c.visualBitsImage};
  return {};
}

}  // namespace

void to_json(nlohmann::json& j, const AlertEvent& a) {
  j = nlohmann::json{{"id", a.id},       {"kind", a.kind},     {"user", a.user},
                     {"count", a.count}, {"sound", a.sound},   {"volume", a.volume},
                     {"text", a.text},   {"image", a.image},   {"mode", a.mode},
                     {"style", a.style}, {"color", a.color},   {"dur", a.dur},
                     {"plan", a.plan},   {"months", a.months}, {"message", a.message}};
}

TierPick bestTier(const std::vector<SoundTier>& tiers, int count) {
  TierPick pick;
  int kept = -1;
  for (const auto& t : tiers) {
    if (t.file.empty() || t.min > count || t.min <= kept) continue;
    kept = t.min;
    pick = {t.file, t.volume};
  }
  return pick;
}

std::optional<AlertEvent> buildAlert(const BotConfig& c, const std::string& kind,
                                     const std::string& user, int count,
                                     const AlertDetails& details) {
  AlertEvent a;
  int line = 100;
  if (c.soundsEnabled) {
    if (kind == "sub") {
      a.sound = c.subSound;
      line = c.subSoundVol;
    } else if (kind == "follow") {
      a.sound = c.followSound;
      line = c.followSoundVol;
    } else if (kind == "raid") {
      a.sound = c.raidSound;
      line = c.raidSoundVol;
    } else if (kind == "gift" || kind == "bits") {
      TierPick p = bestTier(kind == "gift" ? c.giftTiers : c.bitsTiers, count);
      a.sound = p.file;
      line = p.volume;
    }
    if (a.sound.empty()) line = 100;
  }
  if (line < 1 || line > 100) line = 100;

  if (c.visualsEnabled) {
    if (Visual v = visualFor(c, kind); v.mode) {
      a.mode = *v.mode;
      a.image = *v.image;
      if (a.mode == "image" && a.image.empty()) a.mode.clear();
      if (a.mode != "image") {
        a.text = *v.text;
        replaceAll(a.text, "{user}", user);
        const std::string n = std::to_string(count);
        replaceAll(a.text, "{count}", n);
        replaceAll(a.text, "{viewers}", n);
        replaceAll(a.text, "{months}", std::to_string(details.months));
      }
    }
  }
  if (a.sound.empty() && a.text.empty() && a.image.empty()) return std::nullopt;

  a.kind = kind;
  a.user = user;
  a.count = count;
  a.plan = details.plan;
  a.months = details.months;
  a.message = details.message;
  a.volume = static_cast<int>(static_cast<long long>(line) * c.soundVolume / 100);
  a.style = c.visualStyle;
  a.color = c.visualColor;
  a.dur = std::clamp(c.visualDuration, 0, kMaxVisualDuration);
  return a;
}

}  // namespace brivo::bot
