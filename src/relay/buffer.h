#pragma once
// The delay buffer: sits between one OBS publish and its Twitch connection.
// Every packet is queued with its arrival time and written out once it is as
// old as the applied delay. Raising the delay fills the gap with a looping
// filler clip or a replay of the last seconds; lowering it jumps to a recent
// keyframe or plays the backlog faster. Output timestamps stay continuous
// across every switch.
//
// Two threads touch a buffer: the connection thread (push, close) and the
// writer thread (run). `mu_` guards the queue, its byte count, `closed_`, the
// live sequence headers and the replay history; it is released before any
// write, sleep or pump. Everything else belongs to the writer thread.
// Lock order: mu_ before the highlight ring's lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "media/packet.h"
#include "relay/filler_clip.h"
#include "relay/status.h"

namespace brivo::relay {

// Where the buffer writes: one RTMP message per call, on the published
// stream (audio on chunk stream 4, video on 6, "@setDataFrame" + payload on 8).
class MediaOutput {
 public:
  virtual ~MediaOutput() = default;
  virtual Status send(media::PacketKind kind, std::uint32_t timestamp,
                      const SharedBytes& payload) = 0;
  // Ends the connection; any thread, idempotent; interrupts a send in progress.
  virtual void close() = 0;
};
using MediaOutputPtr = std::shared_ptr<MediaOutput>;

// The highlights ring receives every packet while highlights are on. The
// buffer calls push with its own lock held.
class HighlightRing {
 public:
  virtual ~HighlightRing() = default;
  virtual void push(const media::PacketPtr& p) = 0;
};
// Keeps nothing; stands in until the highlights ring exists.
class NoopHighlightRing : public HighlightRing {
 public:
  void push(const media::PacketPtr&) override {}
};

// The configuration fields the buffer reads, afresh on every use.
struct BufferSettings {
  std::string transitionUp = "filler";     // "filler" or "replay"
  std::string transitionDown = "jumpcut";  // "jumpcut" or "progressive"
  int progressivePercent = 20;
  int replayWindowSec = 10;
};

// Limits and timings; the defaults are the product's.
struct BufferLimits {
  std::size_t queueBytes = 734003200;    // 700 MiB
  std::size_t historyBytes = 134217728;  // 128 MiB
  // Twitch reconnection back-off after a write error: first wait, doubled up
  // to the cap.
  std::chrono::nanoseconds reconnectFirst = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(30);
};

struct BufferDeps {
  MediaOutputPtr out;                        // the opened Twitch side
  Clock* clock = nullptr;                    // time and sleeps
  StatusValues* status = nullptr;            // delayNs, activeFiller, stMode, ...
  std::function<BufferSettings()> settings;  // default settings when empty
  std::shared_ptr<HighlightRing> ring;       // none: nothing is copied
  LoggerPtr log;
  // Opens a fresh Twitch side after a write error. Empty: a write error ends
  // the writer (the publish stays up, packets keep queueing until OBS leaves).
  std::function<Result<MediaOutputPtr>()> redial;
  BufferLimits limits;
  // Called after each live packet is written, with the time of the write
  // (latency measurements); empty: nothing.
  std::function<void(const media::Packet&, Clock::TimePoint)> onLiveWritten;
};

// Packet classification on kind and first payload bytes.
bool isVideoSeqHeader(const media::Packet& p);
bool isAudioSeqHeader(const media::Packet& p);
bool isVideoKeyframe(const media::Packet& p);
// Setting clamps: replay window (below 1 means 10; then 5..60 s) and the
// progressive percent (0 or below means 20; above 100 means 100).
int replayWindowSeconds(int configured);
int progressivePercentClamped(int configured);

class DelayBuffer {
 public:
  enum class Mode { live = 0, filler = 1, replay = 2 };
  // One pass of the writer loop.
  enum class Step { more, idle, ended };

  explicit DelayBuffer(BufferDeps deps);
  DelayBuffer(const DelayBuffer&) = delete;
  DelayBuffer& operator=(const DelayBuffer&) = delete;

  // Queues one packet (connection thread).
  void push(media::PacketPtr p);
  // The writer loop; returns when closed (or, without redial, after a write
  // error). Faults inside are caught and logged.
  void run();
  // Marks the buffer closed, wakes run() and closes the current output.
  void close();

  // One pass of run(). wait=true blocks while the queue is empty (as run() does);
  // wait=false answers idle instead, so a test can drive the loop alone.
  Step step(bool wait);

  // Observers for tests and the benchmark.
  Mode mode() const { return mode_; }
  double speed() const { return speed_; }
  std::chrono::nanoseconds effDelay() const { return effDelay_; }
  std::size_t queuedBytes() const;
  std::size_t queuedPackets() const;
  std::size_t historyBytesNow() const;
  bool closed() const;
  bool reconnecting() const { return reconnecting_; }

 private:
  using TimePoint = Clock::TimePoint;
  using Dur = std::chrono::nanoseconds;

  BufferSettings settings() const;
  Dur replayWindow(const BufferSettings& s) const;

  // Writer-thread internals.
  void rampDelay(TimePoint now, Dur target);
  void setSpeed(double s);
  bool beginFill(TimePoint now);
  std::deque<media::PacketPtr>::iterator newestKeyframeGE(TimePoint now, Dur d);
  std::deque<media::PacketPtr>::iterator firstKeyframeFromFront();
  void dropBefore(std::deque<media::PacketPtr>::iterator k);
  Status emitLive(const media::PacketPtr& p);
  Status switchToFiller(TimePoint now);
  // Video then audio sequence header at `base`; empty ones are skipped.
  Status sendHeaders(const SharedBytes& video, const SharedBytes& audio, std::int64_t base);
  // Starts playing a filler or replay loop whose first frame goes out at `base`.
  void startLoop(Mode mode, std::int64_t base, TimePoint now);
  Status switchToLive();
  bool switchToReplay(TimePoint now);
  std::vector<media::PacketPtr> buildReplaySegLocked();
  Status pump(TimePoint now);
  Status pumpFiller(TimePoint now);
  Status pumpReplay(TimePoint now);
  Status send(media::PacketKind kind, std::int64_t outTs, const SharedBytes& payload);
  Status sendLiveHeaders(std::int64_t base);
  void sleepAtMost(Dur d);
  void popFrontLocked();
  // Write error: with redial, start reconnecting; without, end the loop.
  Step outputFailed(const Error& e);
  Step reconnectStep();

  BufferDeps d_;

  mutable std::mutex outMu_;  // guards out_ (the pointer only)
  MediaOutputPtr out_;

  FillerPtr curFiller_;

  mutable std::mutex mu_;  // guards: q_, bytes_, closed_, liveVideoSeqHeader_, liveAudioSeqHeader_,
                           // history_, historyBytes_
  std::condition_variable cond_;
  std::deque<media::PacketPtr> q_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  SharedBytes liveVideoSeqHeader_;
  SharedBytes liveAudioSeqHeader_;
  std::deque<media::PacketPtr> history_;
  std::size_t historyBytes_ = 0;

  // Writer thread only.
  Mode mode_ = Mode::live;
  bool started_ = false;
  bool sentAny_ = false;  // anything written in this publish (filler included)
  bool liveDiscontinuity_ = false;
  std::int64_t srcRef_ = 0;
  std::int64_t outRef_ = 0;
  double speed_ = 1;
  std::int64_t outMs_ = 0;     // timestamp of the last packet sent (speed changes pair it
                               // with lastSentSrc_)
  std::int64_t outMaxMs_ = 0;  // largest timestamp sent: a switch continues after it, so
                               // no stream goes back (audio may run ahead of video)
  std::int64_t lastSentSrc_ = 0;
  Dur effDelay_{0};
  TimePoint lastTick_{};
  bool haveTick_ = false;
  std::int64_t fillerOutBase_ = 0;
  TimePoint fillerWallStart_{};
  std::size_t fillerPos_ = 0;
  std::int64_t fillerLoop_ = 0;
  std::vector<media::PacketPtr> replaySeg_;

  // Reconnection after a write error (writer thread only).
  bool reconnecting_ = false;
  bool needResync_ = false;  // next live packet must be a keyframe after fresh headers
  Dur backoff_{0};
  TimePoint nextAttempt_{};
  std::string lastRedialErr_;
  std::optional<Error> sendErr_;  // last write error, until handled
};

}  // namespace brivo::relay
