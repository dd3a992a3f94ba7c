// The event-stream hub without sockets: bounded queues, drops counted per
// slow client, the initial frame ahead of everything published after it.
#include "web/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace brivo::web {
namespace {

std::vector<std::string> drain(EventClient& c) {
  std::vector<std::string> out;
  while (Frame f = c.take(nullptr)) out.push_back(*f);
  return out;
}

TEST(EventHub, FramesAreSharedAndQueuesBounded) {
  EventHub hub(EventHubOptions{.queueFrames = 4, .maxClients = 3});
  auto fast = hub.subscribe();
  auto slow = hub.subscribe();
  ASSERT_TRUE(fast && slow);
  for (int i = 0; i < 10; ++i) {
    Frame f = dataFrame(std::to_string(i));
    hub.publish(f);
    if (i < 9) {
      Frame got = fast->take(nullptr);
      ASSERT_TRUE(got);
      EXPECT_EQ(got.get(), f.get()) << "one frame object for every client";
    }
  }
  EXPECT_EQ(drain(*slow),
            (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
  EXPECT_EQ(slow->dropped(), 6u);
  EXPECT_EQ(fast->dropped(), 0u);
  EXPECT_EQ(hub.droppedFrames(), 6u);
  EXPECT_EQ(drain(*fast), std::vector<std::string>{"data: 9\n\n"});
}

TEST(EventHub, ClientCapAndUnsubscribe) {
  EventHub hub(EventHubOptions{.maxClients = 2});
  auto a = hub.subscribe(), b = hub.subscribe();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(hub.subscribe());
  EXPECT_EQ(hub.clientCount(), 2u);
  hub.unsubscribe(a);
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(hub.clientCount(), 1u);
  EXPECT_TRUE(hub.subscribe());
  hub.setOptions(EventHubOptions{.maxClients = 5});
  EXPECT_TRUE(hub.subscribe());
}

TEST(EventHub, InitialFrameComesFirstAndCloseWakesTheWriter) {
  EventHub hub;
  int version = 0;
  hub.setInitialFrame([&] { return dataFrame("v" + std::to_string(version)); });
  auto c = hub.subscribe();
  version = 1;
  hub.publish(dataFrame("v1"));
  EXPECT_EQ(drain(*c), (std::vector<std::string>{"data: v0\n\n", "data: v1\n\n"}));

  // An empty queue calls the waiter once, on the next frame or on close.
  int woken = 0;
  EXPECT_FALSE(c->take([&] { ++woken; }));
  hub.publish(dataFrame("v2"));
  hub.publish(dataFrame("v3"));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(drain(*c).size(), 2u);
  EXPECT_FALSE(c->take([&] { ++woken; }));
  hub.closeAll();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(c->offer(dataFrame("late")));
}

TEST(EventHub, PublishersOnManyThreadsNeverBlockOnAStalledClient) {
  EventHub hub(EventHubOptions{.queueFrames = 32});
  auto stalled = hub.subscribe();
  auto reader = hub.subscribe();
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  std::thread r([&] {
    while (!stop) {
      if (reader->take(nullptr))
        ++got;
      else
        std::this_thread::yield();
    }
    while (reader->take(nullptr)) ++got;
  });
  std::vector<std::thread> pubs;
  for (int t = 0; t < 4; ++t)
    pubs.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) hub.publish(dataFrame("x"));
    });
  for (auto& p : pubs) p.join();
  stop = true;
  r.join();
  EXPECT_EQ(drain(*stalled).size(), 32u);
  EXPECT_EQ(stalled->dropped(), 4000u - 32u);
  EXPECT_EQ(got.load() + int(reader->dropped()), 4000);
}

}  // namespace
}  // namespace brivo::web
