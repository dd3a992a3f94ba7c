#pragma once
// Reader of the game's demo files (".dem", "PBDEMS2" format). It works on
// the file's bytes in memory: frames, the file header, the game-event list,
// game events and the players' user info from the string tables. Every size
// read from the file is checked against the bytes that remain and against
// fixed limits, so a damaged file ends with an error, never a crash.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace brivo::demo {

struct DemoHeader {
  std::string mapName;
  std::string serverName;
  std::string clientName;
  std::string gameDirectory;
  int32_t buildNum = 0;  // the game's patch version
};

// One key of a game event, with the value its type carries.
struct EventValue {
  enum class Kind { None, Text, Float, Int, Bool, U64 };
  Kind kind = Kind::None;
  std::string text;
  double number = 0;  // Float, Int and Bool (0/1)
  uint64_t u64 = 0;
};

struct GameEvent {
  std::string name;
  int32_t tick = 0;
  std::vector<std::pair<std::string, EventValue>> keys;

  const EventValue* find(std::string_view key) const;
  // The key as an integer (Int, Bool, U64, or Float truncated); def when absent.
  int64_t integer(std::string_view key, int64_t def = -1) const;
  double number(std::string_view key, double def = 0) const;
  std::string text(std::string_view key) const;
};

struct PlayerInfo {
  std::string name;
  uint64_t steamId = 0;
  int32_t userId = 0;
  bool fake = false;
};

// The game-rules entity's state, as its last update left it. A value the
// demo never sent stays at its default (has* false).
struct GameRulesState {
  int32_t tick = 0;  // of the update
  bool warmup = false;
  int roundsPlayed = 0;
  bool hasRoundEndCount = false;
  int roundEndCount = 0;  // grows by one at each round's end
  int winReason = 0;      // the last round's end reason, numbered as round_end's "reason"
  int winner = 0;         // the last round's winning team (2 T, 3 CT, 1 none)
  bool operator==(const GameRulesState&) const = default;
};

// One player controller entity: its slot in the user-info table is entity - 1.
struct PlayerControllerState {
  int entity = 0;
  int team = 0;
  uint64_t steamId = 0;
  bool operator==(const PlayerControllerState&) const = default;
};

// Callbacks of a parse; all optional.
class DemoSink {
 public:
  virtual ~DemoSink() = default;
  virtual void onHeader(const DemoHeader&) {}
  virtual void onGameEvent(const GameEvent&) {}
  // A player's user info appeared or changed; slot is its entry in the table.
  virtual void onPlayerInfo(int slot, const PlayerInfo&) {}
  // Decoding the entities costs most of a parse: only sinks that answer
  // true get the two callbacks below.
  virtual bool wantsEntities() const { return false; }
  // The game-rules entity was created or one of its followed values changed.
  virtual void onGameRules(const GameRulesState&) {}
  // A player controller was created or its team or SteamID64 changed.
  virtual void onPlayerController(const PlayerControllerState&) {}
};

struct DemoLimits {
  size_t maxFrame = 64u << 20;   // one frame's payload, compressed or not
  size_t maxEntries = 1u << 16;  // entries in a string table update
  size_t maxTables = 64;         // string tables per demo
  size_t maxEventTypes = 4096;   // descriptors in the game-event list
  // Entities.
  size_t maxSymbols = 1u << 17;      // names in the send tables
  size_t maxFields = 1u << 17;       // field descriptors in the send tables
  size_t maxSerializers = 1u << 14;  // serializers in the send tables
  size_t maxClasses = 1u << 14;      // entity classes
  size_t maxEntityIndex = 1u << 14;  // entity indices
  size_t maxFieldPaths = 1u << 14;   // changed fields in one entity update
  size_t maxBaselines = 64u << 20;   // bytes of class baselines kept
};

// The bytes of a demo file, in order, as the reader asks for them: a file
// read in pieces needs no more memory than its largest frame.
class DemoInput {
 public:
  virtual ~DemoInput() = default;
  // Fills the start of out with the file's next bytes; returns how many,
  // 0 at its end.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // The whole file, when it already is in memory; empty otherwise.
  virtual std::span<const uint8_t> whole() const { return {}; }
};

// What a parse went through, for measures.
struct DemoReaderStats {
  size_t packetFrames = 0;  // one a tick
  size_t entityBytes = 0;   // of the packet-entities messages decoded
};

class EntityDecoder;

class DemoReader {
 public:
  // The input outlives the reader.
  DemoReader(DemoInput& input, DemoSink& sink, DemoLimits limits = {});
  // A whole file in memory.
  DemoReader(std::span<const uint8_t> file, DemoSink& sink, DemoLimits limits = {});
  ~DemoReader();

  // Reads one frame. Returns false with done() at the end of the demo; an
  // error leaves what was already delivered valid. An error in the
  // entities does not stop the events: the entities start again from the
  // next full update, and the error is told once, at the end.
  Result<bool> next();
  // Reads every remaining frame.
  Status run();

  bool done() const { return done_; }
  // Where in the file the next frame starts.
  size_t offset() const { return pos_; }
  // The entities are lost (until the next full update).
  bool entitiesLost() const { return entitiesLost_; }
  const DemoReaderStats& stats() const { return stats_; }
  int32_t tick() const { return tick_; }
  // Names of the event types the game declared, by id.
  const std::map<int32_t, std::string>& eventNames() const { return eventNames_; }
  // Key names of a declared event type, in the order its events carry them.
  std::vector<std::string> eventKeys(int32_t id) const;
  // Names of the events that occurred at least once.
  const std::map<std::string, int>& eventCounts() const { return eventCounts_; }
  const std::map<int, PlayerInfo>& players() const { return players_; }

 private:
  struct KeyDesc {
    std::string name;
    int type = 0;
  };
  struct EventDesc {
    std::string name;
    std::vector<KeyDesc> keys;
  };
  struct Table {
    std::string name;
    bool fixedSize = false;
    int sizeBits = 0;
    int flags = 0;
    bool varintBits = false;
    std::vector<std::string> keys;  // entry keys by index (kept for updates)
  };

  // At least n bytes ahead; false when the file ends first.
  Result<bool> fill(size_t n);
  size_t available() const { return base_ + window_.size() - pos_; }
  Result<bool> skip(size_t n);
  Status endIndex();
  Status entities(Status s);
  Status fullPacket(std::span<const uint8_t> payload);
  Status frame(uint32_t cmd, std::span<const uint8_t> payload);
  Status header(std::span<const uint8_t> msg);
  Status packet(std::span<const uint8_t> msg);
  Status message(uint32_t type, std::span<const uint8_t> msg);
  Status conVars(std::span<const uint8_t> msg);
  Status eventList(std::span<const uint8_t> msg);
  Status gameEvent(std::span<const uint8_t> msg);
  Status createTable(std::span<const uint8_t> msg);
  Status updateTable(std::span<const uint8_t> msg);
  Status tableEntries(Table& t, std::span<const uint8_t> data, size_t count);
  void playerEntry(int index, std::span<const uint8_t> data);
  Status tableValue(Table& t, int index, std::span<const uint8_t> value);
  bool wanted(const Table& t) const;

  DemoInput* input_ = nullptr;  // null: the whole file is the window
  DemoSink& sink_;
  DemoLimits limits_;
  std::vector<uint8_t> store_;       // the bytes read from the input
  std::span<const uint8_t> window_;  // the bytes at hand, from offset base_
  size_t base_ = 0;
  size_t pos_ = 0;      // offset in the file
  bool ended_ = false;  // the input has no more bytes
  bool started_ = false;
  bool done_ = false;
  uint32_t indexAt_ = 0;  // offset of the final index frame
  size_t frameAt_ = 0;
  bool entitiesLost_ = false;
  std::optional<Error> entityError_;
  DemoReaderStats stats_;
  int32_t tick_ = 0;
  std::string buf_;            // decompressed frame
  std::string scratch_;        // decompressed string table data
  std::vector<uint8_t> body_;  // the network message being read
  std::map<int32_t, EventDesc> events_;
  std::map<int32_t, std::string> eventNames_;
  std::map<std::string, int> eventCounts_;
  std::vector<Table> tables_;
  std::map<int, PlayerInfo> players_;
  GameEvent event_;
  std::unique_ptr<EntityDecoder> entities_;  // null when the sink wants none
};

}  // namespace brivo::demo
