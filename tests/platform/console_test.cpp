// Standard input read line by line through a pipe: line ends, overlong
// lines, end of input.
#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace brivo::platform {

TEST(Console, LinesEndsAndOverlongLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string longLine(kMaxConsoleLine + 100, 'x');
  std::string text = "30\r\n\n" + longLine + "\n0";
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    ::close(fds[1]);
  });
  auto in = makeConsoleInputFromFd(fds[0]);
  std::vector<std::string> got;
  while (auto l = in->readLine({})) got.push_back(*l);
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "30");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(kMaxConsoleLine, 'x'));
  EXPECT_EQ(got[3], "0");
}

}  // namespace brivo::platform
