// Standard input read line by line through a pipe: line ends, overlong
// lines, end of input, a stop while nothing comes.
#include "platform/console.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <thread>

namespace brivo::platform {
namespace {

// A pipe of C runtime descriptors on both systems.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
    EXPECT_EQ(::pipe(fds), 0);
#endif
  }
  ~Pipe() {
    closeWriter();
    closeFd(fds[0]);
  }
  int reader() const { return fds[0]; }
  bool write(const std::string& s) {
#ifdef _WIN32
    return ::_write(fds[1], s.data(), unsigned(s.size())) == int(s.size());
#else
    return ::write(fds[1], s.data(), s.size()) == ssize_t(s.size());
#endif
  }
  void closeWriter() { closeFd(fds[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd < 0) return;
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    fd = -1;
  }
};

}  // namespace

TEST(Console, LinesEndsAndOverlongLines) {
  Pipe p;
  std::string longLine(kMaxConsoleLine + 100, 'x');
  std::string text = "30\r\n\n" + longLine + "\n0";
  std::thread writer([&] {
    EXPECT_TRUE(p.write(text));
    p.closeWriter();
  });
  auto in = makeConsoleInputFromFd(p.reader());
  std::vector<std::string> got;
  while (auto l = in->readLine({})) got.push_back(*l);
  writer.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "30");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(kMaxConsoleLine, 'x'));
  EXPECT_EQ(got[3], "0");
}

// A stop ends a read that waits for input; the input stays readable and
// what comes later is read by the next call.
TEST(Console, StopEndsAWaitingRead) {
  Pipe p;
  auto in = makeConsoleInputFromFd(p.reader());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  EXPECT_EQ(in->readLine(stop.get_token()), std::nullopt);
  stopper.join();
  ASSERT_TRUE(p.write("délai 30\n"));
  EXPECT_EQ(in->readLine({}), "délai 30");
  p.closeWriter();
  EXPECT_EQ(in->readLine({}), std::nullopt);
}

}  // namespace brivo::platform
