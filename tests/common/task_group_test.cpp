// The task group: tasks run on their own threads, stop() fires every stop
// token and joins, nothing starts after stop, finished tasks are reaped, and
// a task may stop its own group.
#include "common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace brivo {
namespace {

using namespace std::chrono_literals;

// A count-down latch on a mutex and a condition variable. std::latch waits
// through libstdc++'s atomic wait, which on Windows (no futex) can miss the
// last countDown and sleep forever.
class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void countDown() {
    std::lock_guard lk(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

TEST(TaskGroup, StopWakesSleepersAndJoinsThem) {
  TaskGroup g;
  std::atomic<int> woken{0};
  Latch started(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn([&](std::stop_token t) {
      started.countDown();
      // An hour unless stopped: stop() must cut the wait short.
      if (!TaskGroup::sleepFor(t, 1h)) woken.fetch_add(1);
    }));
  started.wait();
  EXPECT_EQ(g.running(), 3u);
  g.stop();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_TRUE(g.stopping());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(g.spawn([&] { ran = true; }));
  EXPECT_FALSE(g.every(1ms, [&] { ran = true; }));
  g.stop();  // idempotent
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, EveryRunsAtOnceThenPeriodicallyUntilStopped) {
  TaskGroup g;
  std::atomic<int> runs{0};
  Latch three(3);
  ASSERT_TRUE(g.every(1ms, [&] {
    if (runs.fetch_add(1) < 3) three.countDown();
  }));
  three.wait();
  g.stop();
  int after = runs.load();
  EXPECT_GE(after, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after) << "a periodic task ran after stop()";
}

TEST(TaskGroup, WaitIdleDoesNotStopAndFinishedTasksAreReaped) {
  TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.spawn([&] { done.fetch_add(1); }));
  g.waitIdle();
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_FALSE(g.stopping());
  ASSERT_TRUE(g.spawn([&] { done.fetch_add(1); }));
  g.waitIdle();
  EXPECT_EQ(done.load(), 51);
}

TEST(TaskGroup, ATaskMayStopItsOwnGroup) {
  std::atomic<bool> otherStopped{false};
  Latch otherRunning(1);
  {
    TaskGroup g;
    ASSERT_TRUE(g.spawn([&](std::stop_token t) {
      otherRunning.countDown();
      TaskGroup::sleepFor(t, 1h);
      otherStopped = true;
    }));
    otherRunning.wait();
    ASSERT_TRUE(g.spawn([&g] { g.stop(); }));
    g.waitIdle();
    EXPECT_TRUE(otherStopped.load());
  }  // destroying the group after that must neither hang nor crash
}

}  // namespace
}  // namespace brivo
