#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/secret.h"
#include "common/strings.h"
#include "platform/secrets_file.h"
#include "support/testsupport.h"

namespace brivo::platform {

TEST(Secrets, ProtectedFormRoundTripsAndKeyFileIsPrivate) {
  test::TempDir d;
  KeyFileCipher c(d / "cfg" / "brivo" / "secret.key");
  auto p = protectString(c, "live_123456_secret");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->rfind("dpapi:", 0), 0u);
  EXPECT_EQ(p->find("live_123456"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(c.keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = unprotectString(c, *p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "live_123456_secret");
  // Two encipherings differ (fresh nonce) but both open.
  auto p2 = protectString(c, "live_123456_secret");
  EXPECT_NE(*p, *p2);
  // A second cipher over the same key file (next run) reads it.
  KeyFileCipher again(c.keyFile());
  EXPECT_EQ(*unprotectString(again, *p2), "live_123456_secret");
}

TEST(Secrets, ClearTextEmptyAndBrokenForms) {
  test::TempDir d;
  KeyFileCipher c(d / "k");
  EXPECT_EQ(*protectString(c, ""), "");
  EXPECT_EQ(*unprotectString(c, "typed-in-clear"), "typed-in-clear");
  EXPECT_EQ(*unprotectString(c, "dpapi:"), "");
  EXPECT_FALSE(unprotectString(c, "dpapi:***"));
  auto p = *protectString(c, "abc");
  std::string raw;
  ASSERT_TRUE(base64Decode(p.substr(6), raw));
  raw[raw.size() - 1] ^= 1;  // tampered tag
  EXPECT_FALSE(unprotectString(c, "dpapi:" + base64Encode(raw)));
  KeyFileCipher other(d / "other");
  EXPECT_FALSE(unprotectString(other, p));
}

}  // namespace brivo::platform
