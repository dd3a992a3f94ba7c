// The relay's failure paths with real peers: stream key choice and refused
// publishes, RTMPS with certificate checks, Twitch (nginx-rtmp) going away
// and coming back mid-stream, and hostile publishers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "e2e_support.h"
#include "media/flv.h"
#include "rtmp/amf0.h"

namespace brivo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// The key doubles as the publishing name nginx sees, so tests that keep the default look for
// name='test' in its log and fetch recording("test").
Config relayConfig(const std::string& addr, const std::string& key = "test") {
  Config c = defaultConfig();
  c.twitchAddr = addr;
  c.twitchApp = "app";
  c.streamKey = key;
  return c;
}

// The clips are made once per suite and only read by the tests; tmp_ is new for each test and
// takes the ffmpeg logs. DialTwitchKeys inherits the static set-up, so its suite makes clips of
// its own. That is fine with one media_ pointer, since googletest finishes one suite before it
// starts the next.
class RelayFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    ASSERT_TRUE(makeTestFlv(*media_ / "in2.flv", 2));
    ASSERT_TRUE(makeTestFlv(*media_ / "in12.flv", 12));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static TempDir* media_;
  TempDir tmp_;
};
TempDir* RelayFaults::media_ = nullptr;

struct KeyCase {
  // Becomes the last part of the test's name, where googletest accepts letters, digits and
  // underscores but no spaces.
  const char* name;
  std::string refreshToken;
  std::string manualKey;
  std::optional<std::string> apiKey;  // nullopt: the lookup fails with "HTTP 401"
  std::string addr;                   // empty: nginx's plain address
  // Compared as a prefix, so "dial : " matches whatever network error text follows it.
  std::string wantError;              // empty: success
  std::string wantName;               // publishing name nginx must see
  std::string wantLog;
};

class DialTwitchKeys : public RelayFaults, public ::testing::WithParamInterface<KeyCase> {};

// Calls dialTwitch directly, with no publisher and no handler, so the result depends on the
// configured keys, the lookup callback and the address alone.
TEST_P(DialTwitchKeys, ChoosesKeyOrFails) {
  const KeyCase& c = GetParam();
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  relay::RelayStatus st;
  ConfigStore store(
      relayConfig(c.addr.empty() ? fmt::format("127.0.0.1:{}", tw.port()) : c.addr, c.manualKey));
  // relayConfig has no parameter for the token, so it is added to the store before the dial reads
  // the configuration.
  store.update([&](Config& cfg) { cfg.oauthRefreshToken = c.refreshToken; });
  auto log = std::make_shared<MemoryLogger>();
  relay::RelayDeps d;
  d.status = &st;
  d.config = [&] { return store.get(); };
  d.log = log;
  d.dial.timeout = 5s;
  // The callback exists when a key is to be returned or an account is linked. ManualKey leaves it
  // unset; ApiFailsManualFallback has a token but no apiKey, so the callback is there and answers
  // "HTTP 401".
  if (c.apiKey || !c.refreshToken.empty()) {
    d.fetchStreamKey = [&]() -> Result<std::string> {
      if (c.apiKey) return *c.apiKey;
      return Error("HTTP 401");
    };
  }
  auto out = relay::dialTwitch(d);
  if (!c.wantError.empty()) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message().substr(0, c.wantError.size()), c.wantError);
  } else {
    ASSERT_TRUE(out.ok()) << out.error().message();
    // nginx writes its log on its own time, so the line is awaited rather than read once. Finding
    // wantName there shows which key was really sent, which a successful dial alone would not.
    EXPECT_TRUE(tw.waitLogCount(fmt::format("publish: name='{}'", c.wantName), 1, 10s)) << tw.log();
    (*out)->close();
  }
  if (!c.wantLog.empty()) {
    EXPECT_TRUE(log->contains(c.wantLog)) << c.wantLog;
  }
  // The key itself never reaches the log.
  for (const auto& l : log->lines()) {
    // Searching for an empty string succeeds at position 0 of any line, and a blank key could
    // match ordinary spacing, so both are left out.
    if (!c.manualKey.empty() && c.manualKey.find_first_not_of(' ') != std::string::npos) {
      EXPECT_EQ(l.msg.find(c.manualKey), std::string::npos) << l.msg;
    }
  }
}

// Each failing address or key differs from a working case in one respect. The three-space keys are
// not empty strings, yet must count as missing, both after a failed lookup and with no account
// linked.
INSTANTIATE_TEST_SUITE_P(
    Relay, DialTwitchKeys,
    ::testing::Values(
        KeyCase{"ManualKey", "", "manualkey1", std::nullopt, "", "", "manualkey1", ""},
        KeyCase{"ApiKeyWins", "refresh", "manualkey1", std::string("apikey9"), "", "", "apikey9",
                "Clé de stream récupérée via l'API Twitch."},
        KeyCase{"ApiFailsManualFallback", "refresh", "manualkey1", std::nullopt, "", "",
                "manualkey1",
                "Récupération de la clé via l'API échouée (HTTP 401) ; repli sur la clé manuelle."},
        KeyCase{"ApiFailsNoManual", "refresh", "   ", std::nullopt, "",
                "clé de stream indisponible via l'API Twitch (HTTP 401) — reconnecte ton compte "
                "Twitch dans "
                "Paramètres",
                "", ""},
        KeyCase{"SpacesOnlyIsMissing", "", "   ", std::nullopt, "",
                "aucune clé de stream Twitch — connecte ton compte Twitch (ou saisis ta clé) dans "
                "Paramètres",
                "", ""},
        KeyCase{"AddressWithoutPort", "", "manualkey1", std::nullopt, "127.0.0.1", "dial : ", "",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One relay serves both publishes, which shows that a key entered in the settings is picked up by
// the next publish without a restart.
TEST_F(RelayFaults, PublishRefusedWithoutKeyThenAcceptedOnceKeySet) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(fmt::format("127.0.0.1:{}", tw.port()), ""));
  // Media sent on a refused publish is dropped; ffmpeg gives up.
  Child refused = publishFile(*media_ / "in2.flv", b.url(), tmp_ / "ffmpeg1.log");
  EXPECT_NE(refused.wait(30s), 0);
  const std::string noKey =
      "aucune clé de stream Twitch — connecte ton compte Twitch (ou saisis ta clé) dans Paramètres";
  EXPECT_EQ(b.status().relayErr(), noKey);
  EXPECT_TRUE(b.log()->contains("Relais Twitch impossible : " + noKey));
  EXPECT_FALSE(b.status().stOBSConnected.load());
  // ffmpeg has already exited here, so a zero count means the refused publish was not passed on to
  // nginx.
  EXPECT_EQ(tw.logCount("publish: name="), 0);

  b.config().update([](Config& c) { c.streamKey = "test"; });
  Child ok = publishFile(*media_ / "in2.flv", b.url(), tmp_ / "ffmpeg2.log");
  ASSERT_EQ(ok.wait(30s), 0) << readText(tmp_ / "ffmpeg2.log");
  // The waits follow the stream downstream: ffmpeg's exit, the relay noticing it, then a
  // disconnect in nginx's log. The recording is decoded after that.
  ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s));
  ASSERT_TRUE(tw.waitLogCount("disconnect", 1, 20s));
  EXPECT_TRUE(b.status().relayErr().empty());  // the successful publish cleared it
  std::string why;
  EXPECT_TRUE(decodesToEnd(tw.recording("test"), &why)) << why;
}

// The ingest key with real ffmpeg publishes: none set, any name goes; set,
// only a publish naming it gets through to the ingest, any other is refused
// and its connection closed at once; the key is never logged.
TEST_F(RelayFaults, IngestKeyDecidesWhoMayPublish) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(fmt::format("127.0.0.1:{}", tw.port())));
  const std::string key = "brivo_Q3xT9mV2kP7wR5zL8nB4cJ6h";
  struct Case {
    const char* what;
    std::string ingestKey;
    std::string name;
    bool getsIn;
  };
  const Case cases[] = {
      {"no key, any name", "", "test", true},
      {"no key, a name with accents", "", "caméra_é", true},
      {"the key", key, key, true},
      {"the key with a query", key, key + "?obs=29", true},
      {"another name", key, "test", false},
      {"the key and one more character", key, key + "x", false},
      {"the key less its last character", key, key.substr(0, key.size() - 1), false},
  };
  // Both logs cover the whole test, so the expected counts are running totals. After the four
  // accepted cases published is 4; the fifth case raises refused to 1 and must leave nginx's
  // publish count at 4.
  int published = 0;
  int refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Set while the relay runs and before ffmpeg starts, so each connection is judged by its own
    // case's key.
    b.config().update([&](Config& cfg) { cfg.ingestKey = c.ingestKey; });
    const auto log = tmp_ / fmt::format("ffmpeg{}.log", i);
    Child ff = publishFile(*media_ / "in2.flv", b.url(c.name), log);
    const int code = ff.wait(30s);
    if (c.getsIn) {
      EXPECT_EQ(code, 0) << readText(log);
      ++published;
      // nginx took the publish, under the Twitch stream key.
      EXPECT_TRUE(tw.waitLogCount("publish: name='test'", published, 20s)) << tw.log();
      EXPECT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s, published));
    } else {
      EXPECT_NE(code, 0);
      ++refused;
      EXPECT_TRUE(b.waitLog("fermée : nom de flux refusé", 20s, refused));
      // An exact count, where the wait above accepts its line as soon as it appears: a refusal
      // logged twice for one publish fails here.
      EXPECT_EQ(b.log()->count("clé de flux différente de la clé d'ingest"),
                static_cast<size_t>(refused));
      EXPECT_EQ(tw.logCount("publish: name="), published) << tw.log();
    }
  }
  // Two of the four accepted cases have a key set: the bare key and the key with a query. The two
  // without a key must not be logged as having used one.
  EXPECT_EQ(b.log()->count("OBS connecté (publish avec la clé d'ingest)."), 2u);
  // Neither the key nor a name close to it reached the log.
  for (const auto& line : b.log()->lines())
    EXPECT_EQ(line.msg.find("brivo_"), std::string::npos) << line.msg;
}

TEST_F(RelayFaults, RtmpsVerifiesCertificateAndHostName) {
  FakeTwitch tw(true);
  ASSERT_TRUE(tw.ok()) << tw.log();
  // All cases reach the same TLS server; what changes is the trusted CA and the host name. The
  // first has both right, and each of the others gets one of them wrong, so a failure points at
  // one check.
  struct C {
    std::string addr;
    bool trustTestCa;
    bool ok;
  } cases[] = {
      {fmt::format("rtmps://localhost:{}", tw.tlsPort()), true, true},
      {fmt::format("rtmps://localhost:{}/app", tw.tlsPort()), false,
       false},  // not in the system store
      {fmt::format("rtmps://127.0.0.1:{}", tw.tlsPort()), true,
       false},  // name not on the certificate
  };
  for (const auto& c : cases) {
    relay::RelayStatus st;
    relay::RelayDeps d;
    d.status = &st;
    d.config = [&] { return relayConfig(c.addr, "tlskey"); };
    d.log = makeNullLogger();
    d.dial.timeout = 5s;
    if (c.trustTestCa) d.dial.caFile = tw.certFile().string();
    auto out = relay::dialTwitch(d);
    EXPECT_EQ(out.ok(), c.ok) << c.addr << (out.ok() ? "" : out.error().message());
    if (out.ok()) {
      // A count of 1 is enough because a single case in the table is expected to publish.
      EXPECT_TRUE(tw.waitLogCount("publish: name='tlskey'", 1, 10s));
      (*out)->close();
    } else if (!c.ok) {
      // rfind with position 0 can match at the start only, which makes this a "begins with" test.
      EXPECT_EQ(out.error().message().rfind("dial : ", 0), 0u) << out.error().message();
    }
  }
}

// Uses the longer clip because OBS must still be publishing when the write to nginx fails.
TEST_F(RelayFaults, TwitchGoneMidStreamThenBackResumes) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(fmt::format("127.0.0.1:{}", tw.port())));
  // In nanoseconds, so this is 1 s; set before the publish so that the stream has the delay from
  // its start.
  b.status().delayNs = 1'000'000'000;
  Child pub = publishFile(*media_ / "in12.flv", b.url(), tmp_ / "ffmpeg.log");
  ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s)) << readText(tmp_ / "ffmpeg.log");
  std::this_thread::sleep_for(3s);
  tw.stop();
  ASSERT_TRUE(b.waitLog("Écriture vers Twitch échouée : ", 15s));
  EXPECT_FALSE(b.status().relayErr().empty());
  EXPECT_TRUE(b.status().stOBSConnected.load());  // OBS still publishes into Brivo
  // Deleted between stop and start, so the file read at the end holds what the second connection
  // sent and nothing from the first.
  std::filesystem::remove(tw.recording("test"));
  // The relay was given its address once, at construction, so nginx has to come back on the same
  // port.
  ASSERT_TRUE(tw.start()) << tw.log();
  ASSERT_TRUE(b.waitLog(">>> Flux Twitch rétabli", 15s));
  EXPECT_TRUE(b.status().relayErr().empty());
  ASSERT_EQ(pub.wait(60s), 0) << readText(tmp_ / "ffmpeg.log");
  ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s));
  ASSERT_TRUE(tw.waitLogCount("disconnect", 1, 20s)) << tw.log();
  // One outage must be reported once, however many attempts it took to reconnect.
  EXPECT_EQ(b.log()->count(">>> Flux Twitch coupé"), 1u);

  // The second connection starts with the headers and a keyframe and carries
  // the rest of the stream, decodable to the end.
  auto tags = readTags(tw.recording("test"));
  std::vector<FlvTagCopy> video;
  for (const auto& t : tags)
    if (t.type == media::kFlvTagVideo) video.push_back(t);
  ASSERT_GT(video.size(), 60u);
  EXPECT_TRUE(media::isAvcSequenceHeader(video[0].body));
  size_t firstFrame = 0;
  // More than one sequence header may precede the first picture, so the whole run is skipped. The
  // check after the loop keeps the index valid if the recording holds headers alone.
  while (firstFrame < video.size() && media::isAvcSequenceHeader(video[firstFrame].body))
    ++firstFrame;
  ASSERT_LT(firstFrame, video.size());
  EXPECT_EQ(video[firstFrame].body[0], 0x17);  // keyframe
  std::string why;
  EXPECT_TRUE(decodesToEnd(tw.recording("test"), &why)) << why;
}

// A hand-made RTMP publisher: handshake, connect, createStream, publish, then
// whatever the test writes.
class RawPublisher {
 public:
  // Calls are synchronous, so io_ is never run. The connect overload without an error_code throws,
  // which fails the test at once if the relay is not listening.
  explicit RawPublisher(int port) : sock_(io_) {
    sock_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  // Sends C0 and C1 together, then blocks until S0, S1 and S2 have all arrived (3073 bytes) before
  // answering. It therefore relies on a server that sends S2 without waiting for C2. The +1 in the
  // reply skips S0, and the fixed seed gives the same C1 on each run.
  void handshake() {
    ByteVec c01(1 + 1536, 0);
    c01[0] = 3;
    std::mt19937 rng(7);
    for (size_t i = 9; i < c01.size(); ++i) c01[i] = static_cast<std::uint8_t>(rng());
    asio::write(sock_, asio::buffer(c01));
    ByteVec s(1 + 1536 + 1536);
    asio::read(sock_, asio::buffer(s));
    asio::write(sock_, asio::buffer(s.data() + 1, 1536));  // C2 echoes S1
  }
  // One message as fmt-0 chunks of 128 bytes.
  void message(std::uint8_t csid, std::uint8_t type, std::uint32_t streamId, const ByteVec& body,
               std::size_t declaredLength = 0) {
    // A non-zero declaredLength goes into the header in place of the real size, while the bytes
    // sent stay those of body. That is how a test announces more than it delivers.
    const std::size_t len = declaredLength ? declaredLength : body.size();
    // The first byte holds fmt 0 in its top two bits, so csid must stay below 64. The timestamp is
    // zero, the length is big-endian and the stream id little-endian: a length of 100000 is sent
    // as 01 86 A0, and stream 1 as 01 00 00 00.
    ByteVec out{csid,
                0,
                0,
                0,
                std::uint8_t(len >> 16),
                std::uint8_t(len >> 8),
                std::uint8_t(len),
                type,
                std::uint8_t(streamId),
                std::uint8_t(streamId >> 8),
                std::uint8_t(streamId >> 16),
                std::uint8_t(streamId >> 24)};
    // Each piece after the first gets a one-byte fmt-3 header. A 300-byte body goes out as 128,
    // 128 and 44 bytes with two such headers. 128 is RTMP's default chunk size, and this class
    // announces no other, so the two must stay equal.
    for (std::size_t off = 0; off < body.size(); off += 128) {
      if (off) out.push_back(0xC0 | csid);
      out.insert(out.end(), body.begin() + off, body.begin() + std::min(body.size(), off + 128));
    }
    asio::write(sock_, asio::buffer(out));
  }
  // A command is its AMF0 values encoded back to back, sent as message type 20.
  void command(std::uint32_t streamId, const std::vector<rtmp::amf0::Value>& values) {
    ByteVec body;
    for (const auto& v : values) rtmp::amf0::encode(v, body);
    message(3, 20, streamId, body);
  }
  // Sends the three commands without reading any reply, so returning says nothing about
  // acceptance; the caller waits for the relay's log instead. The replies stay unread in the
  // socket.
  void publish() {
    using rtmp::amf0::Value;
    command(0, {Value::makeString("connect"), Value::makeNumber(1),
                Value::makeObject({{"app", Value::makeString("live")}})});
    command(0, {Value::makeString("createStream"), Value::makeNumber(2), Value::makeNull()});
    // Stream 1 is assumed to be the id createStream hands out, since its answer is not read.
    command(1, {Value::makeString("publish"), Value::makeNumber(3), Value::makeNull(),
                Value::makeString("raw"), Value::makeString("live")});
  }
  // Bypasses the chunk framing, so the server reads these bytes as the next chunk header.
  void raw(const ByteVec& b) { asio::write(sock_, asio::buffer(b)); }
  // True once the server has closed the connection.
  bool closedByPeer(std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Non-blocking reads let the deadline hold even if the server stays silent. The socket is left
    // in this mode, so call closedByPeer after all writes.
    sock_.non_blocking(true);
    std::uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // A read that succeeds is thrown away and the loop goes on, since earlier replies come ahead
      // of the end of the stream. End of file and a reset both count as closed.
      if (ec) return true;
    }
    return false;
  }
  void close() { sock_.close(); }

 private:
  // Declared before sock_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket sock_;
};

TEST_F(RelayFaults, HostilePublisherEndsOnlyItsConnection) {
  FakeTwitch tw;
  ASSERT_TRUE(tw.ok()) << tw.log();
  BrivoRelay b(relayConfig(fmt::format("127.0.0.1:{}", tw.port())));
  // A fixed seed, so a failure comes back with the same bytes.
  std::mt19937 rng(42);
  ByteVec garbage(8192);
  for (auto& x : garbage) x = static_cast<std::uint8_t>(rng());

  // The log covers the whole test, so each round waits for one more closing line: 1, 2, then 3 for
  // the real publisher.
  size_t closes = 0;
  for (int variant = 0; variant < 2; ++variant) {
    RawPublisher p(b.port());
    p.handshake();
    p.publish();
    // Waits for the Twitch side to be open, so the bad input hits a relay in full flow and not a
    // publish still being set up.
    ASSERT_TRUE(b.waitLog("Flux Twitch ouvert.", 20s, variant + 1)) << variant;
    if (variant == 0) {
      p.raw(garbage);  // garbage after publish
      EXPECT_TRUE(p.closedByPeer(20s));
    } else {
      ByteVec part(1000, 0x27);  // a video message cut short, then gone
      // The header promises 100000 bytes and 1000 follow, in eight chunks (seven of 128 and one of
      // 104). The server is left holding an unfinished message when the socket closes, and must
      // still end the Twitch stream.
      p.message(6, 9, 1, part, 100000);
      p.close();
    }
    ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s, ++closes)) << variant;
  }
  // The server still relays a real publisher afterwards.
  Child pub = publishFile(*media_ / "in2.flv", b.url(), tmp_ / "ffmpeg.log");
  ASSERT_EQ(pub.wait(30s), 0) << readText(tmp_ / "ffmpeg.log");
  ASSERT_TRUE(b.waitLog("OBS déconnecté. Fermeture du flux Twitch.", 20s, ++closes));
  ASSERT_TRUE(tw.waitLogCount("disconnect", 3, 20s)) << tw.log();
  std::string why;
  EXPECT_TRUE(decodesToEnd(tw.recording("test"), &why)) << why;
}

}  // namespace
}  // namespace brivo::test
