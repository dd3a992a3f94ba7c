#include "platform/process.h"

#include <gtest/gtest.h>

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
