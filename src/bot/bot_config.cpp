#include "bot/bot_config.h"

namespace brivo::bot {
using nlohmann::json;

BotConfig defaultBotConfig() {
  BotConfig c;
  c.timerGapMinutes = 2;
  c.timerGapLines = 5;
  c.timeoutSec = 600;
  c.exemptVips = true;
  c.subTemplate = "Merci {user} pour le sub !";
  c.resubTemplate = "Merci {user} pour les {months} mois de sub !";
  c.giftTemplate = "Merci {user} pour le sub offert !";
  c.raidTemplate = "Bienvenue aux {viewers} viewers du raid de {user} !";
  c.followTemplate = "Merci pour le follow {user} !";
  c.whisperSubMsg = "Merci pour ton sub {user} ! 💜";
  c.whisperGiftMsg = "Merci pour le(s) {count} sub(s) offert(s) {user} ! 🎁";
  c.soundVolume = 80;
  c.subSoundVol = 100;
  c.followSoundVol = 100;
  c.raidSoundVol = 100;
  c.visualStyle = "slide";
  c.visualColor = "#9146FF";
  c.visualDuration = 5;
  c.visualSubText = "{user} vient de s'abonner !";
  c.visualFollowText = "Merci pour le follow {user} !";
  c.visualRaidText = "{user} débarque avec {count} viewers !";
  c.visualGiftText = "{user} offre {count} sub(s) !";
  c.visualBitsText = "{user} envoie {count} bits !";
  return c;
}

const settings::Fields<SoundTier>& settingsFields(const SoundTier*) {
  static const auto fields =
      settings::Fields<SoundTier>()
          .add("min", &SoundTier::min)
          .add("file", &SoundTier::file)
          .add("volume", &SoundTier::volume, settings::fix::outside(1, 100, 100));
  return fields;
}

const settings::Fields<BotConfig>& botFields() {
  using B = BotConfig;
  static const auto fields = [] {
    // Per-sound volumes outside 1..100 become 100; the master volume is
    // left as it is.
    const auto volume = settings::fix::outside(1, 100, 100);
    settings::Fields<B> gaps;
    gaps.add("timerGapMinutes", &B::timerGapMinutes).add("timerGapLines", &B::timerGapLines);
    settings::Fields<B> f(defaultBotConfig());
    f.addAll(companion::serverBotFields())
        .insertAfter("timers", gaps)
        .add("soundsEnabled", &B::soundsEnabled)
        .add("soundVolume", &B::soundVolume)
        .add("subSound", &B::subSound)
        .add("subSoundVol", &B::subSoundVol, volume)
        .add("followSound", &B::followSound)
        .add("followSoundVol", &B::followSoundVol, volume)
        .add("raidSound", &B::raidSound)
        .add("raidSoundVol", &B::raidSoundVol, volume)
        .add("giftTiers", &B::giftTiers)
        .add("bitsTiers", &B::bitsTiers)
        .add("visualsEnabled", &B::visualsEnabled)
        .add("visualStyle", &B::visualStyle)
        .add("visualColor", &B::visualColor)
        .add("visualDuration", &B::visualDuration)
        .add("visualSubText", &B::visualSubText)
        .add("visualFollowText", &B::visualFollowText)
        .add("visualRaidText", &B::visualRaidText)
        .add("visualGiftText", &B::visualGiftText)
        .add("visualBitsText", &B::visualBitsText)
        .add("visualSubImage", &B::visualSubImage)
        .add("visualFollowImage", &B::visualFollowImage)
        .add("visualRaidImage", &B::visualRaidImage)
        .add("visualGiftImage", &B::visualGiftImage)
        .add("visualBitsImage", &B::visualBitsImage)
        .add("visualSubMode", &B::visualSubMode)
        .add("visualFollowMode", &B::visualFollowMode)
        .add("visualRaidMode", &B::visualRaidMode)
        .add("visualGiftMode", &B::visualGiftMode)
        .add("visualBitsMode", &B::visualBitsMode)
        .add("dumpCommand", &B::dumpCommand);
    return f;
  }();
  return fields;
}

companion::ServerBotConfig toServerPart(const BotConfig& c) {
  return static_cast<const companion::ServerBotConfig&>(c);
}

void applyServerPart(BotConfig& c, const companion::ServerBotConfig& sub) {
  static_cast<companion::ServerBotConfig&>(c) = sub;
}

void normalizeVolumes(BotConfig& c) { botFields().correct(c); }

Status decodeBotConfig(const json& j, BotConfig& c, bool strict) {
  return botFields().decode(j, c, strict ? settings::Decode::Strict : settings::Decode::Lenient);
}

nlohmann::ordered_json botConfigToJson(const BotConfig& c) {
  return botFields().toJson(c, settings::EmptyList::Null);
}

BotConfig loadBotConfig(const std::filesystem::path& file) {
  BotConfig c = defaultBotConfig();
  (void)settings::loadFile(file, c, botFields());
  normalizeVolumes(c);
  return c;
}

Status saveBotConfig(const std::filesystem::path& file, const BotConfig& c) {
  return settings::saveFile(file, c, botFields(), settings::EmptyList::Null);
}

}  // namespace brivo::bot
