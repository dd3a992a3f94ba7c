// System randomness, SHA-256 (known vectors, files) and Base64.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "common/strings.h"
#include "support/testsupport.h"

namespace brivo::platform {
namespace {

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  EXPECT_TRUE(h.ok());
  h.update(data);
  return h.hexDigest();
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto& c : cases) EXPECT_EQ(sha256Hex(c.in), c.hex) << c.in.substr(0, 10);

  // Fed in uneven pieces, then reused after hexDigest().
  Sha256 h;
  std::string text = cases[2].in;
  for (size_t i = 0, step = 1; i < text.size(); i += step, step = step * 2 + 1)
    h.update(std::string_view(text).substr(i, step));
  EXPECT_EQ(h.hexDigest(), cases[2].hex);
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.hexDigest(), cases[1].hex);
  EXPECT_EQ(h.hexDigest(), cases[0].hex);
}

TEST(Sha256, Files) {
  test::TempDir d;
  // 1 MiB of a repeating pattern; the digest computed by the openssl command.
  std::string data;
  data.reserve(1 << 20);
  for (size_t i = 0; data.size() < (1u << 20); ++i)
    data += static_cast<char>((i * 7 + i / 251) & 0xff);
  {
    std::ofstream(d / "big.bin", std::ios::binary) << data;
    std::ofstream(d / "empty.bin", std::ios::binary);
  }
  auto big = sha256FileHex(d / "big.bin");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(*big, sha256Hex(data));
  EXPECT_EQ(big->size(), 64u);

  test::Child dgst({"openssl", "dgst", "-sha256", "-r", "-out", (d / "dgst.txt").string(),
                    (d / "big.bin").string()},
                   d / "openssl.log");
  ASSERT_EQ(dgst.wait(std::chrono::seconds(60)), 0) << test::readText(d / "openssl.log");
  EXPECT_EQ(test::readText(d / "dgst.txt").substr(0, 64), *big);

  auto empty = sha256FileHex(d / "empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256FileHex(d / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("ouverture de"), std::string::npos);
}

TEST(Random, FillsAndDiffers) {
  // 64 draws of 32 bytes: all different, and every byte value of a large draw
  // shows up (a buffer left zeroed or partly filled would not).
  std::set<std::string> draws;
  for (int i = 0; i < 64; ++i) {
    std::array<uint8_t, 32> b{};
    ASSERT_TRUE(randomBytes(b));
    draws.insert(std::string(b.begin(), b.end()));
  }
  EXPECT_EQ(draws.size(), 64u);

  std::vector<uint8_t> big(1 << 16, 0);
  ASSERT_TRUE(randomBytes(big));
  std::array<int, 256> seen{};
  for (uint8_t v : big) ++seen[v];
  for (int v = 0; v < 256; ++v) EXPECT_GT(seen[v], 0) << v;
  // The tail is filled as well as the head.
  EXPECT_NE(std::count(big.end() - 64, big.end(), 0), 64);
  EXPECT_TRUE(randomBytes(std::span<uint8_t>()));
}

TEST(ConstantTime, Equality) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("state-123", "state-123"));
  EXPECT_FALSE(constantTimeEqual("state-123", "state-124"));
  EXPECT_FALSE(constantTimeEqual("xtate-123", "state-123"));
  EXPECT_FALSE(constantTimeEqual("state-123", "state-1234"));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Base64, RoundTripsAndKnownForms) {
  struct Case {
    std::string plain, encoded;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    std::string back = "junk";
    ASSERT_TRUE(base64Decode(c.encoded, back)) << c.encoded;
    EXPECT_EQ(back, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 37);
  for (size_t n = 0; n <= all.size(); n += 97) {
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(all.substr(0, n)), back));
    EXPECT_EQ(back, all.substr(0, n));
  }
}

TEST(Base64, InvalidInputIsRefused) {
  for (std::string bad : {"abc", "Zg=", "Zg", "ab!=", "Zm9v Zg==", "Zm9v\nZg==", "Z===", "====",
                          "Zg==Zg==", "Z=g=", "Zm=v", "Zm9vYg=a", "Zm9-", "Zm9_"}) {
    std::string out = "kept";
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
  std::string withNul("Zm9v\0AAA", 8);
  std::string out;
  EXPECT_FALSE(base64Decode(withNul, out));
}

}  // namespace
}  // namespace brivo::platform
