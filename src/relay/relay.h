#pragma once
// The relay: one Handler per OBS connection. On publish it opens its own
// connection to the Twitch ingest and a delay buffer, queues every media
// message from OBS, and tears both down when OBS leaves.
//
// Twitch address (`twitchAddr`):
//   "rtmps://host:port"  RTMP over TLS, certificate and host name verified
//                        (the default, Twitch's RTMPS ingest on port 443);
//   "rtmp://host:port" or "host:port"
//                        plain RTMP over TCP, for local servers and tests:
//                        the stream key then crosses the network in clear.
// A path after host:port ("rtmps://live.twitch.tv:443/app") is ignored; the
// application name is `twitchApp`.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/result.h"
#include "media/packet.h"
#include "relay/buffer.h"
#include "relay/status.h"
#include "rtmp/rtmp.h"

namespace brivo::relay {

// The connect command's flash version, as Twitch's ingest expects from an encoder.
inline constexpr const char* kFlashVer = "FMLE/3.0 (compatible; FMSc/1.0)";
inline constexpr std::uint32_t kTwitchChunkSize = 4096;

struct TwitchTarget {
  bool tls = false;
  std::string address;  // host:port as given (no scheme, no path)
  std::string host;     // the part before the first colon (IPv6: inside brackets)
  std::string scheme;   // "rtmps" or "rtmp", for the connect command's tcUrl
};
// Reads `twitchAddr` (see above). Never fails: a missing port is reported by
// the dial.
TwitchTarget parseTwitchAddr(const std::string& addr);

// Sets stRelayErr to `text`, or clears it when `text` is empty.
void setRelayErr(StatusValues& st, const std::string& text);

// The Twitch side: the client connection and the published stream.
class TwitchOutput : public MediaOutput {
 public:
  TwitchOutput(std::unique_ptr<rtmp::Client> conn, std::uint32_t stream)
      : conn_(std::move(conn)), stream_(stream) {}
  ~TwitchOutput() override { close(); }
  Status send(media::PacketKind kind, std::uint32_t timestamp, const SharedBytes& payload) override;
  Status sendBatch(std::span<const OutMessage> batch, bool wait) override;
  bool pending() const override;
  Status finish() override;
  void close() override { conn_->close(); }
  rtmp::Client& conn() { return *conn_; }
  std::uint32_t stream() const { return stream_; }

 private:
  std::unique_ptr<rtmp::Client> conn_;
  std::uint32_t stream_;
  std::vector<rtmp::MediaMessage> msgs_;  // the batch being written (kept between uses)
};

// The buffers still airing their queue after OBS left (DelayBuffer::drain),
// each with its writer thread. Thread-safe. Destroying the set ends them all.
class Drains {
 public:
  Drains() = default;
  ~Drains() { endAll(); }
  Drains(const Drains&) = delete;
  Drains& operator=(const Drains&) = delete;
  // Takes over a buffer told to drain and the thread running it.
  void add(std::shared_ptr<DelayBuffer> buf, std::thread writer);
  // Closes every buffer still draining and waits for its thread.
  void endAll();
  // Buffers still draining.
  std::size_t active() const;

 private:
  struct Entry {
    std::shared_ptr<DelayBuffer> buf;
    std::thread writer;
  };
  void reapLocked(std::vector<Entry>& done);
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

// Everything a Handler needs from the application.
struct RelayDeps {
  RelayStatus* status = nullptr;
  // A copy of the current configuration (main: [&store] { return store.get(); }).
  std::function<Config()> config;
  // The connected Twitch account's stream key. Empty: answers "compte Twitch
  // non connecté" (until Twitch sign-in exists).
  std::function<Result<std::string>()> fetchStreamKey;
  LoggerPtr log;
  std::shared_ptr<Clock> clock;         // default: the system clock
  std::shared_ptr<HighlightRing> ring;  // default: keeps nothing
  rtmp::DialOptions dial;  // timeouts; caFile for tests (tls/serverName are set from the address)
  BufferLimits limits;
  bool reconnect = true;  // redial Twitch after a write error while OBS publishes
  std::function<void(const media::Packet&, Clock::TimePoint)> onLiveWritten;  // see BufferDeps
  std::function<void()> releaseMemory;  // see BufferDeps; default: the platform's
  // Where buffers go on airing after OBS left; made with the factory when empty.
  std::shared_ptr<Drains> drains;
};

// The stream key to publish with: the Twitch account's, else the manual one.
Result<std::string> streamKeyFor(const RelayDeps& deps, const Config& cfg);
// Opens and publishes the Twitch side with the current key and address.
Result<std::shared_ptr<TwitchOutput>> dialTwitch(const RelayDeps& deps);
// The same with a key already chosen.
Result<std::shared_ptr<TwitchOutput>> dialTwitchWith(const RelayDeps& deps, const Config& cfg,
                                                     const std::string& key);

// The fields of the configuration the delay buffer reads.
BufferSettings bufferSettingsFrom(const Config& c);

// The buffer's settings read from the configuration at most once per
// `refresh` (a configuration copy is a few dozen strings; the buffer reads
// its settings on every packet). Thread-safe.
class SettingsCache {
 public:
  SettingsCache(std::function<Config()> config, std::chrono::nanoseconds refresh)
      : config_(std::move(config)), refresh_(refresh) {}
  BufferSettings get();

 private:
  std::function<Config()> config_;
  std::chrono::nanoseconds refresh_;
  std::mutex mu_;  // guards the fields below
  BufferSettings cur_;
  std::chrono::steady_clock::time_point next_{};
  bool have_ = false;
};

class Handler : public rtmp::SessionHandler {
 public:
  explicit Handler(std::shared_ptr<const RelayDeps> deps);
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void onServe(const rtmp::ConnInfo& info) override;
  Status onConnect(std::uint32_t timestamp, const rtmp::ConnectRequest& req) override;
  // The ingest key of the configuration, when one is set.
  rtmp::StreamNameCheck checkStreamName(const std::string& streamName) override;
  bool asksStreamName() override;
  Status onPublish(std::uint32_t timestamp, const std::string& publishingName,
                   const std::string& publishingType) override;
  Status onSetDataFrame(std::uint32_t timestamp, SharedBytes payload) override;
  Status onAudio(std::uint32_t timestamp, SharedBytes payload) override;
  Status onVideo(std::uint32_t timestamp, SharedBytes payload) override;
  void onClose(const Status& reason) override;
  void onReadHandled() override;
  std::chrono::milliseconds inputPacing() override;

  // For tests: the buffer of the current publish (null before it / after close).
  std::shared_ptr<DelayBuffer> buffer() const { return buf_; }

 private:
  Status queue(media::PacketKind kind, std::uint32_t timestamp, SharedBytes payload);
  void teardown();

  std::shared_ptr<const RelayDeps> d_;
  rtmp::ConnInfo conn_;
  std::string app_;       // of the connect command
  bool keyed_ = false;    // the ingest key was asked and given
  bool refused_ = false;  // a wrong key was given (logged once)
  std::shared_ptr<TwitchOutput> out_;
  std::shared_ptr<DelayBuffer> buf_;
  std::thread runner_;  // runs the buffer's writer loop
  // The media of the read being handled, pushed as one when it is over.
  std::vector<media::PacketPtr> read_;
  Clock::TimePoint readAt_{};  // when the read being handled came
};

// The per-connection factory given to the RTMP server (one Handler each).
rtmp::SessionHandlerFactory makeHandlerFactory(RelayDeps deps);

}  // namespace brivo::relay
