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
// live sequence headers, the replay history and the writer role; it is
// released before any write, sleep or pump. Everything else belongs to
// whoever holds the writer role: the writer thread, except while it is parked.
// The writer parks when it has nothing to do but wait: live, at the delay
// asked for, nothing due. While it is parked, push() writes what is due
// itself (at delay 0, the packet just pushed), so a steady stream costs no
// thread switch per packet; its write never waits for the socket: what the
// socket cannot take at once is finished by the writer thread, under the
// write deadline. A parked writer wakes up on a switch to make, a handed
// back write or error, close(), or, when packets are queued, once the head
// is due (kPushGrace later while pushes keep coming and write it: the writer
// then only takes over from pushes that stopped), and at least once a second.
// A change of the requested delay wakes it too (pushes also notice one).
// Lock order: the status's dump targets, then mu_, then the highlight ring's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "media/packet.h"
#include "media/packet_sink.h"
#include "relay/classify.h"
#include "relay/filler_clip.h"
#include "relay/packet_ring.h"
#include "relay/status.h"

namespace brivo::relay {

// One message of a batch handed to MediaOutput::sendBatch.
struct OutMessage {
  media::PacketKind kind = media::PacketKind::audio;
  std::uint32_t timestamp = 0;
  SharedBytes payload;
};

// Where the buffer writes: RTMP messages on the published stream (audio on
// chunk stream 4, video on 6, "@setDataFrame" + payload on 8). Used by one
// thread at a time (whoever holds the buffer's writer role), except close().
class MediaOutput {
 public:
  virtual ~MediaOutput() = default;
  virtual Status send(media::PacketKind kind, std::uint32_t timestamp,
                      const SharedBytes& payload) = 0;
  // The messages in order, as one write where the output can. wait=false:
  // returns once the socket took what it could at once; when some is left,
  // pending() is true and finish() must write the rest (waiting, under the
  // write deadline) before anything else is sent. Default: send() each.
  virtual Status sendBatch(std::span<const OutMessage> batch, bool wait);
  virtual bool pending() const { return false; }
  virtual Status finish() { return okStatus(); }
  // Ends the connection; any thread, idempotent; interrupts a send in progress.
  virtual void close() = 0;
};
using MediaOutputPtr = std::shared_ptr<MediaOutput>;

// The highlights ring receives every packet while highlights are on. The
// buffer calls push with its own lock held.
using HighlightRing = media::PacketSink;
// Keeps nothing; stands in until the highlights ring exists.
class NoopHighlightRing : public HighlightRing {
 public:
  void push(const media::PacketPtr&) override {}
  void erase(std::span<const media::PacketPtr>) override {}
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
  // The longest a parked writer with packets queued waits before it looks
  // again by itself (see DelayBuffer).
  std::chrono::nanoseconds longestPark = std::chrono::seconds(1);
  // Once the queue has shrunk this much below its peak, the freed memory is
  // given back to the system (BufferDeps::releaseMemory).
  std::size_t releaseStep = 32u << 20;
};

struct BufferDeps {
  MediaOutputPtr out;                        // the opened Twitch side
  Clock* clock = nullptr;                    // time and sleeps
  RelayStatus* status = nullptr;             // delayNs, activeFiller, stMode, ...
  std::function<BufferSettings()> settings;  // default settings when empty
  std::shared_ptr<HighlightRing> ring;       // none: nothing is copied
  LoggerPtr log;
  // Opens a fresh Twitch side after a write error, or when `out` is empty
  // (Twitch unreachable when OBS started). Empty: a write error ends the
  // writer (the publish stays up, packets keep queueing until OBS leaves).
  std::function<Result<MediaOutputPtr>()> redial;
  // Gives memory freed since the last call back to the system; empty: nothing.
  std::function<void()> releaseMemory;
  BufferLimits limits;
  // Called after each live packet is written, with the time of the write
  // (latency measurements); empty: nothing.
  std::function<void(const media::Packet&, Clock::TimePoint)> onLiveWritten;
};

class DelayBuffer {
 public:
  enum class Mode { live = 0, filler = 1, replay = 2 };
  // One pass of the writer loop.
  enum class Step { more, idle, ended };

  explicit DelayBuffer(BufferDeps deps);
  ~DelayBuffer();
  DelayBuffer(const DelayBuffer&) = delete;
  DelayBuffer& operator=(const DelayBuffer&) = delete;

  // Queues packets (connection thread, in arrival order); while the writer
  // is parked, also writes what is due (see above), as one write.
  void push(std::span<const media::PacketPtr> ps);
  void push(media::PacketPtr p) { push(std::span<const media::PacketPtr>(&p, 1)); }
  // The writer loop; returns when closed (or, without redial, after a write
  // error). Faults inside are caught and logged.
  void run();
  // Marks the buffer closed, wakes run() and closes the current output.
  void close();
  // OBS has stopped: nothing more comes. The writer airs what is queued,
  // each packet at its time as before, and run() returns once the queue is
  // empty (close() still ends it at once).
  void drain();

  // Erases the last `n` of stream held and not aired (by arrival; a second
  // dump goes on before the first one's hole, so dumps add up): from the
  // queue and from the highlights ring. When the writer reaches the hole it
  // fills it as a raised delay is filled, then resumes live on the first
  // keyframe after it. Returns the stream removed (less than `n` when less
  // was held). Any thread.
  std::chrono::milliseconds dump(std::chrono::nanoseconds n);

  // One pass of run(). wait=true parks while there is nothing to do (as run()
  // does); wait=false never parks and answers idle on an empty queue, so a
  // test can drive the loop alone (push() then only queues).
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
  // Packets written by push() itself (the writer being parked).
  std::uint64_t pushWrites() const;
  // The writer thread is parked (see above).
  bool writerParked() const;
  // How late pushes may come (any thread): kInputPacing while a delay of at
  // least a second is asked for and in force, zero otherwise. Each wake-up
  // of the connection thread costs far more than the bytes it moves, so a
  // held delay takes its input a tenth of a second at a time.
  std::chrono::milliseconds inputPacing() const;
  static constexpr std::chrono::milliseconds kInputPacing{100};
  // While pushes come and write what is due, a parked writer with packets
  // queued looks again only this long after the head fell due (it takes
  // over from pushes that stopped coming).
  static constexpr std::chrono::milliseconds kPushGrace{250};

  // Most packets written in one batch.
  static constexpr std::size_t kMaxBatch = 32;

 private:
  using TimePoint = Clock::TimePoint;
  using Dur = std::chrono::nanoseconds;
  // Who may run the writer's logic and touch its state.
  enum class Role { writer, parked, pusher };

  BufferSettings settings() const;
  Dur replayWindow(const BufferSettings& s) const;

  // Writer-thread internals.
  void rampDelay(TimePoint now, Dur target);
  void rampDelayTo(TimePoint now, Dur target);
  void setSpeed(double s);
  bool beginFill(TimePoint now);
  std::deque<media::PacketPtr>::iterator newestKeyframeGE(TimePoint now, Dur d);
  std::deque<media::PacketPtr>::iterator firstKeyframeFromFront();
  void dropBefore(std::deque<media::PacketPtr>::iterator k);
  Status emitLive(const media::PacketPtr& p);
  // Writes `ps` (due live packets, in order) as one batch.
  Status emitLiveBatch(std::span<const media::PacketPtr> ps, bool wait);
  // The output timestamp of live packet `p`, sent next.
  std::int64_t liveTimestamp(const media::Packet& p);
  Dur targetDelay() const;
  // Writer thread, role held, mu_ held: parks while there is nothing to do
  // now. False once closed.
  bool awaitWork(std::unique_lock<std::mutex>& lk);
  // push() with mu_ held and the writer parked: writes what is due, or wakes
  // the writer when something else has to happen.
  void pushWriteLocked(std::unique_lock<std::mutex>& lk);
  // Writer thread: a write or an error a push left behind.
  Step takeOverOutput();
  MediaOutputPtr output() const;
  Status switchToFiller(TimePoint now);
  // Video then audio sequence header at `base`; empty ones are skipped.
  Status sendHeaders(const SharedBytes& video, const SharedBytes& audio, std::int64_t base);
  // Starts playing a filler or replay loop whose first frame goes out at `base`.
  void startLoop(Mode mode, std::int64_t base, TimePoint now);
  Status switchToLive();
  bool switchToReplay(TimePoint now);
  // The replay segment: the aired history's last window, from its first keyframe.
  std::vector<media::PacketPtr> buildReplaySeg();
  // replayRel_ for replaySeg_.
  void replayTimes();
  // Keeps a live packet just handed to the output in the aired history.
  void keepAired(const media::PacketPtr& p);
  // Fills `m` for live packet `p` (timestamp, and for catch-up its scaled
  // composition offset); false when `p` is left out (catch-up audio).
  bool liveMessage(const media::PacketPtr& p, OutMessage& m);
  // Records a write's timestamps (largest decoding and presentation times).
  void noteSent(media::PacketKind kind, std::int64_t outTs, const ByteVec& payload);
  // Where a new segment starts: after the largest timestamp and the largest
  // presentation time sent.
  std::int64_t switchBase() const;
  // Filler or replay: the next loop of the clip or segment.
  void nextLoop();
  Status pump(TimePoint now);
  Status pumpFiller(TimePoint now);
  Status pumpReplay(TimePoint now);
  Result<bool> sendLoopFrame(TimePoint now, std::int64_t rel, media::PacketKind kind,
                             const SharedBytes& payload);
  Status send(media::PacketKind kind, std::int64_t outTs, const SharedBytes& payload);
  Status sendLiveHeaders(std::int64_t base);
  void sleepAtMost(Dur d);
  void popFrontLocked();
  // mu_ held: the head comes after a dump's hole (the packets before it aired).
  bool headAtHoleLocked() const;
  // Write error: with redial, start reconnecting; without, end the loop.
  Step outputFailed(const Error& e);
  // Output lost: the packets of the write that failed, back to the keyframe
  // they follow, go back to the front of the queue.
  void requeueUnsent();
  // Writer, mu_ not held: gives memory back once the queue shrank enough.
  void releaseIfShrunk();
  Step reconnectStep();

  BufferDeps d_;
  std::uint64_t delayListener_ = 0;  // on d_.status->delayChanged

  mutable std::mutex outMu_;  // guards out_ (the pointer only)
  MediaOutputPtr out_;

  FillerPtr curFiller_;

  mutable std::mutex mu_;  // guards: q_, bytes_, closed_, liveVideoSeqHeader_, liveAudioSeqHeader_,
                           // role_, parkedLive_, parkedDelay_,
                           // writerWaiting_, pushedWhileParked_, delayChanged_,
                           // pushWrites_, draining_, peakBytes_, holes_, lastTakenRecv_
  std::condition_variable cond_;
  Role role_ = Role::writer;
  bool parkedLive_ = false;         // while parked: push() may write what is due
  Dur parkedDelay_{0};              // while parked: the delay in force
  bool writerWaiting_ = false;      // the writer wants the role back from a push
  bool pushedWhileParked_ = false;  // a push came since the writer last parked
  bool delayChanged_ = false;       // the requested delay changed while the writer was parked
  std::uint64_t pushWrites_ = 0;
  std::deque<media::PacketPtr> q_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool draining_ = false;
  std::size_t peakBytes_ = 0;  // the queue's largest size since memory was last given back
  SharedBytes liveVideoSeqHeader_;
  SharedBytes liveAudioSeqHeader_;
  // Dumps not reached yet, oldest first: arrival times [from, at] of the
  // stream erased. The packets queued after one arrived at `from` or later.
  struct Hole {
    TimePoint from;
    TimePoint at;
  };
  std::deque<Hole> holes_;
  TimePoint lastTakenRecv_{};     // arrival of the last packet taken off the queue's front
  std::uint64_t dumpTarget_ = 0;  // in d_.status->dumpTargets

  // Writer thread only.
  Mode mode_ = Mode::live;
  bool started_ = false;
  bool sentAny_ = false;  // anything written in this publish (filler included)
  bool liveDiscontinuity_ = false;
  std::int64_t srcRef_ = 0;
  std::int64_t outRef_ = 0;
  double speed_ = 1;
  std::int64_t outMs_ = 0;        // timestamp of the last packet sent (speed changes pair it
                                  // with lastSentSrc_)
  std::int64_t outMaxMs_ = 0;     // largest timestamp sent: a switch continues after it, so
                                  // no stream goes back (audio may run ahead of video)
  std::int64_t outPtsMaxMs_ = 0;  // largest presentation time sent (video: + composition offset)
  double audioCredit_ = 0;
  bool sawCts_ = false;        // the stream has frames shown out of decoding order
  bool speedPending_ = false;  // a new speed waits for the next keyframe (see setSpeed)
  double nextSpeed_ = 1;       // catch-up: audio frames owed to the output (see liveMessage)
  std::int64_t lastSentSrc_ = 0;
  // The live packets aired, oldest first: the replay's source. Bounded by
  // historyWindow_ (the replay window, read once per write) and the byte limit.
  PacketRing history_;
  std::size_t historyBytes_ = 0;
  std::atomic<std::size_t> historyBytesSeen_{0};  // historyBytes_, for observers
  Dur historyWindow_{std::chrono::seconds(10)};
  // The first packet of the write in progress, until it is known sent
  // (an outage resumes from the keyframe before it).
  const media::Packet* unsentFrom_ = nullptr;
  Dur effDelay_{0};
  std::atomic<std::int64_t> effDelayNs_{0};  // effDelay_, for inputPacing()
  TimePoint lastTick_{};
  bool haveTick_ = false;
  std::int64_t fillerOutBase_ = 0;
  TimePoint fillerWallStart_{};
  std::size_t fillerPos_ = 0;
  std::int64_t fillerLoop_ = 0;
  std::vector<media::PacketPtr> replaySeg_;
  std::vector<std::int64_t> replayRel_;  // each packet's time in the loop (ms from its start)
  std::vector<media::PacketPtr> due_;    // packets being written (kept between uses)
  std::vector<OutMessage> batch_;
  // Left by a push for the writer (set and read with the role held).
  bool outPending_ = false;       // a write in progress
  std::optional<Error> pushErr_;  // a write error
  bool failed_ = false;           // a fault: the writer ends as run() does after one

  // Reconnection after a write error (writer thread only).
  std::atomic<bool> reconnecting_{false};  // read by observers on other threads
  bool needResync_ = false;  // next live packet must be a keyframe after fresh headers
  Dur backoff_{0};
  TimePoint nextAttempt_{};
  std::string lastRedialErr_;
  // After an outage: what was queued when the output failed (up to the
  // arrival time below) airs at the grown delay before a jump cut may drop
  // anything.
  bool holding_ = false;
  TimePoint holdUntil_{};
  std::optional<Error> sendErr_;  // last write error, until handled
};

}  // namespace brivo::relay
