#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace brivo::platform {
namespace {

TEST(StreamReaderThread, RunsInTheBatchPolicyAndHandsItToTheThreadsItStarts) {
  int own = -1, started = -1;
  std::thread t([&] {
    markStreamReaderThread();
    own = sched_getscheduler(0);
    std::thread inner([&] { started = sched_getscheduler(0); });
    inner.join();
  });
  t.join();
  EXPECT_EQ(own, SCHED_BATCH);
  EXPECT_EQ(started, SCHED_BATCH);                // the relay's writer thread, started from it
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // the caller's own thread only
}

}  // namespace
}  // namespace brivo::platform
