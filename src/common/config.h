#pragma once
// The configuration record stored in config.json, the game capability table
// and the guarded current configuration.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/callbacks.h"
#include "common/log.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/settings.h"
#include "common/version.h"

namespace brivo {

inline constexpr const char* kStreamKeyPlaceholder = "PASTE_YOUR_TWITCH_STREAM_KEY_HERE";
// RTMPS ingest: the key never crosses the internet in the clear.
inline constexpr const char* kDefaultTwitchAddr = "rtmps://live.twitch.tv:443";

struct Config {
  std::string listenAddr;
  std::string twitchAddr;
  std::string twitchApp;
  std::string streamKey;  // protected
  std::string fillerFile;
  int fillerWidth = 0;
  int fillerHeight = 0;
  int fillerFps = 0;
  std::string transitionUp;
  std::string transitionDown;
  int progressivePercent = 0;
  int replayWindowSec = 0;
  std::string overlayLabel;
  std::string overlayTextColor;
  std::string overlayBgColor;
  std::string overlayAccentColor;
  int overlayOpacity = 0;
  int overlaySize = 0;
  std::string oauthRefreshToken;  // protected
  std::string twitchUserId;
  std::string twitchLogin;
  std::string game;
  bool highlights = false;
  bool highlightsMineOnly = false;
  std::string hlCounterColor;
  int hlCounterX = 0;
  int hlCounterY = 0;
  std::string hlCardColor;
  std::string hlResolution;
  std::string hlQuality;
  int hlCardSize = 0;
  // The global hot key that dumps (text such as "Ctrl+Alt+D"); empty: none.
  std::string dumpHotkey;
  // The key OBS must publish with (relay/ingest_key.h); empty: any name goes.
  // Never logged, nor answered by GET /config.
  std::string ingestKey;

  // Stored forms of the two protected fields that could not be deciphered
  // at load (another user's key, a missing key file). Not settings: while
  // the field itself stays empty they are written back unchanged, so a key
  // file that comes back makes them readable again.
  std::string keptStreamKey;
  std::string keptRefreshToken;
  // Set when config.json could not be read nor set aside: every save is
  // refused with this reason, so the file is never replaced.
  std::string savesRefused;

  bool operator==(const Config&) const = default;
};

// The record used when config.json is absent or unreadable.
Config defaultConfig();
// Fills the normalised defaults that loading applies (transitions, overlay,
// game key); other fields stay as they are.
void normalizeConfig(Config& c);

// The field list of config.json, in file order, with the normalised
// defaults as corrections. Request bodies take integers only.
const settings::Fields<Config>& configFields();

// Plain JSON conversion, keys in table order; protected fields as they are.
nlohmann::ordered_json configToJson(const Config& c);
// Decodes onto `c`: keys present replace fields, absent keys keep them.
void configFromJson(const nlohmann::json& j, Config& c);

struct GameCaps {
  std::string label;
  std::string eloSource;
  bool hud = false;
  bool demos = false;
  bool console = false;
};
const std::map<std::string, GameCaps>& gameCapabilities();
// Unknown keys fall back to "cs2".
const GameCaps& gameCaps(const std::string& key);
bool isKnownGame(const std::string& key);

// Reads one configuration file: decodes onto an empty record, deciphers the
// protected fields and normalises. A protected field that cannot be
// deciphered is left empty, its stored form kept (keptStreamKey,
// keptRefreshToken) and logged.
Result<Config> loadConfig(const std::filesystem::path& path, SecretCipher& cipher, Logger& log);
// Writes `c` to `path` (config.json), protected fields enciphered (an empty
// one with a kept stored form writes that form back). `before` is the record
// as last loaded or saved: a protected field it already held with the same
// value that cannot be enciphered now (a damaged key file) keeps the form
// stored in the file, and the other fields are saved. A new value that
// cannot be enciphered fails the save: nothing is written.
Status saveConfig(const Config& c, const std::filesystem::path& path, SecretCipher& cipher,
                  const Config* before = nullptr);

// Stored forms that no key will open any more (keptStreamKey,
// keptRefreshToken of `c`), added to `file` (mode 0600, written through a
// temporary file) before the key is replaced. Nothing to add: nothing written.
inline constexpr const char* kUnreadableSecretsFile = "secrets_illisibles.json";
Status keepUnreadableSecrets(const Config& c, const std::filesystem::path& file);

// The current configuration, read and replaced as a unit.
//
// `changed` is told after each new record is published (set, update,
// modify), outside the record's lock: a listener may get() it.
//
// Every change that is saved goes through modify(): read, change, save and
// publish are one operation under the writers' lock, so two writers (a
// panel save and a Twitch sign-in, say) never undo each other. Readers only
// take the record's own lock, never held across the disk.
class ConfigStore {
 public:
  explicit ConfigStore(Config c = defaultConfig()) : c_(std::move(c)) {}
  Config get() const {
    std::lock_guard lk(mu_);
    return c_;
  }
  // In memory only: start-up and tests.
  void set(Config c) {
    {
      std::lock_guard lk(mu_);
      c_ = std::move(c);
    }
    changed.notify();
  }
  // In memory only: start-up and tests. Returns the new copy.
  Config update(const std::function<void(Config&)>& f) {
    Config now;
    {
      std::lock_guard lk(mu_);
      f(c_);
      now = c_;
    }
    changed.notify();
    return now;
  }
  // `change` edits a copy of the current record (its error aborts, nothing
  // changes), `save` writes the copy, and only then is it published. A save
  // error is returned and nothing changes.
  Status modify(const std::function<Status(Config&)>& change,
                const std::function<Status(const Config&)>& save) {
    std::lock_guard w(writeMu_);
    Config next = get();
    if (auto st = change(next); !st) return st;
    if (auto st = save(next); !st) return st;
    set(std::move(next));
    return okStatus();
  }

  ChangeSignal changed;

 private:
  std::mutex writeMu_;     // one writer at a time, held across its save
  mutable std::mutex mu_;  // guards c_
  Config c_;
};

}  // namespace brivo
