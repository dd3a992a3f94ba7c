#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

namespace brivo::platform {

TEST(Process, CapturesCombinedOutputAndExitCodeWithoutShell) {
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_NE(r->output.find("out"), std::string::npos);
  EXPECT_NE(r->output.find("err"), std::string::npos);
  // Arguments are passed as they are: no shell expands them.
  auto e = runProcess({"echo", "$HOME;", "`id`"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->output, "$HOME; `id`\n");
}

TEST(Process, MissingProgramAndTimeout) {
  EXPECT_FALSE(runProcess({"brivo-no-such-program"}));
  auto r = runProcess({"sleep", "5"}, {.timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
}

}  // namespace brivo::platform

namespace brivo::platform {

TEST(Process, CancelKillsTheRunningProgram) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto r = runProcess({"sleep", "30"}, {.cancel = stop.get_token()});
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
  // Without a stop request the program runs to its end.
  std::stop_source idle;
  auto ok = runProcess({"sh", "-c", "sleep 0.3; exit 4"}, {.cancel = idle.get_token()});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->cancelled);
  EXPECT_EQ(ok->exitCode, 4);
}

}  // namespace brivo::platform

namespace brivo::platform {

// A descriptor Brivo holds without close-on-exec (a socket, a log file)
// never reaches a child.
TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC either
  ASSERT_GE(sock, 3);
  auto r = runProcess({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ::close(sock);
  ASSERT_TRUE(r);
  std::istringstream fds(r->output);
  std::set<std::string> seen;
  for (std::string fd; fds >> fd;) seen.insert(fd);
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"})) << r->output;
}

}  // namespace brivo::platform
