// Release signatures: keys and signatures made by the openssl program, the
// way a release is signed, checked by the system's verifier; the DER to
// raw conversion the Windows verifier relies on, on hand-made encodings.
#include "platform/signature.h"

#include <gtest/gtest.h>

#include "release_signer.h"

namespace brivo::platform {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Signature, OpensslSignaturesVerifyOnlyForTheirKeyAndData) {
  test::TempDir dir;
  test::ReleaseSigner release(dir, "release"), other(dir, "other");
  ASSERT_TRUE(release.ok && other.ok) << test::readText(dir / "openssl.log");
  ASSERT_EQ(release.point.size(), kP256PointSize);
  const std::string data = "installeur de Brivo\n" + std::string(5000, 'x');
  auto good = release.sign(data);
  ASSERT_FALSE(good.empty());
  EXPECT_TRUE(verifyEcdsaP256(release.point, bytes(data), good));

  std::string changed = data;
  changed[7] ^= 1;
  auto foreign = other.sign(data);
  auto cut = good;
  cut.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::string data;
    std::vector<std::uint8_t> sig;
  } cases[] = {
      {"other data", release.point, changed, good},
      {"other key's signature", release.point, data, foreign},
      {"checked with another key", other.point, data, good},
      {"truncated signature", release.point, data, cut},
      {"no signature", release.point, data, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifyEcdsaP256(c.key, bytes(c.data), c.sig);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "signature invalide");
  }
  std::vector<std::uint8_t> badKey(release.point.begin(), release.point.end() - 1);
  EXPECT_FALSE(verifyEcdsaP256(badKey, bytes(data), good));
}

// DER INTEGER of a big-endian number as given (the test writes the exact
// encoding, including invalid ones).
std::vector<std::uint8_t> derInt(std::vector<std::uint8_t> v) {
  std::vector<std::uint8_t> out{0x02, std::uint8_t(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
std::vector<std::uint8_t> derSeq(const std::vector<std::uint8_t>& a,
                                 const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> body = a;
  body.insert(body.end(), b.begin(), b.end());
  std::vector<std::uint8_t> out{0x30};
  if (body.size() >= 0x80) out.push_back(0x81);
  out.push_back(std::uint8_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Signature, DerToRawPadsAndRejectsMalformedEncodings) {
  std::vector<std::uint8_t> high(32, 0xab), low(31, 0x11), full(32, 0x22);
  std::vector<std::uint8_t> highPadded{0x00};
  highPadded.insert(highPadded.end(), high.begin(), high.end());

  auto ok1 = ecdsaDerToRaw(derSeq(derInt(highPadded), derInt(low)));
  ASSERT_TRUE(ok1);
  EXPECT_TRUE(std::equal(high.begin(), high.end(), ok1->begin()));
  EXPECT_EQ((*ok1)[32], 0);  // 31-byte s right-aligned
  EXPECT_TRUE(std::equal(low.begin(), low.end(), ok1->begin() + 33));

  auto ok2 = ecdsaDerToRaw(derSeq(derInt(full), derInt({0x05})));
  ASSERT_TRUE(ok2);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), ok2->begin()));
  EXPECT_EQ((*ok2)[63], 5);

  auto withTail = derSeq(derInt(full), derInt(full));
  withTail.push_back(0);
  auto wrongLength = derSeq(derInt(full), derInt(full));
  wrongLength[1] += 1;
  std::vector<std::uint8_t> tooLong(33, 0x01);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
  } bad[] = {
      {"negative r", derSeq(derInt(high), derInt(full))},
      {"non-minimal zero", derSeq(derInt({0x00, 0x11}), derInt(full))},
      {"33 significant bytes", derSeq(derInt(tooLong), derInt(full))},
      {"empty integer", derSeq(derInt({}), derInt(full))},
      {"bytes after the sequence", withTail},
      {"sequence length wrong", wrongLength},
      {"one integer", derSeq(derInt(full), {})},
      {"empty", {}},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ecdsaDerToRaw(c.der));
  }
}

}  // namespace
}  // namespace brivo::platform
