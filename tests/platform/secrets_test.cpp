// Secrets at rest: the key file cipher (Linux) and DPAPI (Windows).
#include <gtest/gtest.h>

#include "common/secret.h"
#include "common/strings.h"
#include "support/testsupport.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <dpapi.h>

#include "platform/secrets_dpapi.h"
#else
#include <sys/stat.h>

#include "platform/secrets_file.h"
#endif

namespace brivo::platform {

#ifndef _WIN32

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

#else

// Offset and length of the enciphered data in a DPAPI blob: version,
// provider, master key version and id, flags, description, algorithms, salt,
// HMAC keys, then the data and the signature.
std::pair<size_t, size_t> dpapiDataRange(const std::string& b) {
  size_t at = 0;
  auto u32 = [&]() -> uint32_t {
    if (at + 4 > b.size()) throw std::out_of_range("blob");
    uint32_t v = uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 |
                 uint32_t(uint8_t(b[at + 3])) << 24;
    at += 4;
    return v;
  };
  try {
    at = 4 + 16;   // version, provider
    at += 4 + 16;  // master key version and id
    u32();         // flags
    at += u32();   // description
    at += 8;       // cipher algorithm and key length
    at += u32();   // salt
    at += u32();   // HMAC key
    at += 8;       // hash algorithm and length
    at += u32();   // second HMAC key
    size_t len = u32();
    size_t data = at;
    at += len;
    size_t signature = u32();
    // The signature ends the blob: the layout was read right.
    if (at + signature != b.size()) return {0, 0};
    return {data, len};
  } catch (const std::out_of_range&) {
    return {0, 0};
  }
}

TEST(Secrets, DpapiRoundTrip) {
  DpapiCipher c;
  const std::string secret = "live_123456_secret";
  auto p = protectString(c, secret);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->rfind("dpapi:", 0), 0u);
  EXPECT_EQ(p->find("live_123456"), std::string::npos);
  std::string raw;
  ASSERT_TRUE(base64Decode(p->substr(6), raw));
  EXPECT_EQ(raw.find(secret), std::string::npos);
  EXPECT_TRUE(mayBeSealed(*p));
  auto back = unprotectString(c, *p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, secret);
  // Another cipher object (next run) opens it; raw bytes survive too.
  DpapiCipher again;
  EXPECT_EQ(*unprotectString(again, *p), secret);
  std::string binary("\0\x01\xff\x80 é", 7);
  auto sealed = c.seal(binary);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = c.open(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, binary);
}

TEST(Secrets, DpapiClearTextEmptyAndBrokenForms) {
  DpapiCipher c;
  EXPECT_EQ(*protectString(c, ""), "");
  EXPECT_EQ(*unprotectString(c, "typed-in-clear"), "typed-in-clear");
  EXPECT_EQ(*unprotectString(c, "dpapi:"), "");
  EXPECT_FALSE(unprotectString(c, "dpapi:***"));
  auto p = *protectString(c, "abc");
  std::string raw;
  ASSERT_TRUE(base64Decode(p.substr(6), raw));
  // A flipped bit in the version, the enciphered data or the signature is
  // refused.
  auto data = dpapiDataRange(raw);
  ASSERT_GT(data.second, 0u);
  for (size_t pos : {size_t(0), data.first, data.first + data.second - 1, raw.size() - 1}) {
    std::string bad = raw;
    bad[pos] ^= 1;
    EXPECT_FALSE(unprotectString(c, "dpapi:" + base64Encode(bad))) << pos;
  }
  EXPECT_FALSE(unprotectString(c, "dpapi:" + base64Encode(raw.substr(0, raw.size() - 8))));
  EXPECT_FALSE(c.open("not a blob"));
}

TEST(Secrets, DpapiNeedsBrivosEntropy) {
  // The same user's blob made without Brivo's entropy does not open.
  std::string plain = "live_other_program";
  DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(
      CryptProtectData(&in, L"x", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  DpapiCipher c;
  EXPECT_FALSE(c.open(blob));
  // And Brivo's blob does not open without it.
  auto sealed = c.seal(plain);
  ASSERT_TRUE(sealed);
  DATA_BLOB sin{DWORD(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB sout{};
  EXPECT_FALSE(CryptUnprotectData(&sin, nullptr, nullptr, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &sout));
  if (sout.pbData) LocalFree(sout.pbData);
}

#endif

}  // namespace brivo::platform
