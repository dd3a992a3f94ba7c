// Delay buffer timelines under a fake clock: a synthetic 30 fps stream (video
// every 33 ms, keyframe every 2 s, audio 5 ms after each video frame) is
// pushed as its packets "arrive", the buffer is stepped alone, and a recording
// output keeps (kind, timestamp, payload identity, wall time) of every write.
#include "relay/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations made by the calling thread (the steady write path must not allocate).
static thread_local std::uint64_t tlAllocs = 0;
void* operator new(size_t n) {
  ++tlAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brivo::relay {
namespace {

using namespace std::chrono_literals;
using Dur = std::chrono::nanoseconds;

struct Sent {
  media::PacketKind kind;
  std::uint32_t ts;
  const ByteVec* id;
  Dur at;               // wall time since the harness start
  SharedBytes payload;  // kept: a rewritten payload lives only here
  std::int32_t cts;     // video: composition offset as written
};

class RecordingOutput : public MediaOutput {
 public:
  RecordingOutput(FakeClock& c, Clock::TimePoint t0) : clock_(c), t0_(t0) {}
  Status send(media::PacketKind kind, std::uint32_t ts, const SharedBytes& payload) override {
    if (throwOnSend) throw std::runtime_error("boom");
    if (failAt >= 0 && static_cast<int>(sent.size()) >= failAt) return Error("connexion perdue");
    sent.push_back(
        {kind, ts, payload.get(), clock_.now() - t0_, payload,
         kind == media::PacketKind::video && payload ? videoCompositionOffset(*payload) : 0});
    return okStatus();
  }
  void close() override { closed = true; }

  std::vector<Sent> sent;
  int failAt = -1;
  bool throwOnSend = false;
  std::atomic<bool> closed{false};

 private:
  FakeClock& clock_;
  Clock::TimePoint t0_;
};

SharedBytes bytes(std::initializer_list<std::uint8_t> head, int tag) {
  ByteVec v(head);
  v.push_back(static_cast<std::uint8_t>(tag & 0xFF));
  v.push_back(static_cast<std::uint8_t>((tag >> 8) & 0xFF));
  return makeShared(std::move(v));
}

class RecordingRing : public HighlightRing {
 public:
  void push(const media::PacketPtr& p) override { got.push_back(p); }
  void erase(std::span<const media::PacketPtr> ps) override {
    for (const auto& p : ps) std::erase(got, p);
  }
  std::vector<media::PacketPtr> got;
};

struct Harness {
  FakeClock clock;
  Clock::TimePoint t0 = clock.now();
  RelayStatus st;
  BufferSettings settings;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>(clock, t0);
  std::shared_ptr<RecordingRing> ring = std::make_shared<RecordingRing>();
  std::function<Result<MediaOutputPtr>()> redial;
  BufferLimits limits;
  bool noOutput = false;  // the buffer starts without a Twitch side
  int releases = 0;       // memory given back (outlives buf)
  std::unique_ptr<DelayBuffer> buf;

  std::vector<media::PacketPtr> script;         // in arrival order
  std::map<const ByteVec*, std::size_t> index;  // payload -> script index
  std::map<ByteVec, std::size_t> byContent;     // video payload without its offset -> index
  std::size_t next = 0;
  std::vector<std::pair<Dur, double>> delays;  // (when, seconds)
  std::vector<std::pair<Dur, std::function<void(Harness&)>>> actions;

  // The stream: video at src 1000 + 33 i arriving at 33 i ms, keyframe every
  // `gop` frames, sequence headers first, audio 5 ms after each video frame.
  // With B-frames (gop 61): decoding order I P B B P B B ..., each frame
  // carrying its composition offset (I 33, P 99, B 0 ms).
  void stream(Dur length, int gop = 60, bool bframes = false) {
    auto add = [&](media::PacketKind k, std::uint32_t ts, Dur at, SharedBytes b) {
      auto p = std::make_shared<media::Packet>();
      p->kind = k;
      p->timestamp = ts;
      p->payload = std::move(b);
      p->recvAt = t0 + at;
      index[p->payload.get()] = script.size();
      if (k == media::PacketKind::video && p->payload->size() == 7)
        byContent[contentKey(*p->payload)] = script.size();
      script.push_back(p);
    };
    add(media::PacketKind::metadata, 1000, 0ms, bytes({0x02, 0x00}, 0));
    add(media::PacketKind::video, 1000, 0ms, bytes({0x17, 0x00}, 1));
    add(media::PacketKind::audio, 1000, 0ms, bytes({0xAF, 0x00}, 2));
    if (bframes) gop = 61;
    for (int i = 0; Dur(33ms * i) < length; ++i) {
      const bool key = i % gop == 0;
      SharedBytes v = bytes({std::uint8_t(key ? 0x17 : 0x27), 0x01}, i);
      if (bframes) {
        const int g = i % gop;
        const int cts = g == 0 ? 33 : (g - 1) % 3 == 0 ? 99 : 0;
        ByteVec b = {std::uint8_t(key ? 0x17 : 0x27), 0x01, 0, 0, std::uint8_t(cts)};
        b.insert(b.end(), v->begin() + 2, v->end());
        v = makeShared(std::move(b));
      }
      add(media::PacketKind::video, 1000 + 33 * i, 33ms * i, v);
      add(media::PacketKind::audio, 1000 + 33 * i + 5, 33ms * i, bytes({0xAF, 0x01}, i));
    }
  }

  static ByteVec contentKey(const ByteVec& b) {
    ByteVec k = b;
    if (k.size() >= 5) k[2] = k[3] = k[4] = 0;
    return k;
  }

  void make() {
    st.stFillerEnabled = true;
    BufferDeps d;
    if (!noOutput) d.out = out;
    d.releaseMemory = [this] { ++releases; };
    d.clock = &clock;
    d.status = &st;
    d.settings = [this] { return settings; };
    d.ring = ring;
    d.log = log;
    d.redial = redial;
    d.limits = limits;
    buf = std::make_unique<DelayBuffer>(std::move(d));
  }

  Dur now() const { return clock.now() - t0; }

  void runUntil(Dur end) {
    if (!buf) make();
    while (now() < end) {
      while (!delays.empty() && delays.front().first <= now()) {
        st.delayNs = static_cast<int64_t>(delays.front().second * 1e9);
        delays.erase(delays.begin());
      }
      while (!actions.empty() && actions.front().first <= now()) {
        auto f = actions.front().second;
        actions.erase(actions.begin());
        f(*this);
      }
      while (next < script.size() && script[next]->recvAt <= clock.now()) buf->push(script[next++]);
      auto r = buf->step(false);
      if (r == DelayBuffer::Step::ended) return;
      if (r == DelayBuffer::Step::idle) {
        Dur to = end;
        if (next < script.size()) to = std::min(to, Dur(script[next]->recvAt - t0));
        if (!delays.empty()) to = std::min(to, delays.front().first);
        clock.advance(std::max<Dur>(to - now(), 1ms));
      }
    }
  }

  // Script index of a sent payload, or -1 for filler/other payloads.
  long idx(const Sent& s) const {
    if (auto it = index.find(s.id); it != index.end()) return static_cast<long>(it->second);
    if (s.kind == media::PacketKind::video && s.payload && s.payload->size() == 7) {
      if (auto it = byContent.find(contentKey(*s.payload)); it != byContent.end())
        return static_cast<long>(it->second);
    }
    return -1;
  }
  const std::vector<Sent>& sent() const { return out->sent; }
};

std::shared_ptr<Filler> makeFiller(int frames, std::uint32_t stepMs, int tag) {
  auto f = std::make_shared<Filler>();
  f->videoSeqHeader = bytes({0x17, 0x00}, 9000 + tag);
  f->audioSeqHeader = bytes({0xAF, 0x00}, 9100 + tag);
  for (int i = 0; i < frames; ++i) {
    f->frames.push_back({media::PacketKind::video,
                         bytes({std::uint8_t(i == 0 ? 0x17 : 0x27), 0x01}, 10000 * tag + i),
                         static_cast<std::uint32_t>(i * stepMs)});
  }
  f->durationMs = static_cast<std::uint32_t>((frames - 1) * stepMs);
  return f;
}

bool isFillerPayload(const Filler& f, const ByteVec* id) {
  if (id == f.videoSeqHeader.get() || id == f.audioSeqHeader.get()) return true;
  for (const auto& fr : f.frames)
    if (fr.payload.get() == id) return true;
  return false;
}

// Checks every timeline must pass: timestamps never go backwards and every
// payload written is one that was pushed or a filler frame, by identity.
void checkCommon(const Harness& h, const std::vector<FillerPtr>& fillers = {}) {
  for (std::size_t i = 1; i < h.sent().size(); ++i) {
    ASSERT_GE(h.sent()[i].ts, h.sent()[i - 1].ts) << "timestamp went backwards at write " << i;
  }
  for (const auto& s : h.sent()) {
    bool known = h.idx(s) >= 0;
    for (const auto& f : fillers) known = known || isFillerPayload(*f, s.id);
    ASSERT_TRUE(known) << "payload not pushed by the test (copied?)";
  }
}

bool isHeaderWrite(const Sent& s) {
  return s.payload && s.payload->size() >= 2 && (*s.payload)[1] == 0;
}

// What a player shows: video decoding times strictly increase; each
// keyframe (where a switch, a loop or a jump cut begins) is shown after
// every frame written before it; the live frames shown in presentation order
// are the source's frames in its presentation order.
void checkPresentation(const Harness& h) {
  std::int64_t lastDts = -1, maxPts = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> live;  // (output pts, source pts)
  std::set<long> seen;
  for (std::size_t i = 0; i < h.sent().size(); ++i) {
    const Sent& s = h.sent()[i];
    if (s.kind != media::PacketKind::video || isHeaderWrite(s)) continue;
    const std::int64_t dts = s.ts, pts = dts + s.cts;
    ASSERT_GT(dts, lastDts) << "video decoding time repeated or went back at write " << i;
    media::Packet probe;
    probe.kind = s.kind;
    probe.payload = s.payload;
    if (isVideoKeyframe(probe))
      ASSERT_GT(pts, maxPts) << "keyframe at write " << i << " shown before earlier frames";
    lastDts = dts;
    maxPts = std::max(maxPts, pts);
    const long x = h.idx(s);
    if (x >= 0 && seen.insert(x).second) {
      const auto& src = *h.script[x];
      live.push_back({pts, std::int64_t(src.timestamp) + compositionOffset(src)});
    }
  }
  std::sort(live.begin(), live.end());
  for (std::size_t i = 1; i < live.size(); ++i) {
    ASSERT_GT(live[i].first, live[i - 1].first) << "presentation time repeated";
    ASSERT_GT(live[i].second, live[i - 1].second) << "live frames shown out of order";
  }
}

// Each pushed packet first goes out in the order it arrived (a replay shows
// again only what already aired).
void checkFirstWritesInOrder(const Harness& h) {
  std::set<long> seen;
  long last = -1;
  for (std::size_t i = 0; i < h.sent().size(); ++i) {
    const long x = h.idx(h.sent()[i]);
    if (x < 3 || !seen.insert(x).second) continue;  // headers, or shown again
    ASSERT_GT(x, last) << "packet " << x << " shown before packet " << last << " aired";
    last = x;
  }
}

// First write whose payload is a pushed packet, at or after `from`.
std::size_t firstLiveFrom(const Harness& h, std::size_t from) {
  for (std::size_t i = from; i < h.sent().size(); ++i)
    if (h.idx(h.sent()[i]) >= 0) return i;
  return h.sent().size();
}

struct TimelineCase {
  std::string name;
  std::function<void(Harness&)> setup;
  Dur runFor;
  std::function<void(Harness&)> check;
};

class Timeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, Runs) {
  Harness h;
  GetParam().setup(h);
  h.runUntil(GetParam().runFor);
  GetParam().check(h);
}

std::vector<TimelineCase> timelineCases() {
  return {
      {"DelayZeroOutputIsInput", [](Harness& h) { h.stream(3s); }, 4s,
       [](Harness& h) {
         checkCommon(h);
         ASSERT_EQ(h.sent().size(), h.script.size());
         for (std::size_t i = 0; i < h.sent().size(); ++i) {
           EXPECT_EQ(h.idx(h.sent()[i]), static_cast<long>(i));
           EXPECT_EQ(h.sent()[i].ts, h.script[i]->timestamp - 1000) << i;  // 1000 -> 0, 1033 -> 33
           EXPECT_EQ(h.sent()[i].kind, h.script[i]->kind);
           EXPECT_EQ(h.sent()[i].at, Dur(h.script[i]->recvAt - h.t0));  // written when seen
         }
         EXPECT_EQ(h.sent()[3].ts, 0u);
         EXPECT_EQ(h.sent()[5].ts, 33u);
         EXPECT_EQ(h.st.stMode.load(), 0);
       }},
      {"RaiseTo30sWithFillerThenLiveOnDueKeyframe",
       [](Harness& h) {
         h.stream(45s);
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {5s + 10ms, 30}};
         h.actions = {{20s, [](Harness& h) { EXPECT_EQ(h.st.stMode.load(), 1); }}};
       },
       45s,
       [](Harness& h) {
         FillerPtr f = h.st.activeFiller.load();
         checkCommon(h, {f});
         // Find the switch: first write that is a filler payload.
         std::size_t s = 0;
         while (s < h.sent().size() && h.idx(h.sent()[s]) >= 0) ++s;
         ASSERT_LT(s, h.sent().size());
         const std::uint32_t last = h.sent()[s - 1].ts;
         EXPECT_EQ(h.sent()[s].id, f->videoSeqHeader.get());
         EXPECT_EQ(h.sent()[s].ts, last + 16);
         EXPECT_EQ(h.sent()[s + 1].id, f->audioSeqHeader.get());
         EXPECT_EQ(h.sent()[s + 1].ts, last + 16);
         EXPECT_EQ(h.sent()[s + 2].id, f->frames[0].payload.get());
         EXPECT_EQ(h.sent()[s + 3].id, f->frames[1].payload.get());
         EXPECT_EQ(h.sent()[s + 3].ts, last + 56);  // 40 ms into the clip
         EXPECT_LT(h.sent()[s].at, 5s + 100ms);     // filler starts at once
         // Live resumes: last filler write, then live headers +16, keyframe +32.
         std::size_t r = firstLiveFrom(h, s);
         ASSERT_LT(r + 2, h.sent().size());
         const std::uint32_t lastFill = h.sent()[r - 1].ts;
         EXPECT_TRUE(isFillerPayload(*f, h.sent()[r - 1].id));
         EXPECT_EQ(h.idx(h.sent()[r]), 1);  // live video sequence header
         EXPECT_EQ(h.sent()[r].ts, lastFill + 16);
         EXPECT_EQ(h.idx(h.sent()[r + 1]), 2);  // live audio sequence header
         const auto& kf = *h.script[h.idx(h.sent()[r + 2])];
         EXPECT_TRUE(isVideoKeyframe(kf));
         EXPECT_EQ(h.sent()[r + 2].ts, lastFill + 32);
         // It is the first keyframe after the raise, written once 30 s old.
         EXPECT_EQ(kf.recvAt - h.t0, Dur(33ms * 180));
         EXPECT_GE(h.sent()[r + 2].at, Dur(33ms * 180) + 30s);
         EXPECT_LT(h.sent()[r + 2].at, Dur(33ms * 180) + 30s + 100ms);
         // Then live follows with the source spacing, nothing skipped.
         for (std::size_t i = r + 3; i < h.sent().size(); ++i) {
           ASSERT_EQ(h.idx(h.sent()[i]), h.idx(h.sent()[i - 1]) + 1);
           ASSERT_EQ(h.sent()[i].ts - h.sent()[r + 2].ts,
                     h.script[h.idx(h.sent()[i])]->timestamp - kf.timestamp);
         }
         EXPECT_EQ(h.st.stMode.load(), 0);
         EXPECT_EQ(h.log->count(">>> Filler activé (montée en différé)."), 1u);
         EXPECT_EQ(h.log->count(">>> Retour au flux live (différé établi)."), 1u);
       }},
      {"RaiseByHalfSecondPausesWithoutFiller",
       [](Harness& h) {
         h.stream(6s);
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {3s, 0.5}};
       },
       7s,
       [](Harness& h) {
         checkCommon(h);  // no filler payload at all
         ASSERT_EQ(h.sent().size(), h.script.size());
         Dur maxGap{0};
         for (std::size_t i = 0; i < h.sent().size(); ++i) {
           EXPECT_EQ(h.sent()[i].ts, h.script[i]->timestamp - 1000);  // no discontinuity
           if (i) maxGap = std::max(maxGap, h.sent()[i].at - h.sent()[i - 1].at);
         }
         EXPECT_GE(maxGap, 480ms);
         EXPECT_LE(maxGap, 560ms);
       }},
      {"RaiseWithFillerDisabledPausesForWholeDifference",
       [](Harness& h) {
         h.stream(12s);
         h.make();
         h.st.stFillerEnabled = false;
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {3s, 5}};
       },
       12s,
       [](Harness& h) {
         checkCommon(h);
         Dur maxGap{0};
         for (std::size_t i = 1; i < h.sent().size(); ++i)
           maxGap = std::max(maxGap, h.sent()[i].at - h.sent()[i - 1].at);
         EXPECT_GE(maxGap, 4950ms);
         EXPECT_LE(maxGap, 5050ms);
         for (std::size_t i = 0; i < h.sent().size(); ++i)
           EXPECT_EQ(h.sent()[i].ts, h.script[h.idx(h.sent()[i])]->timestamp - 1000);
         EXPECT_FALSE(h.log->contains("Filler activé"));
       }},
      {"ReplayLoopsLastWindowFromKeyframe",
       [](Harness& h) {
         h.stream(40s);
         h.settings.transitionUp = "replay";
         h.settings.replayWindowSec = 10;
         h.delays = {{0s, 0}, {15s, 20}};
       },
       30s,
       [](Harness& h) {
         checkCommon(h);
         std::size_t s = 1;
         while (s < h.sent().size() && h.idx(h.sent()[s]) == h.idx(h.sent()[s - 1]) + 1) ++s;
         ASSERT_LT(s + 3, h.sent().size());
         const std::uint32_t last = h.sent()[s - 1].ts;
         EXPECT_EQ(h.idx(h.sent()[s]), 1);  // live headers at last + 16
         EXPECT_EQ(h.idx(h.sent()[s + 1]), 2);
         EXPECT_EQ(h.sent()[s].ts, last + 16);
         const auto& first = *h.script[h.idx(h.sent()[s + 2])];
         EXPECT_TRUE(isVideoKeyframe(first));
         EXPECT_EQ(h.sent()[s + 2].ts, last + 16);
         // The segment starts at the first keyframe of the last 10 s (arrival 6 s).
         EXPECT_EQ(first.recvAt - h.t0, Dur(33ms * 180));
         // It loops: the first replayed keyframe is written more than once.
         std::size_t times = 0;
         for (const auto& x : h.sent()) times += x.id == first.payload.get();
         EXPECT_GE(times, 2u);
         EXPECT_EQ(h.st.stMode.load(), 1);
         EXPECT_TRUE(h.log->contains(">>> Replay activé : "));
         EXPECT_TRUE(h.log->contains("rejoués en boucle."));
       }},
      {"ReplayWithoutKeyframeInWindowUsesFiller",
       [](Harness& h) {
         h.stream(20s, 100000);  // one keyframe, at the start
         h.settings.transitionUp = "replay";
         h.settings.replayWindowSec = 3;  // means 5
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {10s, 15}};
       },
       12s,
       [](Harness& h) {
         EXPECT_FALSE(h.log->contains("Replay activé"));
         EXPECT_EQ(h.log->count(">>> Filler activé (montée en différé)."), 1u);
         EXPECT_EQ(h.buf->mode(), DelayBuffer::Mode::filler);
       }},
      {"JumpCutKeepsNewestDueKeyframe",
       [](Harness& h) {
         h.stream(50s);
         h.settings.transitionDown = "jumpcut";
         h.delays = {{0s, 30}, {41s, 0}};
       },
       42s,
       [](Harness& h) {
         checkCommon(h);
         std::size_t c = 1;
         while (c < h.sent().size() && h.idx(h.sent()[c]) == h.idx(h.sent()[c - 1]) + 1) ++c;
         ASSERT_LT(c, h.sent().size());
         EXPECT_EQ(h.sent()[0].ts, 0u);  // first live packet at 0, 30 s late
         EXPECT_GE(h.sent()[0].at, 30s);
         const auto& kf = *h.script[h.idx(h.sent()[c])];
         EXPECT_TRUE(isVideoKeyframe(kf));
         EXPECT_EQ(kf.recvAt - h.t0, Dur(33ms * 1200));  // newest keyframe by 41 s: arrival 39.6 s
         EXPECT_EQ(h.sent()[c].ts, h.sent()[c - 1].ts + 16);
         EXPECT_LT(h.sent()[c].at, 41s + 60ms);
       }},
      {"JumpCutWithinThresholdDropsNothing",
       [](Harness& h) {
         h.stream(50s);
         h.delays = {{0s, 30}, {40s, 29}};
       },
       45s,
       [](Harness& h) {
         checkCommon(h);
         for (std::size_t i = 0; i < h.sent().size(); ++i) {
           ASSERT_EQ(h.idx(h.sent()[i]), static_cast<long>(i));
           ASSERT_EQ(h.sent()[i].ts, h.script[i]->timestamp - 1000);
         }
         EXPECT_GT(h.sent().size(), 900u);  // everything that arrived by 15.x s
       }},
      {"ProgressiveCatchUpAt20Percent",
       [](Harness& h) {
         h.stream(80s);
         h.settings.transitionDown = "progressive";
         h.settings.progressivePercent = 20;
         h.delays = {{0s, 10}, {20s, 0}};
       },
       80s,
       [](Harness& h) {
         checkCommon(h);
         // No video frame dropped, in order.
         std::vector<long> want, got;
         for (std::size_t i = 0; i < h.script.size(); ++i)
           if (h.script[i]->kind != media::PacketKind::audio) want.push_back(long(i));
         for (const auto& s : h.sent())
           if (s.kind != media::PacketKind::audio) got.push_back(h.idx(s));
         ASSERT_EQ(got, want);
         // During the catch-up, the audio kept lasts as long as the picture
         // (each source audio frame holds 33 ms of sound): frames are left
         // out evenly, one in 1.2.
         std::int64_t firstTs = -1, lastTs = -1;
         std::size_t audio = 0;
         for (const auto& s : h.sent()) {
           if (s.at < 22s || s.at > 68s) continue;
           if (s.kind == media::PacketKind::audio) ++audio;
           if (s.kind != media::PacketKind::video) continue;
           if (firstTs < 0) firstTs = s.ts;
           lastTs = s.ts;
         }
         const double ratio = double(audio) * 33.0 / double(lastTs - firstTs);
         EXPECT_NEAR(ratio, 1.0, 0.03) << audio << " audio frames over " << lastTs - firstTs;
         // Video spacing: 33 ms before 20 s and after the catch-up, 27-28 ms during it.
         std::vector<std::pair<Dur, int>> steps;
         const Sent* prev = nullptr;
         for (const auto& s : h.sent()) {
           if (s.kind != media::PacketKind::video || h.idx(s) < 3) continue;
           if (prev) steps.push_back({s.at, static_cast<int>(s.ts - prev->ts)});
           prev = &s;
         }
         for (auto [at, d] : steps) {
           if (at < 20s || at > 71s) {
             ASSERT_EQ(d, 33) << "at " << at.count();
           } else if (at > 21s && at < 69s) {
             ASSERT_TRUE(d == 27 || d == 28) << d << " at " << at.count();
           }
         }
         EXPECT_EQ(h.buf->speed(), 1.0);
         EXPECT_EQ(h.buf->effDelay(), Dur(0));
       }},
      {"RegeneratedFillerTakenUpAtLoopBoundary",
       [](Harness& h) {
         h.stream(20s);
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {2s, 30}};
         h.actions = {
             {2s + 500ms + 100ms, [](Harness& h) { h.st.activeFiller = makeFiller(5, 40, 2); }}};
       },
       5s,
       [](Harness& h) {
         FillerPtr f2 = h.st.activeFiller.load();
         // The old clip's frames, then at its loop end the new headers at last + 16.
         std::size_t n = 0;
         while (n < h.sent().size() && h.sent()[n].id != f2->videoSeqHeader.get()) ++n;
         ASSERT_LT(n + 3, h.sent().size());
         EXPECT_GE(h.sent()[n].at, 2s + 500ms + 100ms);
         const Sent& before = h.sent()[n - 1];
         EXPECT_EQ(h.idx(before), -1);
         EXPECT_GE(before.at, 2s + 720ms);  // old clip's last frame of its current loop
         EXPECT_EQ(h.sent()[n].ts, before.ts + 16);
         EXPECT_EQ(h.sent()[n + 1].id, f2->audioSeqHeader.get());
         EXPECT_EQ(h.sent()[n + 2].id, f2->frames[0].payload.get());
         EXPECT_EQ(h.sent()[n + 2].ts, before.ts + 16);
         EXPECT_EQ(h.sent()[n + 3].ts, before.ts + 56);
         for (std::size_t i = 1; i < h.sent().size(); ++i)
           ASSERT_GE(h.sent()[i].ts, h.sent()[i - 1].ts);
       }},
      {"FillerBeforeAnyLiveThenLiveContinuesTimeline",
       [](Harness& h) {
         h.stream(15s);
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 5}};
       },
       8s,
       [](Harness& h) {
         FillerPtr f = h.st.activeFiller.load();
         checkCommon(h, {f});
         EXPECT_EQ(h.sent()[0].ts, 16u);  // filler headers: 0 + 16
         std::size_t r = firstLiveFrom(h, 0);
         ASSERT_LT(r + 2, h.sent().size());
         EXPECT_EQ(h.sent()[r + 2].ts, h.sent()[r].ts + 16);
       }},
      {"ReplayShowsOnlyWhatAired",
       [](Harness& h) {
         h.stream(70s);
         h.settings.transitionUp = "replay";
         h.settings.replayWindowSec = 10;
         h.delays = {{0s, 30}, {45s, 60}};  // at 45 s viewers have seen up to 15 s
       },
       60s,
       [](Harness& h) {
         checkCommon(h);
         EXPECT_TRUE(h.log->contains(">>> Replay activé : "));
         checkFirstWritesInOrder(h);
         // The loop is made of the last 10 s that aired, nothing newer.
         std::size_t s = 1;
         while (s < h.sent().size() && h.idx(h.sent()[s]) == h.idx(h.sent()[s - 1]) + 1) ++s;
         ASSERT_LT(s + 2, h.sent().size());
         const long lastAired = h.idx(h.sent()[s - 1]);
         for (std::size_t i = s; i < h.sent().size(); ++i) {
           const long x = h.idx(h.sent()[i]);
           ASSERT_LE(x, lastAired) << "write " << i;
           if (x > 2) ASSERT_GE(h.script[x]->recvAt, h.script[lastAired]->recvAt - 10s);
         }
       }},
      {"ReplayChosenJustBeforeRaisingReplaysWhatAired",
       [](Harness& h) {
         h.stream(40s);
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {20s + 10ms, 15}};
         h.actions = {{20s, [](Harness& h) {
                         h.settings.transitionUp = "replay";
                         h.settings.replayWindowSec = 8;
                       }}};
       },
       30s,
       [](Harness& h) {
         checkCommon(h, {h.st.activeFiller.load()});
         EXPECT_FALSE(h.log->contains("Filler activé"));
         ASSERT_TRUE(h.log->contains(">>> Replay activé : "));
         // The replayed segment starts at the first keyframe of the last 8 s aired.
         std::size_t s = 1;
         while (s < h.sent().size() && h.idx(h.sent()[s]) == h.idx(h.sent()[s - 1]) + 1) ++s;
         ASSERT_LT(s + 2, h.sent().size());
         const auto& first = *h.script[h.idx(h.sent()[s + 2])];
         EXPECT_TRUE(isVideoKeyframe(first));
         EXPECT_EQ(first.recvAt - h.t0, Dur(33ms * 420));  // the first keyframe after 20 s - 8 s
         checkFirstWritesInOrder(h);
       }},
      {"BFramesFillerThenLive",
       [](Harness& h) {
         h.stream(30s, 0, true);
         h.st.activeFiller = makeFiller(10, 40, 1);
         h.delays = {{0s, 0}, {5s, 8}};
       },
       30s,
       [](Harness& h) {
         checkCommon(h, {h.st.activeFiller.load()});
         EXPECT_TRUE(h.log->contains(">>> Retour au flux live"));
         checkPresentation(h);
       }},
      {"BFramesReplayLoops",
       [](Harness& h) {
         h.stream(40s, 0, true);
         h.settings.transitionUp = "replay";
         h.settings.replayWindowSec = 5;
         h.delays = {{0s, 0}, {12s, 20}};
       },
       30s,
       [](Harness& h) {
         checkCommon(h);
         checkPresentation(h);
       }},
      {"BFramesJumpCut",
       [](Harness& h) {
         h.stream(30s, 0, true);
         h.delays = {{0s, 10}, {20s, 0}};
       },
       25s,
       [](Harness& h) {
         checkCommon(h);
         checkPresentation(h);
       }},
      {"BFramesProgressiveCatchUp",
       [](Harness& h) {
         h.stream(40s, 0, true);
         h.settings.transitionDown = "progressive";
         h.settings.progressivePercent = 100;
         h.delays = {{0s, 10}, {15s, 0}};
       },
       40s,
       [](Harness& h) {
         checkCommon(h);
         checkPresentation(h);
         EXPECT_EQ(h.buf->effDelay(), Dur(0));
       }},
      {"DrainAirsTheTailThenEnds",
       [](Harness& h) {
         h.stream(10s);
         h.delays = {{0s, 5}};
         h.actions = {{10s, [](Harness& h) { h.buf->drain(); }}};
       },
       60s,
       [](Harness& h) {
         checkCommon(h);
         ASSERT_EQ(h.sent().size(), h.script.size());  // the last 5 s aired too
         const Sent& last = h.sent().back();
         EXPECT_EQ(h.idx(last), long(h.script.size() - 1));
         EXPECT_EQ(last.at, Dur(h.script.back()->recvAt - h.t0) + 5s);
         EXPECT_LT(h.now(), 16s);  // then the writer ended
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(DelayBuffer, Timeline, ::testing::ValuesIn(timelineCases()),
                         [](const auto& info) { return info.param.name; });

// OBS may send a frame's audio ahead of its video (here 25 ms ahead, and
// first): a switch to the filler and back continues after the largest
// timestamp already sent, so neither stream ever goes back.
// Dump: what arrived in the erased spans never airs, never stays in the
// highlights ring; the gap is filled, live resumes on a keyframe after it.
struct DumpCase {
  std::string name;
  std::function<void(Harness&)> setup;     // stream, delays, filler
  std::vector<std::pair<Dur, int>> dumps;  // (when, seconds asked)
  std::vector<std::int64_t> dumpedMs;      // expected answers, ±40 ms
  // Arrival spans [from, to) erased (a dump runs up to one writer pass, 50 ms,
  // after its time: its start is checked from 60 ms on).
  std::vector<std::pair<Dur, Dur>> erased;
  std::pair<Dur, Dur> aired;  // arrival span that must air whole
  bool filled = true;         // filler frames in each gap
  Dur runFor;
  std::function<void(Harness&)> check = {};  // more, for this case
};

class Dump : public ::testing::TestWithParam<DumpCase> {};

bool isKeyframeWrite(const Sent& s) {
  media::Packet probe;
  probe.kind = s.kind;
  probe.payload = s.payload;
  return isVideoKeyframe(probe);
}

TEST_P(Dump, ErasedStreamNeverAirsAndTheGapIsFilled) {
  const DumpCase& c = GetParam();
  Harness h;
  c.setup(h);
  std::vector<std::int64_t> answers;
  for (const auto& [at, sec] : c.dumps) {
    h.actions.push_back({at, [&answers, sec = sec](Harness& h) {
                           // What has arrived by now is queued first.
                           while (h.next < h.script.size() &&
                                  h.script[h.next]->recvAt <= h.clock.now())
                             h.buf->push(h.script[h.next++]);
                           auto r = requestDump(h.st, sec);
                           answers.push_back(r ? r->dumpedMs : -1);
                         }});
  }
  h.runUntil(c.runFor);
  std::vector<FillerPtr> fillers;
  if (FillerPtr f = h.st.activeFiller.load()) fillers.push_back(f);
  checkCommon(h, fillers);
  checkPresentation(h);
  // Continuous: no picture follows the one before by more than a filler frame.
  std::int64_t lastVideo = -1;
  for (std::size_t i = 0; i < h.sent().size(); ++i) {
    const Sent& s = h.sent()[i];
    if (s.kind != media::PacketKind::video || isHeaderWrite(s)) continue;
    if (lastVideo >= 0)
      ASSERT_LE(s.ts - lastVideo, 100)
          << "picture " << s.ts - lastVideo << " ms after the one before, write " << i << " at "
          << s.at.count() / 1000000 << " ms";
    lastVideo = s.ts;
  }
  ASSERT_EQ(answers.size(), c.dumpedMs.size());
  std::int64_t total = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_NEAR(answers[i], c.dumpedMs[i], 40) << "dump " << i;
    total += answers[i];
  }
  EXPECT_EQ(h.st.lastDumpMs.load(), answers.back());
  EXPECT_EQ(h.st.dumpedTotalMs.load(), total);

  auto arrival = [&](long x) { return Dur(h.script[x]->recvAt - h.t0); };
  auto erased = [&](Dur at) {
    for (const auto& [from, to] : c.erased)
      if (at >= from + 60ms && at < to) return true;
    return false;
  };
  std::set<long> airedIdx;
  for (const auto& s : h.sent()) {
    const long x = h.idx(s);
    if (x < 3) continue;  // filler, or the first headers
    ASSERT_FALSE(erased(arrival(x)))
        << "packet " << x << " arrived at " << arrival(x).count() / 1000000 << " ms aired";
    airedIdx.insert(x);
  }
  // The status counts the pictures taken in, and those that aired (a
  // replay showing one again adds nothing).
  std::int64_t framesIn = 0, framesOut = 0;
  for (std::size_t x = 0; x < h.next; ++x) framesIn += isVideoFrame(*h.script[x]);
  for (long x : airedIdx) framesOut += isVideoFrame(*h.script[static_cast<std::size_t>(x)]);
  EXPECT_EQ(h.st.framesReceived.load(), framesIn);
  EXPECT_EQ(h.st.framesAired.load(), framesOut);
  EXPECT_LT(framesOut, framesIn);
  for (const auto& p : h.ring->got)
    ASSERT_FALSE(erased(p->recvAt - h.t0))
        << "a packet erased (arrived at " << Dur(p->recvAt - h.t0).count() / 1000000
        << " ms) stays in the highlights ring";
  EXPECT_FALSE(h.ring->got.empty());
  for (std::size_t x = 3; x < h.script.size(); ++x) {
    const Dur at = arrival(static_cast<long>(x));
    if (at >= c.aired.first && at < c.aired.second)
      ASSERT_TRUE(airedIdx.count(static_cast<long>(x))) << "packet " << x << " kept did not air";
  }

  // Each gap: filler in it, then the first live write after it is the first
  // keyframe that arrived after the erased span.
  for (const auto& [from, to] : c.erased) {
    std::size_t before = h.sent().size(), after = h.sent().size();
    for (std::size_t i = 0; i < h.sent().size() && after == h.sent().size(); ++i) {
      const long x = h.idx(h.sent()[i]);
      if (x >= 3 && arrival(x) >= to) after = i;
    }
    std::set<long> shown;
    for (std::size_t i = 0; i < after; ++i) {
      const long x = h.idx(h.sent()[i]);
      if (x >= 3 && shown.insert(x).second) before = i;  // last first showing before the gap
    }
    ASSERT_LT(after, h.sent().size())
        << "live did not resume after the span ending at " << to.count() / 1000000 << " ms";
    long firstKey = -1;
    for (std::size_t x = 3; x < h.script.size() && firstKey < 0; ++x) {
      media::Packet probe = *h.script[x];
      if (arrival(static_cast<long>(x)) >= to && isVideoKeyframe(probe)) firstKey = long(x);
    }
    EXPECT_EQ(h.idx(h.sent()[after]), firstKey) << "live resumed elsewhere than on a keyframe";
    if (!c.filled) continue;
    int filler = 0;
    for (std::size_t i = before + 1; i < after; ++i)
      if (const long x = h.idx(h.sent()[i]);
          !isHeaderWrite(h.sent()[i]) && (x < 0 || arrival(x) < from))
        ++filler;  // the filler clip, or a replay of what aired
    EXPECT_GT(filler, 0) << "nothing fills the gap";
  }
  if (c.check) c.check(h);
}

std::vector<DumpCase> dumpCases() {
  auto held = [](Dur length, std::vector<std::pair<Dur, double>> delays, bool filler = true,
                 std::string up = "filler") {
    return [=](Harness& h) {
      h.stream(length);
      if (filler) h.st.activeFiller = makeFiller(10, 40, 1);
      h.settings.transitionUp = up;
      h.delays = delays;
      h.st.stHighlightsEnabled = true;
      h.st.delayNs = static_cast<int64_t>(delays.front().second * 1e9);
    };
  };
  return {
      {"FiveSecondsOfAHeldDelay",
       held(75s, {{0s, 20}}),
       {{40s, 5}},
       {5000},
       {{35s, 40s}},
       {22s, 35s},
       true,
       75s},
      {"WithReplayTheReplayFills",
       held(75s, {{0s, 20}}, true, "replay"),
       {{40s, 5}},
       {5000},
       {{35s, 40s}},
       {22s, 35s},
       true,
       75s},
      // Raised once live is back after the hole: the replay's last 10 s of
      // what aired span the hole, and play on without it.
      {"ReplayRaisedAfterTheHole",
       held(90s, {{0s, 20}, {63s, 25}}, true, "replay"),
       {{40s, 5}},
       {5000},
       {{35s, 40s}},
       {22s, 35s},
       true,
       90s,
       [](Harness& h) {
         EXPECT_TRUE(h.log->contains(">>> Replay activé : "));
         bool beforeHole = false, afterHole = false;
         Dur lastPicture{-1};
         for (const Sent& s : h.sent()) {
           const long x = h.idx(s);
           if (s.at < 63s || s.at >= 70s || x < 3) continue;
           if (s.kind == media::PacketKind::video) {
             if (lastPicture >= Dur(0))
               ASSERT_LE(s.at - lastPicture, 100ms)
                   << "the picture froze from " << lastPicture.count() / 1000000 << " ms";
             lastPicture = s.at;
           }
           if (s.at >= 68s) continue;  // live again
           const Dur arrived = h.script[std::size_t(x)]->recvAt - h.t0;
           ASSERT_LT(arrived, 43s + 100ms) << "the replay showed what had not aired";
           beforeHole = beforeHole || arrived < 35s;
           afterHole = afterHole || arrived >= 40s;
         }
         EXPECT_TRUE(beforeHole && afterHole) << "the replay shows what aired on both sides";
       }},
      {"OneSecondWithoutFillerPausesThenKeyframe",
       held(75s, {{0s, 20}}, false),
       {{40s, 1}},
       {1000},
       {{39s, 40s}},
       {22s, 39s},
       false,
       75s},
      // Raised at 10 s: 3 s held when 20 s are asked for.
      {"LargerThanTheQueue",
       held(50s, {{0s, 0}, {10s, 20}}),
       {{13s, 20}},
       {3000},
       {{10s, 13s}},
       {0s, 10s},
       true,
       50s},
      // Nothing has aired yet and 6 s have come since OBS began: 6 s are
      // erased, not the 10 asked for.
      {"BeforeAnythingAired",
       held(60s, {{0s, 20}}),
       {{6s, 10}},
       {6000},
       {{0s, 6s}},
       {8s, 30s},
       false,
       60s},
      // The filler plays from 10 s to 30 s; the erased span is live not yet aired.
      {"DuringTheFiller",
       held(60s, {{0s, 0}, {10s, 20}}),
       {{25s, 5}},
       {5000},
       {{20s, 25s}},
       {12s, 20s},
       true,
       60s},
      // The second dump goes on before the first one's span.
      {"TwiceAddsUp",
       held(75s, {{0s, 20}}),
       {{40s, 5}, {40s + 500ms, 3}},
       {5000, 3000},
       {{32s + 500ms, 40s + 500ms}},
       {22s, 32s + 500ms},
       true,
       75s},
      {"TwiceFarApartTwoGaps",
       held(90s, {{0s, 20}}),
       {{40s, 3}, {50s, 3}},
       {3000, 3000},
       {{37s, 40s}, {47s, 50s}},
       {22s, 37s},
       true,
       90s},
  };
}

INSTANTIATE_TEST_SUITE_P(DelayBuffer, Dump, ::testing::ValuesIn(dumpCases()),
                         [](const auto& i) { return i.param.name; });

TEST(DelayBufferDump, AtDelayZeroNothingIsHeldAndNothingChanges) {
  Harness h;
  h.stream(6s);
  std::optional<Error> err;
  h.actions = {{3s, [&err](Harness& h) {
                  auto r = requestDump(h.st, 2);
                  if (!r) err = r.error();
                }}};
  h.runUntil(7s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "rien à effacer : pas de différé");
  EXPECT_EQ(h.sent().size(), h.script.size());  // every packet aired
  EXPECT_EQ(h.st.lastDumpMs.load(), 0);
  EXPECT_EQ(h.st.dumpedTotalMs.load(), 0);
}

TEST(DelayBufferDump, AskedSecondsAreBoundedByTheDelay) {
  // (delay s, asked, ms asked of the buffer)
  struct Row {
    double delay;
    std::optional<int> asked;
    std::int64_t ms;
  };
  for (const Row& r : std::vector<Row>{{20, std::nullopt, 10000},
                                       {4, std::nullopt, 4000},
                                       {20, 5, 5000},
                                       {20, 45, 20000},
                                       {20, 0, 1000},
                                       {0.5, 3, 500}}) {
    RelayStatus st;
    requestDelay(st, r.delay);
    std::int64_t got = -1;
    auto id = st.dumpTargets.add([&got](std::int64_t ms) { return got = ms; });
    auto done = requestDump(st, r.asked);
    st.dumpTargets.remove(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(got, r.ms) << r.delay << " s";
    EXPECT_EQ(done->dumpedMs, r.ms);
    EXPECT_DOUBLE_EQ(done->delaySec, r.delay);
  }
}

TEST(DelayBufferSwitch, AudioAheadOfVideoNeverGoesBack) {
  Harness h;
  auto filler = makeFiller(10, 40, 1);
  for (int i = 0; i < 10; ++i)  // the clip has sound too
    filler->frames.push_back({media::PacketKind::audio, bytes({0xAF, 0x01}, 20000 + i),
                              static_cast<std::uint32_t>(i * 40)});
  std::stable_sort(filler->frames.begin(), filler->frames.end(),
                   [](const FillerFrame& a, const FillerFrame& b) { return a.tsMs < b.tsMs; });
  h.st.activeFiller = filler;
  auto add = [&](media::PacketKind k, std::uint32_t ts, Dur at, SharedBytes b) {
    auto p = std::make_shared<media::Packet>();
    p->kind = k;
    p->timestamp = ts;
    p->payload = std::move(b);
    p->recvAt = h.t0 + at;
    h.index[p->payload.get()] = h.script.size();
    h.script.push_back(p);
  };
  add(media::PacketKind::video, 1000, 0ms, bytes({0x17, 0x00}, 1));
  add(media::PacketKind::audio, 1000, 0ms, bytes({0xAF, 0x00}, 2));
  for (int i = 0; Dur(33ms * i) < 12s; ++i) {
    add(media::PacketKind::audio, 1000 + 33 * i + 25, 33ms * i, bytes({0xAF, 0x01}, i));
    add(media::PacketKind::video, 1000 + 33 * i, 33ms * i,
        bytes({std::uint8_t(i % 60 == 0 ? 0x17 : 0x27), 0x01}, i));
  }
  h.delays = {{3s, 2.0}, {7s, 0.0}};  // filler while 2 s fill, then a jump cut back
  h.runUntil(12s);
  std::map<media::PacketKind, std::uint32_t> last;
  std::size_t fillerFrames = 0;
  for (std::size_t i = 0; i < h.sent().size(); ++i) {
    const Sent& w = h.sent()[i];
    if (isFillerPayload(*filler, w.id)) ++fillerFrames;
    if (auto it = last.find(w.kind); it != last.end())
      ASSERT_GE(w.ts, it->second) << "stream " << int(w.kind) << " went back at write " << i;
    last[w.kind] = w.ts;
  }
  EXPECT_GT(fillerFrames, 10u) << "the filler played";
}

TEST(DelayBufferSettings, ClampTables) {
  struct {
    int in, window;
  } win[] = {{0, 10}, {-4, 10}, {3, 5}, {10, 10}, {90, 60}, {60, 60}};
  for (auto c : win) EXPECT_EQ(replayWindowSeconds(c.in), c.window) << c.in;
  struct {
    int in, pct;
  } pct[] = {{0, 20}, {-1, 20}, {20, 20}, {50, 50}, {250, 100}};
  for (auto c : pct) EXPECT_EQ(progressivePercentClamped(c.in), c.pct) << c.in;
}

TEST(DelayBufferSettings, ProgressiveSpeedFollowsClampedPercent) {
  struct {
    int pct;
    double speed;
  } cases[] = {{0, 1.2}, {250, 2.0}, {50, 1.5}};
  for (auto c : cases) {
    Harness h;
    h.stream(30s);
    h.settings.transitionDown = "progressive";
    h.settings.progressivePercent = c.pct;
    h.delays = {{0s, 10}, {15s, 0}};
    h.runUntil(16s);
    EXPECT_DOUBLE_EQ(h.buf->speed(), c.speed) << c.pct;
    EXPECT_LT(h.buf->effDelay(), 10s);
    EXPECT_GT(h.buf->effDelay(), 0s);
  }
}

TEST(DelayBufferClassify, Table) {
  struct C {
    media::PacketKind kind;
    ByteVec b;
    bool vsh, ash, key;
  } cases[] = {
      {media::PacketKind::video, {0x17, 0x00}, true, false, false},   // AVC sequence header
      {media::PacketKind::video, {0x17, 0x01}, false, false, true},   // AVC keyframe NALU
      {media::PacketKind::video, {0x27, 0x01}, false, false, false},  // AVC inter frame
      {media::PacketKind::video, {0x17}, false, false, false},        // AVC, too short
      {media::PacketKind::video, {0x12}, false, false, true},         // other codec keyframe
      {media::PacketKind::video, {0x90, 0x00}, true, false, false},   // enhanced: sequence start
      {media::PacketKind::video,
       {0x91, 0x00},
       false,
       false,
       true},  // enhanced: keyframe, coded frames
      {media::PacketKind::video,
       {0x93, 0x00},
       false,
       false,
       true},  // enhanced: keyframe, coded frames X
      {media::PacketKind::video, {0xA1, 0x00}, false, false, false},  // enhanced: inter frame
      {media::PacketKind::audio, {0xAF, 0x00}, false, true, false},   // AAC sequence header
      {media::PacketKind::audio, {0xAF, 0x01}, false, false, false},  // AAC raw
      {media::PacketKind::audio, {0x2F, 0x00}, false, false, false},  // MP3
      {media::PacketKind::metadata, {0x17, 0x00}, false, false, false},
  };
  for (const auto& c : cases) {
    media::Packet p;
    p.kind = c.kind;
    p.payload = makeShared(c.b);
    EXPECT_EQ(isVideoSeqHeader(p), c.vsh) << int(c.b[0]);
    EXPECT_EQ(isAudioSeqHeader(p), c.ash) << int(c.b[0]);
    EXPECT_EQ(isVideoKeyframe(p), c.key) << int(c.b[0]);
  }
}

TEST(DelayBufferQueue, ByteLimitDropsOldestWithOneWarningEach) {
  Harness h;
  h.limits.queueBytes = 40;  // each packet is 4 bytes
  h.stream(1s);
  h.make();
  h.st.delayNs = 60'000'000'000;
  for (const auto& p : h.script) h.buf->push(p);
  EXPECT_EQ(h.buf->queuedPackets(), 10u);
  EXPECT_LE(h.buf->queuedBytes(), 40u);
  EXPECT_EQ(h.log->count("Tampon plein : paquet le plus ancien abandonné."), h.script.size() - 10);
}

TEST(DelayBufferQueue, HistoryKeepsTheLastWindowAiredWhateverTheTransition) {
  Harness h;
  h.stream(20s);
  h.settings.transitionUp = "filler";
  h.settings.replayWindowSec = 5;
  h.delays = {{0s, 0}, {10s, 100}};
  h.runUntil(20s);
  // What aired by 10 s: the last 5 s of it (video + audio, 4 bytes each).
  const std::size_t perSec = 2 * 4 * 1000 / 33;
  EXPECT_NEAR(double(h.buf->historyBytesNow()), double(5 * perSec), 16.0);
}

TEST(DelayBufferQueue, HighlightRingGetsPacketsOnlyWhileEnabled) {
  Harness h;
  h.stream(1s);
  h.make();
  h.st.delayNs = 10'000'000'000;
  h.buf->push(h.script[0]);
  h.st.stHighlightsEnabled = true;
  h.buf->push(h.script[1]);
  h.buf->push(h.script[2]);
  ASSERT_EQ(h.ring->got.size(), 2u);
  EXPECT_EQ(h.ring->got[0].get(), h.script[1].get());  // same packet object, not a copy
}

TEST(DelayBufferLifecycle, CloseWakesRunAndLaterPushesAreDropped) {
  FakeClock clock;
  RelayStatus st;
  auto out = std::make_shared<RecordingOutput>(clock, clock.now());
  BufferDeps d;
  d.out = out;
  d.clock = &clock;
  d.status = &st;
  DelayBuffer buf(std::move(d));
  auto done = std::async(std::launch::async, [&] { buf.run(); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // waiting on the empty queue
  buf.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(out->closed);
  auto p = std::make_shared<media::Packet>();
  p->payload = makeShared({0xAF, 0x01});
  buf.push(p);
  EXPECT_EQ(buf.queuedPackets(), 0u);
}

TEST(DelayBufferLifecycle, FaultInWriterIsContained) {
  Harness h;
  h.stream(1s);
  h.make();
  h.out->throwOnSend = true;
  h.buf->push(h.script[0]);
  h.buf->run();  // returns instead of throwing
  EXPECT_TRUE(h.log->contains("PANIC dans le buffer (relais arrêté, app préservée) : boom"));
}

TEST(DelayBufferOutput, WriteErrorWithoutRedialEndsWriter) {
  Harness h;
  h.stream(2s);
  h.out->failAt = 5;
  h.runUntil(2s);
  EXPECT_TRUE(h.log->contains("Écriture vers Twitch échouée : connexion perdue"));
  EXPECT_EQ(h.st.relayErr(), "Écriture vers Twitch échouée : connexion perdue");
  EXPECT_EQ(h.out->sent.size(), 5u);
}

TEST(DelayBufferOutput, WriteErrorReconnectsAndResumesOnKeyframeWithHeaders) {
  Harness h;
  h.stream(20s);
  std::vector<std::shared_ptr<RecordingOutput>> outs;
  int attempts = 0;
  std::vector<Dur> attemptTimes;
  h.redial = [&]() -> Result<MediaOutputPtr> {
    attemptTimes.push_back(h.now());
    if (++attempts < 3) return Error("dial : connexion refusée");
    outs.push_back(std::make_shared<RecordingOutput>(h.clock, h.t0));
    return MediaOutputPtr(outs.back());
  };
  h.out->failAt = 100;  // dies after ~1.6 s of stream
  h.delays = {{0s, 2}};
  h.actions = {{6s, [](Harness& h) { EXPECT_FALSE(h.st.relayErr().empty()); }}};
  h.runUntil(20s);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_TRUE(h.out->closed);
  // Back-off: 1 s, then 2 s, then 4 s.
  ASSERT_EQ(attemptTimes.size(), 3u);
  EXPECT_NEAR(std::chrono::duration<double>(attemptTimes[1] - attemptTimes[0]).count(), 2.0, 0.06);
  EXPECT_NEAR(std::chrono::duration<double>(attemptTimes[2] - attemptTimes[1]).count(), 4.0, 0.06);
  const auto& s2 = outs[0]->sent;
  ASSERT_GT(s2.size(), 10u);
  EXPECT_EQ(h.idx(s2[0]), 1);  // video sequence header
  EXPECT_EQ(h.idx(s2[1]), 2);  // audio sequence header
  EXPECT_TRUE(isVideoKeyframe(*h.script[h.idx(s2[2])]));
  EXPECT_GT(s2[0].ts, h.out->sent.back().ts);  // the timeline goes on
  // The delay is kept: once the backlog from the newest due keyframe is out,
  // packets leave exactly 2 s after they arrived.
  for (const auto& s : s2) {
    if (s.at < 15s) continue;
    ASSERT_EQ(s.at - (h.script[h.idx(s)]->recvAt - h.t0), Dur(2s));
  }
  EXPECT_TRUE(h.st.relayErr().empty());
  EXPECT_EQ(h.log->count(">>> Flux Twitch coupé"), 1u);
  EXPECT_EQ(h.log->count("Reconnexion à Twitch échouée : dial : connexion refusée"), 1u);
  EXPECT_EQ(h.log->count(">>> Flux Twitch rétabli"), 1u);
  for (std::size_t i = 1; i < s2.size(); ++i) ASSERT_GE(s2[i].ts, s2[i - 1].ts);
}

TEST(DelayBufferOutput, WriteErrorOnFillerSwitchReconnectsAndRestartsFiller) {
  Harness h;
  h.stream(12s);
  h.st.activeFiller = makeFiller(10, 40, 1);
  std::shared_ptr<RecordingOutput> second;
  h.redial = [&]() -> Result<MediaOutputPtr> {
    second = std::make_shared<RecordingOutput>(h.clock, h.t0);
    return MediaOutputPtr(second);
  };
  h.delays = {{0s, 0}, {3s, 8}};
  // The connection dies exactly when the filler's headers are written.
  h.actions = {{3s, [](Harness& h) { h.out->failAt = static_cast<int>(h.out->sent.size()); }}};
  h.runUntil(6s);
  ASSERT_TRUE(second);
  EXPECT_EQ(h.log->count("Écriture vers Twitch échouée : connexion perdue"), 1u);
  FillerPtr f = h.st.activeFiller.load();
  ASSERT_GE(second->sent.size(), 3u);
  EXPECT_EQ(second->sent[0].id,
            f->videoSeqHeader.get());  // the filler starts over on the new connection
  EXPECT_EQ(second->sent[1].id, f->audioSeqHeader.get());
  EXPECT_GT(second->sent[0].ts, h.out->sent.back().ts);
  EXPECT_EQ(h.buf->mode(), DelayBuffer::Mode::filler);
  EXPECT_TRUE(h.st.relayErr().empty());
}

// Twitch is cut for 8 s (at 5 s, delay 2 s) and comes back: every frame
// published before the cut airs, the new connection starts on the keyframe
// the lost write followed, the delay grows by the outage and comes back
// down the streamer's way.
struct OutageCase {
  const char* name;
  const char* down;
};
class Outage : public ::testing::TestWithParam<OutageCase> {};

TEST_P(Outage, NothingPublishedBeforeItIsLostAndTheDelayComesBack) {
  Harness h;
  h.stream(45s);
  h.settings.transitionDown = GetParam().down;
  h.settings.progressivePercent = 100;
  std::shared_ptr<RecordingOutput> second;
  h.redial = [&]() -> Result<MediaOutputPtr> {
    if (h.now() < 13s) return Error("dial : connexion refusée");
    second = std::make_shared<RecordingOutput>(h.clock, h.t0);
    return MediaOutputPtr(second);
  };
  h.delays = {{0s, 2}};
  h.limits.reconnectMax = 1s;
  Dur grown{0};
  h.actions = {{5s, [](Harness& h) { h.out->failAt = static_cast<int>(h.out->sent.size()); }},
               {14s, [&](Harness& h) { grown = h.buf->effDelay(); }}};
  h.runUntil(45s);
  ASSERT_TRUE(second);
  std::set<long> aired;
  for (const auto& s : h.out->sent) aired.insert(h.idx(s));
  for (const auto& s : second->sent) aired.insert(h.idx(s));
  for (std::size_t i = 0; i < h.script.size(); ++i) {
    if (h.script[i]->recvAt - h.t0 >= 5s) break;
    // Catch-up leaves audio frames out (evenly): the picture is what counts.
    if (h.script[i]->kind == media::PacketKind::audio) continue;
    ASSERT_TRUE(aired.count(long(i))) << "packet " << i << " published before the cut never aired";
  }
  const auto& s2 = second->sent;
  ASSERT_GT(s2.size(), 3u);
  EXPECT_EQ(h.idx(s2[0]), 1);  // headers, then a keyframe
  EXPECT_EQ(h.idx(s2[1]), 2);
  EXPECT_TRUE(isVideoKeyframe(*h.script[h.idx(s2[2])]));
  EXPECT_GT(s2[2].ts, h.out->sent.back().ts);
  EXPECT_GE(grown, 8s);
  EXPECT_EQ(h.buf->effDelay(), Dur(2s));
  checkCommon(h);
}

INSTANTIATE_TEST_SUITE_P(DelayBuffer, Outage,
                         ::testing::Values(OutageCase{"JumpCut", "jumpcut"},
                                           OutageCase{"Progressive", "progressive"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DelayBufferMemory, LoweringTheDelayGivesMemoryBack) {
  Harness h;
  h.limits.releaseStep = 4000;  // bytes; each packet is 4
  h.stream(50s);
  h.delays = {{0s, 30}, {40s, 0}};
  int before = -1;
  h.actions = {{39s, [&](Harness& h) { before = h.releases; }}};
  h.runUntil(45s);
  EXPECT_EQ(before, 0);  // a held delay keeps what it needs
  EXPECT_GE(h.releases, 1);
  EXPECT_LT(h.buf->queuedBytes(), 1000u);
}

// ---- Writes made by push() while the writer is parked ----

// Time moved by the test only. "Time moves on, a packet arrives" looks like
// one step to the writer thread: until the pushes of that step are done, other
// threads still see the time before it (no lock is held meanwhile: the writer
// reads the clock under the buffer's lock, which a push takes too). Sleeps are
// short real sleeps that do not move it.
class ManualClock : public Clock {
 public:
  TimePoint now() const override {
    const auto ns =
        std::this_thread::get_id() == runner_.load() ? current_.load() : visible_.load();
    return TimePoint{} + std::chrono::nanoseconds(ns);
  }
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  void sleepFor(Duration) override { std::this_thread::sleep_for(1ms); }
  // Moves time on and runs `f` (pushes) before any other thread sees it.
  template <typename F>
  void advanceAndRun(Duration d, F&& f) {
    current_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    runner_ = std::this_thread::get_id();
    f();
    runner_ = std::thread::id();
    visible_ = current_.load();
  }

 private:
  static constexpr std::int64_t kStart = std::chrono::nanoseconds(std::chrono::hours(1)).count();
  std::atomic<std::int64_t> current_{kStart};  // the time of the step being run
  std::atomic<std::int64_t> visible_{kStart};  // the time other threads see
  std::atomic<std::thread::id> runner_{};
};

// Records every write with the thread that made it; allocates nothing once
// its vectors have room. finish() is only called when pending.
class ThreadOutput : public MediaOutput {
 public:
  ThreadOutput() {
    sent.reserve(4096);
    batches.reserve(4096);
  }
  Status send(media::PacketKind kind, std::uint32_t ts, const SharedBytes& payload) override {
    OutMessage m{kind, ts, payload};
    return sendBatch(std::span<const OutMessage>(&m, 1), true);
  }
  Status sendBatch(std::span<const OutMessage> batch, bool wait) override {
    std::lock_guard lk(mu);
    if (throwAt >= 0 && static_cast<int>(sent.size()) >= throwAt) throw std::runtime_error("boom");
    if (failAt >= 0 && static_cast<int>(sent.size()) >= failAt) return Error("connexion perdue");
    for (const auto& m : batch)
      sent.push_back({m.timestamp, m.payload.get(), m.payload->at(0), std::this_thread::get_id()});
    batches.push_back(batch.size());
    if (!wait && leavePending) pendingNow = true;
    return okStatus();
  }
  bool pending() const override {
    std::lock_guard lk(mu);
    return pendingNow;
  }
  Status finish() override {
    std::lock_guard lk(mu);
    pendingNow = false;
    finishedBy.push_back(std::this_thread::get_id());
    return okStatus();
  }
  void close() override { closed = true; }
  std::size_t count() const {
    std::lock_guard lk(mu);
    return sent.size();
  }

  struct Write {
    std::uint32_t ts;
    const ByteVec* id;
    std::uint8_t first;  // first payload byte (the payload may be gone since)
    std::thread::id by;
  };
  mutable std::mutex mu;
  std::vector<Write> sent;
  std::vector<std::size_t> batches;
  std::vector<std::thread::id> finishedBy;
  int failAt = -1;
  int throwAt = -1;
  bool leavePending = false;
  bool pendingNow = false;
  std::atomic<bool> closed{false};
};

// Waits (no timing asserted) until `pred` holds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Threaded {
  ManualClock clock;
  RelayStatus st;
  std::shared_ptr<ThreadOutput> out = std::make_shared<ThreadOutput>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::function<Result<MediaOutputPtr>()> redial;
  BufferLimits limits;
  std::unique_ptr<DelayBuffer> buf;
  std::future<void> writer;
  int n = 0;

  void start() {
    BufferDeps d;
    d.out = out;
    d.clock = &clock;
    d.status = &st;
    d.log = log;
    d.redial = redial;
    d.limits = limits;
    buf = std::make_unique<DelayBuffer>(std::move(d));
    writer = std::async(std::launch::async, [this] { buf->run(); });
  }
  ~Threaded() {
    if (buf) {
      buf->close();
      writer.wait();
    }
  }
  // Video packets: a keyframe every 30, arriving now, timestamps 33 ms apart.
  media::PacketPtr packet() {
    auto p = std::make_shared<media::Packet>();
    p->kind = media::PacketKind::video;
    p->timestamp = static_cast<std::uint32_t>(1000 + 33 * n);
    p->payload = bytes({std::uint8_t(n % 30 == 0 ? 0x17 : 0x27), 0x01}, n);
    p->recvAt = clock.now();
    ++n;
    return p;
  }
  // The first packet goes through the writer thread (it starts the
  // timeline); then the writer parks.
  void startStream() {
    buf->push(packet());
    ASSERT_TRUE(eventually([&] { return out->count() == 1 && buf->writerParked(); }));
  }
};

TEST(DelayBufferPushWrite, AtDelayZeroEachPushIsWrittenBeforePushReturns) {
  Threaded t;
  t.start();
  t.startStream();
  const auto self = std::this_thread::get_id();
  for (int i = 1; i <= 100; ++i) {
    t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });
    ASSERT_EQ(t.out->count(), static_cast<std::size_t>(i + 1)) << "not written by push " << i;
  }
  EXPECT_EQ(t.buf->pushWrites(), 100u);
  std::lock_guard lk(t.out->mu);
  for (std::size_t i = 1; i < t.out->sent.size(); ++i) {
    EXPECT_EQ(t.out->sent[i].by, self) << i;
    EXPECT_EQ(t.out->sent[i].ts, 33 * i);  // the timeline of the first write goes on
  }
  EXPECT_NE(t.out->sent[0].by, self);  // the first one: the writer thread
}

TEST(DelayBufferPushWrite, AtAHeldDelayAPushWritesEverythingDueAsOneBatch) {
  Threaded t;
  t.st.delayNs = 2'000'000'000;
  t.start();
  std::vector<media::PacketPtr> ps;
  t.clock.advanceAndRun(0ms, [&] { t.buf->push(ps.emplace_back(t.packet())); });
  ASSERT_TRUE(eventually([&] { return t.buf->writerParked(); }));
  for (int i = 1; i < 10; ++i)
    t.clock.advanceAndRun(10ms, [&] { t.buf->push(ps.emplace_back(t.packet())); });
  EXPECT_EQ(t.out->count(), 0u);  // nothing due yet
  // 2 s after the first: the ten are due, the one pushed now is not.
  t.clock.advanceAndRun(2s, [&] { t.buf->push(ps.emplace_back(t.packet())); });
  ASSERT_EQ(t.out->count(), 10u);
  EXPECT_EQ(t.buf->pushWrites(), 10u);
  EXPECT_EQ(t.buf->queuedPackets(), 1u);
  std::lock_guard lk(t.out->mu);
  ASSERT_EQ(t.out->batches.size(), 1u);
  EXPECT_EQ(t.out->batches[0], 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(t.out->sent[i].id, ps[i]->payload.get());  // in order, not copied
    EXPECT_EQ(t.out->sent[i].ts, 33 * i);
    EXPECT_EQ(t.out->sent[i].by, std::this_thread::get_id());
  }
}

TEST(DelayBufferPushWrite, PacketsPushedTogetherGoOutAsOneWrite) {
  Threaded t;
  t.start();
  t.startStream();
  std::vector<media::PacketPtr> read;
  t.clock.advanceAndRun(16ms, [&] {
    for (int i = 0; i < 3; ++i) read.push_back(t.packet());
    t.buf->push(std::span<const media::PacketPtr>(read));
  });
  ASSERT_EQ(t.out->count(), 4u);
  EXPECT_EQ(t.buf->pushWrites(), 3u);
  std::lock_guard lk(t.out->mu);
  EXPECT_EQ(t.out->batches.back(), 3u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(t.out->sent[i].id, read[i - 1]->payload.get());
    EXPECT_EQ(t.out->sent[i].by, std::this_thread::get_id());
  }
}

// The writer parked behind a held delay waits for the head to fall due (a
// minute here): a new delay must wake it all the same.
TEST(DelayBufferPushWrite, ANewDelayWakesAWriterParkedBehindAHeldOne) {
  Threaded t;
  t.limits.longestPark = std::chrono::hours(1);
  t.st.delayNs = 60'000'000'000;
  t.start();
  for (int i = 0; i < 10; ++i) t.clock.advanceAndRun(10ms, [&] { t.buf->push(t.packet()); });
  ASSERT_TRUE(eventually([&] { return t.buf->writerParked() && t.buf->effDelay() == 60s; }));
  EXPECT_EQ(t.out->count(), 0u);
  requestDelay(t.st, 0);  // no push follows
  ASSERT_TRUE(eventually([&] { return t.out->count() == 10; }));
  std::lock_guard lk(t.out->mu);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(t.out->sent[i].ts, 33 * i);
    EXPECT_NE(t.out->sent[i].by, std::this_thread::get_id());
  }
}

TEST(DelayBufferPushWrite, TheWriterTakesOverWhenPushesStop) {
  Threaded t;
  t.st.delayNs = 2'000'000'000;
  t.start();
  for (int i = 0; i < 10; ++i) t.clock.advanceAndRun(10ms, [&] { t.buf->push(t.packet()); });
  ASSERT_TRUE(eventually([&] { return t.buf->writerParked(); }));
  // OBS stalls: the backlog still goes out when due, from the writer thread.
  t.clock.advanceAndRun(3s, [] {});
  ASSERT_TRUE(eventually([&] { return t.out->count() == 10; }));
  EXPECT_EQ(t.buf->pushWrites(), 0u);
}

TEST(DelayBufferPushWrite, AWriteTheSocketCouldNotTakeIsFinishedByTheWriter) {
  Threaded t;
  t.start();
  t.startStream();
  t.out->leavePending = true;
  t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(t.out->mu);
    return t.out->finishedBy.size() == 1;
  }));
  {
    std::lock_guard lk(t.out->mu);
    EXPECT_NE(t.out->finishedBy[0], std::this_thread::get_id());
    t.out->leavePending = false;
  }
  // The writer parks again and pushes write once more.
  ASSERT_TRUE(eventually([&] { return t.buf->writerParked(); }));
  t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });
  EXPECT_EQ(t.out->count(), 3u);
  EXPECT_EQ(t.buf->pushWrites(), 2u);
}

TEST(DelayBufferPushWrite, AFailedPushWriteReconnectsThroughTheWriter) {
  Threaded t;
  std::shared_ptr<ThreadOutput> second;
  t.redial = [&]() -> Result<MediaOutputPtr> {
    second = std::make_shared<ThreadOutput>();
    return MediaOutputPtr(second);
  };
  t.start();
  t.startStream();
  t.out->failAt = 1;
  t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });  // returns: the writer handles it
  ASSERT_TRUE(eventually([&] { return t.buf->reconnecting(); }));
  EXPECT_TRUE(t.log->contains("Écriture vers Twitch échouée : connexion perdue"));
  EXPECT_TRUE(t.out->closed);
  // The back-off runs on the writer's clock: move it past the first attempt.
  ASSERT_TRUE(eventually([&] {
    t.clock.advanceAndRun(500ms, [] {});
    return !t.buf->reconnecting();
  }));
  ASSERT_TRUE(second);
  // The new connection starts on a keyframe (packet 30).
  while (t.n <= 30) t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });
  ASSERT_TRUE(eventually([&] { return second->count() >= 1; }));
  std::lock_guard lk(second->mu);
  EXPECT_EQ(second->sent[0].first, 0x17);
}

TEST(DelayBufferPushWrite, ADelayChangeIsLeftToTheWriter) {
  Threaded t;
  t.start();
  t.startStream();
  t.st.delayNs = 5'000'000'000;
  t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });
  EXPECT_EQ(t.buf->pushWrites(), 0u);
  EXPECT_EQ(t.out->count(), 1u);  // held now: 5 s to wait
  ASSERT_TRUE(eventually([&] { return t.buf->effDelay() == 5s; }));
  EXPECT_EQ(t.buf->inputPacing(), DelayBuffer::kInputPacing);
  t.st.delayNs = 500'000'000;  // under a second: input at once again
  EXPECT_EQ(t.buf->inputPacing(), 0ms);
}

TEST(DelayBufferPushWrite, AFaultInAPushWriteIsContained) {
  Threaded t;
  t.start();
  t.startStream();
  t.out->throwAt = 1;
  t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });  // does not throw
  ASSERT_EQ(t.writer.wait_for(10s), std::future_status::ready);   // the writer ends
  EXPECT_TRUE(t.log->contains("PANIC dans le buffer (relais arrêté, app préservée) : boom"));
  t.clock.advanceAndRun(16ms, [&] { t.buf->push(t.packet()); });  // queued, nothing more
  EXPECT_EQ(t.out->count(), 1u);
}

TEST(DelayBufferPushWrite, TheSteadyPathAllocatesNothingPerPacket) {
  Threaded t;
  t.start();
  t.startStream();
  std::vector<std::shared_ptr<media::Packet>> ps;
  for (int i = 0; i < 600; ++i) ps.push_back(std::const_pointer_cast<media::Packet>(t.packet()));
  auto pushFrom = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      t.clock.advanceAndRun(16ms, [&] {
        ps[i]->recvAt = t.clock.now();  // arrives now
        t.buf->push(ps[i]);
      });
    }
  };
  pushFrom(0, 64);  // vectors and the queue find their size
  const std::uint64_t before = tlAllocs;
  pushFrom(64, 576);
  const std::uint64_t allocs = tlAllocs - before;
  EXPECT_EQ(t.buf->pushWrites(), 576u);
  // The queue takes a block every 32 packets, the aired history doubles its
  // storage while it fills its window (three times here); nothing else allocates.
  EXPECT_LE(allocs, 512u / 32 + 1 + 3) << allocs << " allocations for 512 packets";
}

}  // namespace
}  // namespace brivo::relay
