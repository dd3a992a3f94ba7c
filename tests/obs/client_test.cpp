// The OBS WebSocket client against a loopback stand-in of OBS's server.
#include "obs/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "standin_support.h"
#include "support/testsupport.h"

using namespace brivo;
using namespace std::chrono_literals;
using brivo::test::ObsStandIn;
using brivo::test::StandInOptions;
using brivo::test::StandInReply;
using json = nlohmann::json;

namespace {

constexpr const char* kRefused = "connexion refusée (WebSocket OBS activé ? mot de passe ?)";

// The Identify message the stand-in received last.
json lastIdentify(ObsStandIn& s) {
  json id;
  for (const auto& m : s.received())
    if (m.value("op", -1) == 1) id = m;
  return id;
}

struct Fixture {
  TaskGroup tasks;
  std::atomic<int> changes{0};
  obs::ObsClient client;
  explicit Fixture(obs::ObsClientOptions o = {})
      : client(
            tasks, nullptr, [this] { ++changes; }, o) {}
  ~Fixture() { tasks.stop(); }
  bool connected() {
    return test::eventually([&] { return client.status().connected; }, 10s);
  }
};

}  // namespace

TEST(ObsClient, IdentifiesWithAndWithoutPasswordAndReadsTheReplayBufferState) {
  struct Case {
    std::string password;
    bool replayOn;
  };
  for (const Case& c : {Case{"hunter2", true}, Case{"", false}}) {
    SCOPED_TRACE(c.password);
    StandInOptions o;
    o.password = c.password;
    o.answer = [&](const std::string& type) {
      StandInReply r;
      if (type == "GetReplayBufferStatus") r.data = {{"outputActive", c.replayOn}};
      return r;
    };
    ObsStandIn obs(o);
    Fixture f;
    f.client.connect("127.0.0.1", obs.port(), c.password);
    ASSERT_TRUE(f.connected());
    json id = lastIdentify(obs);
    EXPECT_EQ(id["d"]["rpcVersion"], 1);
    EXPECT_EQ(id["d"]["eventSubscriptions"], 64);  // outputs: the replay buffer's saves
    EXPECT_EQ(id["d"].contains("authentication"), !c.password.empty());
    EXPECT_TRUE(test::eventually(
        [&] {
          for (const auto& m : obs.received())
            if (m["d"].value("requestType", "") == "GetReplayBufferStatus") return true;
          return false;
        },
        10s));
    EXPECT_TRUE(
        test::eventually([&] { return f.client.status().replayActive == c.replayOn; }, 10s));
    EXPECT_EQ(f.client.status().error, "");
  }
}

TEST(ObsClient, WrongPasswordShowsTheRefusal) {
  StandInOptions o;
  o.password = "right";
  ObsStandIn obs(o);
  Fixture f;
  f.client.connect("127.0.0.1", obs.port(), "wrong");
  ASSERT_TRUE(test::eventually([&] { return !f.client.status().error.empty(); }, 10s));
  EXPECT_EQ(f.client.status().error, kRefused);
  EXPECT_FALSE(f.client.status().connected);
  auto r = f.client.request("SaveReplayBuffer");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "OBS non connecté");
}

TEST(ObsClient, NothingListeningIsUnreachable) {
  Fixture f;
  int port = test::freePort();
  f.client.connect("127.0.0.1", port, "");
  EXPECT_EQ(f.client.status().error, "OBS injoignable");
  EXPECT_FALSE(f.client.status().connected);
}

TEST(ObsClient, ASecondConnectClosesTheFirstCleanly) {
  ObsStandIn first({}), second({});
  Fixture f;
  f.client.connect("127.0.0.1", first.port(), "");
  ASSERT_TRUE(f.connected());
  f.client.connect("127.0.0.1", second.port(), "");
  ASSERT_TRUE(f.connected());
  EXPECT_TRUE(test::eventually([&] { return first.cleanCloses() == 1; }, 10s));
  // The first reader's end leaves the new connection alone.
  EXPECT_TRUE(f.client.status().connected);
  EXPECT_EQ(f.client.status().error, "");
  auto r = f.client.request("GetVersion");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(second.open(), 1);
}

TEST(ObsClient, AnOlderDialEndingAfterANewerConnectIsClosed) {
  StandInOptions slow;
  slow.holdHandshake = true;
  ObsStandIn old(slow), fresh({});
  Fixture f;
  std::thread dial([&] { f.client.connect("127.0.0.1", old.port(), ""); });
  ASSERT_TRUE(test::eventually([&] { return old.accepted() == 1; }, 10s));
  f.client.connect("127.0.0.1", fresh.port(), "");
  ASSERT_TRUE(f.connected());
  old.releaseHandshake();
  dial.join();
  // The old dial completed after the newer one: closed, never read from.
  EXPECT_TRUE(test::eventually([&] { return old.ended() == 1; }, 10s));
  EXPECT_TRUE(old.received().empty());
  EXPECT_TRUE(f.client.status().connected);
  EXPECT_TRUE(f.client.request("GetVersion").ok());
  EXPECT_EQ(fresh.received().back()["d"]["requestType"], "GetVersion");
}

TEST(ObsClient, RefusalsAndLateAnswers) {
  StandInOptions o;
  o.answer = [](const std::string& type) {
    StandInReply r;
    if (type == "Commented") r.ok = false, r.comment = "Replay buffer is not active.";
    if (type == "Bare") r.ok = false;
    if (type == "Late") r.lateAnswer = "x";
    return r;
  };
  ObsStandIn obs(o);
  obs::ObsClientOptions opts;
  opts.requestTimeout = 300ms;
  Fixture f(opts);
  f.client.connect("127.0.0.1", obs.port(), "");
  ASSERT_TRUE(f.connected());
  struct Case {
    std::string type, error;
  };
  for (const Case& c : {Case{"Commented", "Replay buffer is not active."},
                        Case{"Bare", "requête refusée"}, Case{"Late", "timeout OBS"}}) {
    auto r = f.client.request(c.type);
    ASSERT_FALSE(r.ok()) << c.type;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The answer nobody waits for any more is dropped; the next one matches.
  obs.releaseLate();
  auto r = f.client.request("GetVersion");
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(f.client.status().connected);
}
