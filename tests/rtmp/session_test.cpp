// The server side of a connection without sockets: captured ffmpeg bytes
// and hand-made peers in, handler calls and answers out.
#include "rtmp/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server_support.h"
#include "support/testsupport.h"

namespace brivo::rtmp {
namespace {

using amf0::Value;
using test::Recording;

// readText() yields an empty string for a missing file, so a lost capture shows up as failed
// expectations rather than as an error here.
ByteVec fixture(const char* name) {
  std::string s = test::readText(test::sourceDir() / "tests/rtmp/data" / name);
  return ByteVec(s.begin(), s.end());
}

struct Answer {
  // Fields that a message doesn't carry keep their defaults: empty strings, and -1 for the number.
  std::uint8_t type;
  std::string name;  // command name, or "" for control messages
  std::string code;  // status code of onStatus / _result / _error info objects
  std::string level;
  std::string description;
  double number = -1;  // createStream id, or the control value
};

// Splits what the session sent after S0 S1 S2 into readable answers.
std::vector<Answer> answers(const ByteVec& out) {
  std::vector<Answer> res;
  // 3073 is 1 + 2 * 1536, the size of S0, S1 and S2. Shorter output holds no complete handshake
  // reply and so no answers.
  if (out.size() < 3073) return res;
  ChunkReader r;
  std::vector<Message> msgs;
  // The reader starts fresh, so `out` must hold everything the session has sent since its first
  // byte: chunk headers can lean on earlier ones, and a Set Chunk Size message changes how the
  // rest is cut.
  auto used = r.feed(std::span(out).subspan(3073), msgs);
  EXPECT_TRUE(used.ok());
  for (const auto& m : msgs) {
    Answer a{m.typeId, "", "", "", ""};
    if (m.typeId == kCommandAmf0) {
      auto c = parseCommand(m.typeId, spanOf(m.payload));
      EXPECT_TRUE(c.ok());
      a.name = c->name;
      for (const auto& v : c->args) {
        // An object without a code is passed over, so a plain property object in the arguments
        // can't wipe a status found beside it.
        if (v.isObject() && !v.getString("code").empty()) {
          a.code = v.getString("code");
          a.level = v.getString("level");
          a.description = v.getString("description");
        }
        // The last number wins. A createStream result with null and 1 as its arguments gives 1,
        // the new stream's id.
        if (v.isNumber()) a.number = v.number;
      }
    } else if (m.typeId == kUserControl) {
      // Keeps the event type alone; the value that follows it, such as a ping's timestamp, is
      // dropped.
      a.number = parseUserControl(spanOf(m.payload))->event;
    } else if (m.payload->size() >= 4) {
      // Reads the leading four bytes, which is the whole value for a window size, chunk size or
      // acknowledgement. The limit type byte that ends Set Peer Bandwidth is left out.
      a.number = *parseU32(spanOf(m.payload));
    }
    res.push_back(a);
  }
  return res;
}

struct Fixture {
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  // Declared before the session, which is given a reference to it: members are destroyed in
  // reverse order, so the handler outlives the session.
  std::unique_ptr<SessionHandler> handler;
  std::unique_ptr<ServerSession> session;
  explicit Fixture(test::HandlerHooks hooks = {}, ServerOptions opt = {}) {
    handler = test::makeRecordingHandler(rec, std::move(hooks));
    session = std::make_unique<ServerSession>(*handler, opt, ByteVec(1528, 7), 0, makeNullLogger());
  }
};

// What a client sends: C0 C1 C2 then chunked messages.
struct Peer {
  // Keeps the state of its chunk streams between messages, so everything one peer sends goes
  // through this writer, even into another buffer, and must reach the session in the order it was
  // written.
  ChunkWriter w;
  ByteVec bytes;
  Peer() {
    // C0 is one byte and holds version 3; C1 and C2 are 1536 bytes each and stay zero. C2 is made
    // before S1 exists, so it can't echo it, and the session has to accept that.
    bytes.assign(1 + 2 * 1536, 0);
    bytes[0] = 3;
  }
  void command(std::uint32_t streamId, const std::string& name, double txn,
               std::vector<Value> args) {
    // Uses chunk stream 3 and timestamp 0 for each command. `streamId` is the message stream: 0
    // for the connection, 1 for the first created stream.
    w.write(3, kCommandAmf0, 0, streamId, commandBody(name, txn, args), bytes);
  }
  void connect() {
    command(0, "connect", 1, {Value::makeObject({{"app", Value::makeString("live")}})});
  }
};

TEST(ServerSession, AnswersFfmpegPublishWhateverTheReadSizes) {
  ByteVec captured = fixture("ffmpeg_publish_client.bin");
  std::vector<std::string> firstEvents;
  size_t firstMedia = 0;
  // The same capture goes in whole, then in pieces of 1, 100 and 4096 bytes, so cuts fall inside
  // the handshake, chunk headers and bodies. The outcome must not depend on them.
  for (size_t step : {captured.size(), size_t{1}, size_t{100}, size_t{4096}}) {
    Fixture f;
    ByteVec out;
    for (size_t pos = 0; pos < captured.size(); pos += step) {
      // The last piece is shortened to what remains, since subspan() past the end would be
      // undefined.
      auto piece = std::span(captured).subspan(pos, std::min(step, captured.size() - pos));
      ASSERT_TRUE(f.session->receive(piece, out).ok()) << step;
    }
    EXPECT_TRUE(f.session->publishing());
    // Taken after the last receive(): the handler locks this same mutex on this same thread, so
    // holding it across a call would deadlock.
    std::lock_guard lk(f.rec->mu);
    EXPECT_EQ(f.rec->events,
              (std::vector<std::string>{"connect:live:rtmp://127.0.0.1:19351/live:FMLE/3.0 "
                                        "(compatible; Lavf59.27.100):nonprivate",
                                        "releaseStream:test", "FCPublish:test", "createStream",
                                        "publish:test:live"}));
    ASSERT_GE(f.rec->media.size(), 3u);
    EXPECT_EQ(f.rec->media[0].type, 18);  // @setDataFrame, its name stripped
    // 13 bytes are the AMF0 string marker 2, the two-byte length 10 and the ten letters of
    // onMetaData. The payload thus begins with the metadata's own name.
    EXPECT_EQ(ByteVec(f.rec->media[0].payload->begin(), f.rec->media[0].payload->begin() + 13),
              (ByteVec{2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}));
    // The first pass sets the media count that the passes with smaller reads must reproduce.
    if (firstEvents.empty()) {
      firstEvents = f.rec->events;
      firstMedia = f.rec->media.size();
    }
    EXPECT_EQ(f.rec->media.size(), firstMedia) << step;

    auto a = answers(out);
    // An ASSERT, because the checks below index the vector up to its last element.
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[0].type, kWindowAckSize);
    EXPECT_EQ(a[0].number, 2500000);
    EXPECT_EQ(a[1].type, kSetPeerBandwidth);
    EXPECT_EQ(a[1].number, 786432);
    EXPECT_EQ(a[2].type, kSetChunkSize);
    EXPECT_EQ(a[3].name, "_result");
    EXPECT_EQ(a[3].code, "NetConnection.Connect.Success");
    EXPECT_EQ(a[4].name, "_result");  // releaseStream
    EXPECT_EQ(a[5].name, "_result");  // FCPublish
    EXPECT_EQ(a[6].name, "_result");  // createStream
    EXPECT_EQ(a[6].number, 1);
    EXPECT_EQ(a[7].type, kUserControl);  // Stream Begin
    EXPECT_EQ(a[8].code, "NetStream.Publish.Start");
  }
}

TEST(ServerSession, RefusedPublishAnswersAnErrorStatusAndKeepsTheConnection) {
  Fixture f({.onPublish = [](const std::string&) {
    return Status(Error("Brivo : relais Twitch impossible : dial : x"));
  }});
  Peer p;
  p.connect();
  p.command(0, "createStream", 2, {Value::makeNull()});
  // Sent on stream 1 without reading the createStream answer: everything is written up front, and
  // a fresh session gives its first stream the id 1.
  p.command(1, "publish", 0,
            {Value::makeNull(), Value::makeString("key"), Value::makeString("live")});
  ByteVec out;
  // The refusal is an answer and not a failure: receive() succeeds, and the hook's error message
  // travels in the description of the onStatus.
  ASSERT_TRUE(f.session->receive(p.bytes, out).ok());
  EXPECT_FALSE(f.session->publishing());
  auto a = answers(out);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().name, "onStatus");
  EXPECT_EQ(a.back().level, "error");
  EXPECT_EQ(a.back().code, "NetStream.Publish.Denied");
  EXPECT_EQ(a.back().description, "Brivo : relais Twitch impossible : dial : x");
}

// A stream name the handler asks for: a wrong one in releaseStream or
// FCPublish is answered _error BadName without the callback and the session
// goes on to the publish, where a wrong name is refused with BadName and
// ends the session; the right one goes through, and the listener hears
// each verdict. With no name asked nothing changes.
TEST(ServerSession, AskedStreamNameIsCheckedBeforeEachCallback) {
  struct Case {
    const char* what;
    // `asked` is the name the handler demands, `early` the one sent in releaseStream and
    // FCPublish, `published` the one in publish. `ends` tells whether receive() must fail.
    std::string asked, early, published;
    bool ends;
    std::vector<StreamNameCheck> heard;
    std::vector<std::string> codes;  // status codes of the answers, in order
  };
  using enum StreamNameCheck;
  const Case cases[] = {
      {"none asked",
       "",
       "x",
       "x",
       false,
       {},
       {"NetConnection.Connect.Success", "NetStream.Publish.Start"}},
      {"right",
       "k",
       "k",
       "k",
       false,
       {allowed, allowed, allowed},
       {"NetConnection.Connect.Success", "NetStream.Publish.Start"}},
      {"wrong",
       "k",
       "x",
       "x",
       true,
       {refused, refused, refused},
       {"NetConnection.Connect.Success", "NetStream.Publish.BadName", "NetStream.Publish.BadName",
        "NetStream.Publish.BadName"}},
      {"wrong early, right publish",
       "k",
       "x",
       "k",
       false,
       {refused, refused, allowed},
       {"NetConnection.Connect.Success", "NetStream.Publish.BadName", "NetStream.Publish.BadName",
        "NetStream.Publish.Start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f({.streamName = c.asked});
    std::vector<StreamNameCheck> heard;
    f.session->setNameListener([&](StreamNameCheck v) { heard.push_back(v); });
    Peer p;
    p.connect();
    p.command(0, "releaseStream", 2, {Value::makeNull(), Value::makeString(c.early)});
    p.command(0, "FCPublish", 3, {Value::makeNull(), Value::makeString(c.early)});
    p.command(0, "createStream", 4, {Value::makeNull()});
    p.command(1, "publish", 0,
              {Value::makeNull(), Value::makeString(c.published), Value::makeString("live")});
    ByteVec out;
    auto st = f.session->receive(p.bytes, out);
    // Only a wrong name in publish ends the session. The fourth case gives two wrong names early
    // and still publishes.
    EXPECT_EQ(st.ok(), !c.ends);
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "nom de flux refusé");
    }
    EXPECT_EQ(f.session->publishing(), !c.ends);
    EXPECT_EQ(heard, c.heard);
    std::vector<std::string> codes;
    for (const auto& a : answers(out)) {
      // Results without a status code are skipped. In the "right" case the answers to
      // releaseStream, FCPublish and createStream carry none, which leaves connect and publish. In
      // the "wrong" case the last BadName is in `out` although receive() failed.
      if (a.code.empty()) continue;
      codes.push_back(a.code);
      // The name given is never echoed back.
      if (a.code == "NetStream.Publish.BadName") {
        EXPECT_EQ(a.description, "nom de flux refusé");
      }
    }
    EXPECT_EQ(codes, c.codes);
    std::lock_guard lk(f.rec->mu);
    // The callback is expected when no name is asked or the early one fits: asked "k" with early
    // "x" must leave no releaseStream event. hasEvent() doesn't lock, hence the guard above.
    EXPECT_EQ(f.rec->hasEvent("releaseStream:" + c.early), c.asked.empty() || c.early == c.asked);
    EXPECT_EQ(f.rec->hasEvent("publish:"), !c.ends);
  }
}

TEST(ServerSession, RefusedConnectAnswersErrorAndEnds) {
  Fixture f({.onConnect = [](const ConnectRequest&) { return Status(Error("non")); }});
  Peer p;
  p.connect();
  ByteVec out;
  // The call fails, yet `out` already holds the _error, so a caller has to send what was written
  // before closing for the peer to learn why. It is the sole answer: no window or chunk size
  // message goes ahead of it.
  EXPECT_FALSE(f.session->receive(p.bytes, out).ok());
  auto a = answers(out);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "_error");
  EXPECT_EQ(a[0].code, "NetConnection.Connect.Rejected");
}

TEST(ServerSession, ControlMessages) {
  Fixture f;
  Peer p;
  p.connect();
  p.w.write(2, kUserControl, 0, 0, userControlBody(kPingRequest, 1234), p.bytes);
  // Asks for an acknowledgement every 4000 bytes. The 5000-byte video that follows makes one due
  // whatever was counted before it.
  p.w.write(2, kWindowAckSize, 0, 0, u32Body(4000), p.bytes);
  p.w.write(6, kVideo, 10, 1, ByteVec(5000, 1), p.bytes);
  ByteVec out;
  ASSERT_TRUE(f.session->receive(p.bytes, out).ok());
  auto a = answers(out);
  bool pong = false, ack = false;
  for (const auto& x : a) {
    pong |= x.type == kUserControl && x.number == static_cast<double>(kPingResponse);
    // The acknowledged number is the total received so far, handshake included, and here one
    // receive() took the whole buffer.
    ack |= x.type == kAck && x.number == p.bytes.size();
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(ack);
}

TEST(ServerSession, ReportsHowFarThePublishGot) {
  auto refuseX = [](const std::string& name) {
    // Only "x" is refused, so one hook serves the cases that must succeed and the one that must
    // not.
    return name == "x" ? Status(Error("refusé")) : okStatus();
  };
  struct Case {
    const char* what;
    // The second string is used by publish alone; the loop below picks its own arguments for the
    // other commands.
    std::vector<std::pair<std::string, std::string>> commands;  // name, publish name
    std::vector<Stage> stages;
  };
  using enum Stage;
  // The publishing stage is reported even when the handler refuses the name, and the next
  // createStream then moves back to streamCreated. deleteStream falls back to connected, and play
  // adds no stage of its own.
  std::vector<Case> cases = {
      {"publish",
       {{"createStream", ""}, {"publish", "key"}},
       {handshaken, connected, streamCreated, publishing}},
      {"refused publish, then a second stream",
       {{"createStream", ""}, {"publish", "x"}, {"createStream", ""}},
       {handshaken, connected, streamCreated, publishing, streamCreated}},
      {"publish, then deleteStream",
       {{"createStream", ""}, {"publish", "key"}, {"deleteStream", ""}},
       {handshaken, connected, streamCreated, publishing, connected}},
      {"play", {{"createStream", ""}, {"play", "key"}}, {handshaken, connected, streamCreated}},
  };
  for (const auto& k : cases) {
    Fixture f({.onPublish = refuseX});
    std::vector<Stage> seen;
    f.session->setStageListener([&](Stage s) {
      seen.push_back(s);
      return okStatus();
    });
    Peer p;
    p.connect();
    // connect used transaction 1, so numbering goes on from 2. publish sends 0 and takes no number
    // from the sequence.
    double txn = 2;
    for (const auto& [name, arg] : k.commands) {
      if (name == "publish")
        p.command(1, name, 0,
                  {Value::makeNull(), Value::makeString(arg), Value::makeString("live")});
      else if (name == "deleteStream")
        p.command(0, name, txn++, {Value::makeNull(), Value::makeNumber(1)});
      else
        p.command(name == "play" ? 1 : 0, name, txn++,
                  {Value::makeNull(), Value::makeString("key")});
    }
    ByteVec out;
    ASSERT_TRUE(f.session->receive(p.bytes, out).ok()) << k.what;
    EXPECT_EQ(seen, k.stages) << k.what;
    EXPECT_EQ(f.session->stage(), k.stages.back()) << k.what;
  }

  // A listener's error ends the session before the next command reaches the handler.
  Fixture f;
  // The connect and createStream arrive in one buffer, so this shows that the error stops the
  // processing inside a single receive() rather than at the next one.
  f.session->setStageListener(
      [](Stage s) { return s == Stage::connected ? Status(Error("fermée")) : okStatus(); });
  Peer p;
  p.connect();
  p.command(0, "createStream", 2, {Value::makeNull()});
  ByteVec out;
  auto st = f.session->receive(p.bytes, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "fermée");
  std::lock_guard lk(f.rec->mu);
  EXPECT_FALSE(f.rec->hasEvent("createStream"));
}

// Worth waiting for: nothing before the publish (the peer waits for our
// answers), then a header and the start of a body, or the rest of the media
// message in progress, never past the byte count that calls for our next
// acknowledgement.
TEST(ServerSession, WaitsForTheRestOfAMediaMessageOnlyWhilePublishing) {
  Fixture f;
  Peer p;
  p.connect();
  p.command(0, "createStream", 2, {Value::makeNull()});
  ByteVec out;
  ASSERT_TRUE(f.session->receive(p.bytes, out).ok());
  // 1 means there is no reason to hold out for more: any byte is worth handling.
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), 1u);

  ByteVec video;
  p.w.write(6, kVideo, 0, 1, ByteVec(1000, 1), video);  // before the publish
  // 12 bytes are a full header on this chunk stream, one basic byte and eleven of message header.
  // The body length is known by now, but before the publish the answer stays 1.
  ASSERT_TRUE(f.session->receive(std::span(video).first(12), out).ok());
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), 1u);
  // Completes the message, so the publish below starts on a chunk boundary.
  ASSERT_TRUE(f.session->receive(std::span(video).subspan(12), out).ok());

  ByteVec publish;
  p.w.write(3, kCommandAmf0, 0, 1,
            commandBody("publish", 0,
                        {Value::makeNull(), Value::makeString("key"), Value::makeString("live")}),
            publish);
  ASSERT_TRUE(f.session->receive(publish, out).ok());
  ASSERT_TRUE(f.session->publishing());
  // 12 bytes of a full header plus the first byte of a body.
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), 13u);

  video.clear();
  p.w.write(6, kVideo, 40, 1, ByteVec(1000, 1), video);
  // The second message on this chunk stream has a shorter header, 8 bytes, because it repeats the
  // stream id. Once it is read the rest can be counted, including any further chunk headers, which
  // video.size() contains as well.
  ASSERT_TRUE(f.session->receive(std::span(video).first(8), out).ok());
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), video.size() - 8);
  ASSERT_TRUE(f.session->receive(std::span(video).subspan(8, 200), out).ok());
  // 8 + 200 = 208 bytes have gone in; the wait shrinks by exactly what arrived.
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), video.size() - 208);
  ASSERT_TRUE(f.session->receive(std::span(video).subspan(208), out).ok());
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), 13u);
  // The same bytes can be sent again because their header is relative to the message before. After
  // 3 of its 8 bytes the length is still unknown, so the wait is 1.
  ASSERT_TRUE(f.session->receive(std::span(video).first(3), out).ok());  // a cut header
  EXPECT_EQ(f.session->bytesWorthWaitingFor(), 1u);
  ASSERT_TRUE(f.session->receive(std::span(video).subspan(3), out).ok());

  // The peer asks for an acknowledgement every 600 bytes: never wait past it.
  ByteVec window;
  p.w.write(2, kWindowAckSize, 0, 0, u32Body(600), window);
  ASSERT_TRUE(f.session->receive(window, out).ok());
  auto acks = [&out] {
    // Parses the whole output again at each call. Earlier acknowledgements may be in it, so the
    // test compares counts before and after instead of expecting a fixed total.
    return std::ranges::count_if(answers(out), [](const Answer& a) { return a.type == kAck; });
  };
  const auto before = acks();
  video.clear();
  p.w.write(6, kVideo, 80, 1, ByteVec(1000, 1), video);
  ASSERT_TRUE(f.session->receive(std::span(video).first(100), out).ok());
  const size_t wait = f.session->bytesWorthWaitingFor();
  // 600 - 100 = 500. Without the limit the wait would be the rest of the message, over 900 bytes,
  // and the peer could stall on an acknowledgement while the session waits for data.
  EXPECT_EQ(wait, 500u);
  EXPECT_EQ(acks(), before);
  ASSERT_TRUE(f.session->receive(std::span(video).subspan(100, wait), out).ok());
  // Exactly the advised bytes bring the count to 600, and one acknowledgement goes out although
  // the video is still incomplete.
  EXPECT_EQ(acks(), before + 1);
}

TEST(ServerSession, GarbageEndsTheSession) {
  std::vector<std::pair<const char*, ByteVec>> cases;
  {
    Peer p;  // a command before connect
    p.command(0, "publish", 0, {Value::makeNull(), Value::makeString("k")});
    cases.push_back({"publish before connect", p.bytes});
  }
  {
    Peer p;
    p.bytes.insert(p.bytes.end(),
                   {0x43, 0, 0, 0, 0, 0, 1, 8});  // type 1 header on an unknown chunk stream
    cases.push_back({"continuation without header", p.bytes});
  }
  {
    Peer p;
    // Marker 2 announces a string of 0x0010 = 16 bytes, but one follows. The chunk layer is
    // satisfied, so the fault has to be caught when the command is parsed.
    p.w.write(3, kCommandAmf0, 0, 0, ByteVec{0x02, 0x00, 0x10, 'x'}, p.bytes);  // truncated AMF0
    cases.push_back({"truncated command", p.bytes});
  }
  // As long as C0 and C1 together, so the version byte, 6 instead of 3, is what must be rejected.
  cases.push_back({"wrong version", ByteVec(1537, 0x06)});
  for (const auto& [what, bytes] : cases) {
    Fixture f;
    ByteVec out;
    EXPECT_FALSE(f.session->receive(bytes, out).ok()) << what;
    EXPECT_EQ(f.rec->media.size(), 0u) << what;
  }
}

}  // namespace
}  // namespace brivo::rtmp
