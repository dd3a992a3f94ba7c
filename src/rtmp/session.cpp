/*
 * Turns the bytes of one RTMP connection into handler calls and replies, with no I/O of its own.
 * receive() feeds the handshake until it is done, then the chunk reader, and passes each complete
 * message to handle(), which sends commands on to handleCommand(). The unread tail of a read, the
 * stage and the acknowledgement count last from one call to the next. A handler's error comes back
 * up through receive(), except for a refused publish, which is answered and survived.
 */
#include "rtmp/session.h"

#include <algorithm>

namespace brivo::rtmp {

using amf0::Value;

ServerSession::ServerSession(SessionHandler& handler, const ServerOptions& opt,
                             std::span<const std::uint8_t> random, std::uint32_t epochMs,
                             LoggerPtr log)
    : h_(handler),
      opt_(opt),
      log_(std::move(log)),
      hs_(random, epochMs),
      reader_(ChunkLimits{opt.maxMessageSize, opt.maxChunkStreams}) {}

void ServerSession::sendControl(std::uint8_t typeId, const ByteVec& body, ByteVec& out) {
  writer_.write(kCsidControl, typeId, 0, 0, body, out);
}

void ServerSession::sendCommand(std::uint32_t streamId, const std::string& name, double txn,
                                const std::vector<Value>& args, ByteVec& out) {
  ByteVec body = commandBody(name, txn, args);
  writer_.write(kCsidCommand, kCommandAmf0, 0, streamId, body, out);
}

// The new stage is stored before the listener runs, so a listener that refuses it still leaves it
// in place. Setting the current stage again calls nobody.
Status ServerSession::setStage(Stage s) {
  if (s == stage_) return okStatus();
  stage_ = s;
  return stageListener_ ? stageListener_(s) : okStatus();
}

Status ServerSession::receive(std::span<const std::uint8_t> in, ByteVec& out) {
  bytesIn_ += in.size();
  std::span<const std::uint8_t> data = in;
  if (!pending_.empty()) {
    // A header cut by the last read: joined with what follows (both buffers
    // keep their room from one read to the next).
    joined_.swap(pending_);
    // With 5 bytes left over and 100 new ones, data covers 105. The swap left the old joined_
    // content in pending_, which the assign further down replaces.
    joined_.insert(joined_.end(), in.begin(), in.end());
    data = joined_;
  } else {
    joined_.clear();
  }
  size_t pos = 0;
  if (!hs_.done()) {
    // feed() returns how much it consumed; 0 means it needs more bytes. Anything after the
    // handshake in the same read stays at pos for the chunk reader.
    for (;;) {
      auto r = hs_.feed(data.subspan(pos), out);
      if (!r) return r.error().wrap("poignée de main");
      pos += *r;
      if (*r == 0 || hs_.done()) break;
    }
    if (hs_.done())
      if (auto st = setStage(Stage::handshaken); !st) return st;
  }
  if (hs_.done()) {
    while (pos < data.size()) {
      auto r = reader_.feed(data.subspan(pos), msgs_);
      if (!r) return r.error().wrap("lecture des chunks");
      pos += *r;
      for (auto& m : msgs_) {
        // A message handled after an error would be out of order: stop there.
        if (auto st = handle(m, out); !st) {
          msgs_.clear();
          return st;
        }
      }
      msgs_.clear();
      // Nothing consumed means the rest is too short to use yet; without this exit the loop would
      // spin on it.
      if (*r == 0) break;
    }
  }
  // data views either the caller's bytes or joined_, never pending_, so this assign does not
  // overwrite its own source.
  pending_.assign(data.begin() + pos, data.end());
  if (pending_.size() > 2 * kHandshakeSize + 64)
    return Error("en-tête trop long");  // cannot happen; a guard
  // Comes after the messages, so a window set in this read already counts. With a window of 1000,
  // a total of 600 sends nothing and 1100 sends an acknowledgement of 1100. The total has 64 bits,
  // so the difference stays right when the 32-bit value sent wraps.
  if (peerWindow_ > 0 && bytesIn_ - lastAck_ >= peerWindow_) {
    lastAck_ = bytesIn_;
    sendControl(kAck, u32Body(static_cast<std::uint32_t>(bytesIn_)), out);
  }
  return okStatus();
}

std::size_t ServerSession::bytesWorthWaitingFor() const {
  // A header cut by the last read is not measured.
  if (!publishing_ || !pending_.empty()) return 1;
  std::uint64_t due = reader_.bytesDue();
  // A message header is 12 bytes at most, and media has a body: a smaller
  // read would rarely complete anything (a late tiny message waits for the
  // next one: the publisher awaits no answer now).
  constexpr std::uint64_t kHeaderAndBodyStart = 12 + 1;
  if (due == 0) due = kHeaderAndBodyStart;
  if (peerWindow_ > 0) {
    // With a window of 1000, 990 bytes since the last acknowledgement and 500 due, the answer is
    // 10. The comparison keeps the unsigned subtraction from wrapping below zero.
    const std::uint64_t sinceAck = bytesIn_ - lastAck_;
    due = std::min<std::uint64_t>(due, sinceAck < peerWindow_ ? peerWindow_ - sinceAck : 1);
  }
  return static_cast<std::size_t>(due);
}

Status ServerSession::handle(const Message& m, ByteVec& out) {
  std::span<const std::uint8_t> body = spanOf(m.payload);
  switch (m.typeId) {
    case kSetChunkSize:
    case kAbort:  // both applied by the chunk reader
    case kAck:
    case kSetPeerBandwidth:
      return okStatus();
    case kWindowAckSize: {
      auto v = parseU32(body);
      if (!v) return v.error();
      peerWindow_ = *v;
      return okStatus();
    }
    case kUserControl: {
      auto u = parseUserControl(body);
      if (!u) return u.error();
      if (u->event == kPingRequest)
        sendControl(kUserControl, userControlBody(kPingResponse, u->value), out);
      return okStatus();
    }
    case kAudio:
      return h_.onAudio(m.timestamp, m.payload);
    case kVideo:
      return h_.onVideo(m.timestamp, m.payload);
    case kDataAmf0:
    case kDataAmf3: {
      auto d = parseDataMessage(m.typeId, body);
      // A data message that does not parse goes to the handler as unknown, whereas a malformed
      // command ends the session.
      if (!d) return h_.onUnknownMessage(m.timestamp, m.typeId, m.payload);
      if (d->name == "@setDataFrame") {
        // The handler gets only what follows the name, copied into a buffer of its own because
        // body merely views the message.
        auto rest = body.subspan(d->restOffset);
        return h_.onSetDataFrame(m.timestamp, makeShared(ByteVec(rest.begin(), rest.end())));
      }
      return h_.onUnknownDataMessage(m.timestamp, d->name, m.payload);
    }
    case kCommandAmf0:
    case kCommandAmf3:
      return handleCommand(m, out);
    default:
      return h_.onUnknownMessage(m.timestamp, m.typeId, m.payload);
  }
}

Status ServerSession::handleCommand(const Message& m, ByteVec& out) {
  auto parsed = parseCommand(m.typeId, spanOf(m.payload));
  if (!parsed) return parsed.error();
  const Command& c = parsed.value();
  const double txn = c.transactionId;
  // Transaction 0 marks a command that expects no reply, so none is sent.
  auto acceptResult = [&] {
    if (txn != 0) sendCommand(0, "_result", txn, {Value::makeNull(), Value::makeUndefined()}, out);
  };

  if (c.name == "connect") {
    ConnectRequest req;
    if (!c.args.empty()) req.object = c.args[0];
    req.app = req.object.getString("app");
    req.tcUrl = req.object.getString("tcUrl");
    req.flashVer = req.object.getString("flashVer");
    req.type = req.object.getString("type");
    req.swfUrl = req.object.getString("swfUrl");
    req.pageUrl = req.object.getString("pageUrl");
    if (auto st = h_.onConnect(m.timestamp, req); !st) {
      sendCommand(0, "_error", txn,
                  {Value::makeNull(),
                   statusObject("error", "NetConnection.Connect.Rejected", st.error().message())},
                  out);
      return st.error().wrap("connect refusé");
    }
    connected_ = true;
    // A repeated connect must not pull the stage back from streamCreated or publishing.
    if (stage_ < Stage::connected)
      if (auto st = setStage(Stage::connected); !st) return st;
    sendControl(kWindowAckSize, u32Body(opt_.windowAckSize), out);
    sendControl(kSetPeerBandwidth, peerBandwidthBody(opt_.peerBandwidth, 2), out);
    sendControl(kSetChunkSize, u32Body(opt_.chunkSize), out);
    // The Set Chunk Size message itself goes out at the old size; the writer switches right after
    // it, so _result is the first message cut at the size just announced.
    writer_.setChunkSize(opt_.chunkSize);
    double enc = 0;
    if (const Value* e = req.object.get("objectEncoding"); e && e->isNumber()) enc = e->number;
    Value props = Value::makeObject(
        {{"fmsVer", Value::makeString("FMS/3,0,1,123")}, {"capabilities", Value::makeNumber(31)}});
    Value info = statusObject("status", "NetConnection.Connect.Success", "Connection succeeded.");
    info.props.push_back({"objectEncoding", Value::makeNumber(enc)});
    sendCommand(0, "_result", txn, {props, info}, out);
    return okStatus();
  }
  if (!connected_) return errorf("commande '{}' avant connect", c.name);

  if (c.name == "releaseStream") {
    if (auto st = h_.onReleaseStream(m.timestamp, c.stringArg()); !st) return st;
    acceptResult();
    return okStatus();
  }
  if (c.name == "FCPublish") {
    if (auto st = h_.onFCPublish(m.timestamp, c.stringArg()); !st) return st;
    acceptResult();
    return okStatus();
  }
  if (c.name == "createStream") {
    if (auto st = h_.onCreateStream(m.timestamp); !st) return st;
    if (stage_ < Stage::streamCreated)
      if (auto st = setStage(Stage::streamCreated); !st) return st;
    // Ids count up from 1 and are not reused; 0 is the stream that connection-level replies go out
    // on.
    std::uint32_t id = nextStreamId_++;
    sendCommand(0, "_result", txn, {Value::makeNull(), Value::makeNumber(id)}, out);
    return okStatus();
  }
  if (c.name == "publish") {
    std::string name = c.stringArg(1);
    std::string type = "live";
    if (c.args.size() > 2 && c.args[2].isString()) type = c.args[2].str;
    // The stage moves first, so the listener can refuse before the handler is asked. If the
    // handler then refuses, the earlier stage is restored and the connection stays open for
    // another try.
    const Stage before = stage_;
    if (auto st = setStage(Stage::publishing); !st) return st;
    if (auto st = h_.onPublish(m.timestamp, name, type); !st) {
      if (auto back = setStage(before); !back) return back;
      sendCommand(m.streamId, "onStatus", 0,
                  {Value::makeNull(),
                   statusObject("error", "NetStream.Publish.Denied", st.error().message())},
                  out);
      log_->warn("RTMP : publication refusée : {}", st.error().message());
      return okStatus();
    }
    publishing_ = true;
    sendControl(kUserControl, userControlBody(kStreamBegin, m.streamId), out);
    sendCommand(
        m.streamId, "onStatus", 0,
        {Value::makeNull(), statusObject("status", "NetStream.Publish.Start", "Start publishing")},
        out);
    return okStatus();
  }
  if (c.name == "FCUnpublish") {
    if (auto st = h_.onFCUnpublish(m.timestamp, c.stringArg()); !st) return st;
    acceptResult();
    return okStatus();
  }
  if (c.name == "deleteStream") {
    std::uint32_t id = 0;
    // The range is checked before the cast, since converting a double outside the 32-bit range is
    // undefined. 3 gives 3, while -1, 4294967296 or NaN leaves id at 0.
    if (c.args.size() > 1 && c.args[1].isNumber() && c.args[1].number >= 0 &&
        c.args[1].number < 4294967296.0)
      id = static_cast<std::uint32_t>(c.args[1].number);
    if (publishing_) {
      publishing_ = false;
      // Going back to connected rather than streamCreated lets the next createStream count as a
      // change of stage again.
      if (auto st = setStage(Stage::connected); !st) return st;
    }
    return h_.onDeleteStream(m.timestamp, id);
  }
  if (c.name == "play") {
    if (auto st = h_.onPlay(m.timestamp, c.stringArg()); !st) {
      sendCommand(
          m.streamId, "onStatus", 0,
          {Value::makeNull(), statusObject("error", "NetStream.Play.Failed", st.error().message())},
          out);
      // Unlike a refused publish, a refused play ends the session; the status for the client is
      // already in out.
      return st;
    }
    sendControl(kUserControl, userControlBody(kStreamBegin, m.streamId), out);
    sendCommand(m.streamId, "onStatus", 0,
                {Value::makeNull(),
                 statusObject("status", "NetStream.Play.Reset", "Playing and resetting")},
                out);
    sendCommand(
        m.streamId, "onStatus", 0,
        {Value::makeNull(), statusObject("status", "NetStream.Play.Start", "Started playing")},
        out);
    return okStatus();
  }
  return h_.onUnknownCommandMessage(m.timestamp, c.name, c.args);
}

}  // namespace brivo::rtmp
