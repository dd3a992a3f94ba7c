// The Identify answer of the OBS WebSocket authentication.
#include <gtest/gtest.h>

#include "obs/client.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace std::chrono_literals;

// The Identify answer, checked against openssl's SHA-256 and Base64.
TEST(ObsAuth, MatchesOpensslForAKnownSaltAndChallenge) {
  test::TempDir dir;
  const std::string pw = "s3cr3t-ü", salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                    challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
  auto out = dir / "auth.txt";
  std::string script =
      "h() { openssl dgst -sha256 -binary | openssl base64 -A; }; s=$(printf '%s' \"$1$2\" | h); "
      "printf '%s' \"$s$3\" | h";
  test::Child c({"sh", "-c", script, "sh", pw, salt, challenge}, out);
  ASSERT_EQ(c.wait(30s), 0);
  std::string expected = test::readText(out);
  ASSERT_EQ(expected.size(), 44u);
  EXPECT_EQ(obs::authResponse(pw, salt, challenge), expected);
  EXPECT_NE(obs::authResponse("other", salt, challenge), expected);
}
