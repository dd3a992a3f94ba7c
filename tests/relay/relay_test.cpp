// The relay handler and the Twitch address without any peer: address forms,
// refused publishes and what a connection that never published may change.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include "relay/ingest_key.h"

namespace brivo::relay {
namespace {

TEST(TwitchAddr, SchemeSelectsTls) {
  struct C {
    std::string in;
    bool tls;
    std::string address, host, scheme;
  } cases[] = {
      {"rtmps://live.twitch.tv:443", true, "live.twitch.tv:443", "live.twitch.tv", "rtmps"},
      {"RTMPS://live.twitch.tv:443/app", true, "live.twitch.tv:443", "live.twitch.tv", "rtmps"},
      {"rtmp://127.0.0.1:1935", false, "127.0.0.1:1935", "127.0.0.1", "rtmp"},
      {"127.0.0.1:1935", false, "127.0.0.1:1935", "127.0.0.1", "rtmp"},
      {"  localhost:1940  ", false, "localhost:1940", "localhost", "rtmp"},
      {"live.twitch.tv", false, "live.twitch.tv", "live.twitch.tv",
       "rtmp"},  // no port: the dial fails
      {"rtmps://[::1]:443", true, "[::1]:443", "[::1]", "rtmps"},
  };
  for (const auto& c : cases) {
    TwitchTarget t = parseTwitchAddr(c.in);
    EXPECT_EQ(t.tls, c.tls) << c.in;
    EXPECT_EQ(t.address, c.address) << c.in;
    EXPECT_EQ(t.host, c.host) << c.in;
    EXPECT_EQ(t.scheme, c.scheme) << c.in;
  }
}

TEST(RelayErr, SetAndClear) {
  RelayStatus st;
  setRelayErr(st, "dial : refusé");
  EXPECT_EQ(st.relayErr(), "dial : refusé");
  EXPECT_TRUE(st.stRelayErr.load());
  setRelayErr(st, "");
  EXPECT_FALSE(st.stRelayErr.load());
}

TEST(RelayHandler, RefusedPublishDropsMediaAndKeepsOthersStatus) {
  RelayStatus st;
  st.stOBSConnected = true;  // another connection is publishing
  Config cfg = defaultConfig();
  cfg.streamKey = " ";
  auto log = std::make_shared<MemoryLogger>();
  RelayDeps d;
  d.status = &st;
  d.config = [&] { return cfg; };
  d.log = log;
  auto factory = makeHandlerFactory(d);
  auto h = factory(rtmp::ConnInfo{"127.0.0.1:5000", 1});
  auto* relayHandler = dynamic_cast<Handler*>(h.get());
  ASSERT_NE(relayHandler, nullptr);

  EXPECT_TRUE(h->onVideo(0, makeShared({0x17, 0x01})).ok());  // before publish: dropped
  Status s = h->onPublish(0, "live_123456789_secret", "live");
  ASSERT_FALSE(s.ok());
  const std::string noKey =
      "aucune clé de stream Twitch — connecte ton compte Twitch (ou saisis ta clé) dans Paramètres";
  EXPECT_EQ(s.error().message(), "Brivo : relais Twitch impossible : " + noKey);
  EXPECT_EQ(st.relayErr(), noKey);
  EXPECT_TRUE(log->contains("Relais Twitch impossible : " + noKey));
  EXPECT_TRUE(log->contains("OBS connecté (publish 'live_…')."));
  EXPECT_FALSE(log->contains("secret"));  // a Twitch key pasted into OBS stays out of the log
  EXPECT_EQ(relayHandler->buffer(), nullptr);
  EXPECT_TRUE(h->onAudio(0, makeShared({0xAF, 0x01})).ok());  // still dropped
  h->onClose(okStatus());
  EXPECT_TRUE(st.stOBSConnected.load());  // this connection never published
  EXPECT_FALSE(log->contains("OBS déconnecté"));
}

}  // namespace
}  // namespace brivo::relay

namespace brivo::relay {
namespace {

TEST(IngestKey, DrawnFromTheGivenRandomness) {
  // Bytes 248..255 are skipped (they would favour some characters).
  std::uint8_t next = 0;
  auto counting = [&next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = next++;
    return true;
  };
  auto k = makeIngestKey(counting);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, "brivo_ABCDEFGHIJKLMNOPQRSTUVWX");
  auto again = makeIngestKey(systemRandomFill());
  auto other = makeIngestKey(systemRandomFill());
  ASSERT_TRUE(again.ok() && other.ok());
  EXPECT_EQ(again->size(), 6 + kIngestKeyRandomChars);
  EXPECT_NE(*again, *other);
  auto broken = makeIngestKey([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "clé d'ingest : source aléatoire indisponible");
  // A source stuck on rejected bytes ends in an error, not a hang.
  auto stuck = makeIngestKey([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 255);
    return true;
  });
  EXPECT_FALSE(stuck.ok());
}

TEST(IngestKey, WhereThePublisherMayGiveIt) {
  using rtmp::StreamNameCheck;
  const std::string key = "brivo_abc123";
  struct Case {
    std::string key, app, name;
    StreamNameCheck want;
  };
  const Case cases[] = {
      {"", "live", "anything", StreamNameCheck::free},
      {"", "live", "", StreamNameCheck::free},
      {key, "live", key, StreamNameCheck::allowed},  // OBS's key field, ffmpeg
      {key, "live", key + "?bandwidthtest=true", StreamNameCheck::allowed},
      {key, "live/" + key, "test", StreamNameCheck::allowed},  // key in the server address
      {key, "live/" + key + "?x=1", "", StreamNameCheck::allowed},
      {key, "live", "test", StreamNameCheck::refused},
      {key, "live", "", StreamNameCheck::refused},
      {key, "live", "BRIVO_ABC123", StreamNameCheck::refused},  // case counts
      {key, "live", key + " ", StreamNameCheck::refused},
      {key, "live", "x?" + key, StreamNameCheck::refused},
      {key, key, "test", StreamNameCheck::refused},  // the app itself is not the key
      {key, "live/other", "test", StreamNameCheck::refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkIngestKey(c.key, c.app, c.name), c.want) << c.app << " / " << c.name;
}

}  // namespace
}  // namespace brivo::relay
