// Allocations on the media path, counted per thread: once a publish is
// going, the client's writes allocate nothing and the server allocates
// only each message's body (the buffer the handler keeps).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "rtmp/rtmp.h"

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static thread_local std::uint64_t tlAllocs = 0;
void* operator new(size_t n) {
  ++tlAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brivo::rtmp {
namespace {

using namespace std::chrono_literals;

// Counts media messages and notes the connection thread's allocation count
// when the message numbered `from` and `to` arrive.
struct Counts {
  std::mutex mu;
  std::condition_variable cv;
  int messages = 0;
  int from = 0, to = 0;
  std::uint64_t atFrom = 0, atTo = 0;
};

class CountingHandler : public SessionHandler {
 public:
  explicit CountingHandler(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  Status onAudio(std::uint32_t, SharedBytes) override { return seen(); }
  Status onVideo(std::uint32_t, SharedBytes) override { return seen(); }

 private:
  Status seen() {
    const std::uint64_t now = tlAllocs;  // before anything below can allocate
    std::lock_guard lk(c_->mu);
    ++c_->messages;
    if (c_->messages == c_->from) c_->atFrom = now;
    if (c_->messages == c_->to) c_->atTo = now;
    c_->cv.notify_all();
    return okStatus();
  }
  std::shared_ptr<Counts> c_;
};

SharedBytes pattern(size_t n, int seed) {
  ByteVec b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return makeShared(std::move(b));
}

TEST(RtmpAllocations, MediaPathAllocatesOnlyTheBodiesItHandsOver) {
  constexpr int kWarm = 64, kCounted = 600;
  auto counts = std::make_shared<Counts>();
  counts->from = kWarm;
  counts->to = kWarm + kCounted;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  Server server([counts](const ConnInfo&) { return std::make_unique<CountingHandler>(counts); },
                makeNullLogger());
  std::thread serving([&] { (void)server.serve(std::move(acc)); });

  auto dialed = Client::dial(fmt::format("127.0.0.1:{}", port), {}, makeNullLogger());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  Client& c = **dialed;
  ASSERT_TRUE(c.connect({.app = "live", .tcUrl = "rtmp://127.0.0.1/live"}).ok());
  auto stream = c.createStream(4096);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(c.publish(*stream, "key").ok());

  // Payloads made beforehand: a 1080p-like mix of audio and video sizes.
  std::vector<MediaMessage> msgs;
  for (int i = 0; i < kWarm + kCounted; ++i) {
    const bool video = i % 2 == 0;
    msgs.push_back({video ? MediaKind::video : MediaKind::audio, static_cast<std::uint32_t>(i * 10),
                    pattern(video ? 6000 + 37 * (i % 50) : 380, i)});
  }
  std::uint64_t clientAllocs = 0;
  for (int i = 0; i < kWarm + kCounted; ++i) {
    const std::uint64_t before = tlAllocs;
    const auto& m = msgs[i];
    Status st;
    if (i % 3 == 0) {
      st = m.kind == MediaKind::video ? c.writeVideo(*stream, m.timestamp, m.payload)
                                      : c.writeAudio(*stream, m.timestamp, m.payload);
    } else {
      st = c.writeMedia(*stream, std::span(&m, 1), i % 3 == 1);
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    if (i >= kWarm) clientAllocs += tlAllocs - before;
  }
  ASSERT_TRUE(c.finishWrite().ok());
  {
    std::unique_lock lk(counts->mu);
    ASSERT_TRUE(counts->cv.wait_for(lk, 30s, [&] { return counts->messages >= counts->to; }));
  }
  EXPECT_EQ(clientAllocs, 0u) << "client writes allocated";
  // Each body: its shared vector and the vector's bytes. A little room for
  // the acknowledgements the server sends back now and then.
  const std::uint64_t serverAllocs = counts->atTo - counts->atFrom;
  EXPECT_LE(serverAllocs, 2u * kCounted + 8) << serverAllocs << " for " << kCounted << " messages";
  c.close();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace brivo::rtmp
