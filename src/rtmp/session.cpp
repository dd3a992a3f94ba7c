/*
 * Turns the bytes of one RTMP connection into handler calls, and the handler's decisions into
 * reply bytes appended to the caller's `out`. Input first feeds the handshake; once that is done,
 * the chunk layer cuts it into messages, and handle() sorts them by type and passes commands to
 * handleCommand(). Apart from connect, a command needs an accepted connect before it. `stage_` is
 * what the listener sees of the progress, while `connected_` and `publishing_` steer the code
 * here. An error returned from any step travels up through receive() and ends the connection.
 */
#include "rtmp/session.h"

#include <algorithm>

namespace brivo::rtmp {

using amf0::Value;

// The handler is kept by reference, so it must outlive the session.
ServerSession::ServerSession(SessionHandler& handler, const ServerOptions& opt,
                             std::span<const std::uint8_t> random, std::uint32_t epochMs,
                             LoggerPtr log)
    : h_(handler),
      opt_(opt),
      log_(std::move(log)),
      hs_(random, epochMs),
      layer_(ChunkLimits{opt.maxMessageSize, opt.maxChunkStreams}) {}

// Replies are written as AMF0 with timestamp 0, even when the command came in as AMF3.
void ServerSession::sendCommand(std::uint32_t streamId, const std::string& name, double txn,
                                const std::vector<Value>& args, ByteVec& out) {
  ByteVec body = commandBody(name, txn, args);
  layer_.write(kCsidCommand, kCommandAmf0, 0, streamId, body, out);
}

// The stage is stored before the listener runs, so it stays changed even if the listener returns
// an error. Setting the current stage again tells the listener nothing.
Status ServerSession::setStage(Stage s) {
  if (s == stage_) return okStatus();
  stage_ = s;
  return stageListener_ ? stageListener_(s) : okStatus();
}

Result<bool> ServerSession::checkName(const std::string& name, std::uint32_t streamId, double txn,
                                      bool onStream, ByteVec& out) {
  // A releaseStream or FCPublish without a name names nothing yet.
  if (!onStream && name.empty()) return true;
  const StreamNameCheck check = h_.checkStreamName(name);
  if (check == StreamNameCheck::free) return true;
  if (nameListener_) nameListener_(check);
  if (check == StreamNameCheck::allowed) return true;
  // The name is not echoed: it may be a key typed wrong.
  Value info = statusObject("error", "NetStream.Publish.BadName", "nom de flux refusé");
  if (!onStream) {
    // Answered, and the connection is let on to its publish: refused there,
    // OBS tells the streamer to check the stream key (a connection closed
    // at this point is "could not connect" for it).
    if (txn != 0) sendCommand(0, "_error", txn, {Value::makeNull(), info}, out);
    return false;
  }
  // Transaction 0, because this is a status for the stream and not the reply to a numbered call.
  sendCommand(streamId, "onStatus", 0, {Value::makeNull(), info}, out);
  return Error("nom de flux refusé");
}

Status ServerSession::receive(std::span<const std::uint8_t> in, ByteVec& out) {
  auto onMessage = [&](const Message& m) { return handle(m, out); };
  if (hs_.done()) return layer_.receive(in, out, onMessage);
  // Handshake packets cut by reads are kept until whole.
  hsPending_.insert(hsPending_.end(), in.begin(), in.end());
  std::size_t pos = 0;
  for (;;) {
    auto r = hs_.feed(std::span<const std::uint8_t>(hsPending_).subspan(pos), out);
    if (!r) return r.error().wrap("poignée de main");
    pos += *r;
    // A return of 0 means that the next packet is not whole yet. Stopping at done() keeps the
    // chunks behind the handshake from being fed to it.
    if (*r == 0 || hs_.done()) break;
  }
  if (!hs_.done()) {
    // Only what was consumed is dropped, so a cut packet stays at the front for the next read to
    // complete.
    hsPending_.erase(hsPending_.begin(), hsPending_.begin() + static_cast<std::ptrdiff_t>(pos));
    layer_.countReceived(in.size());
    return okStatus();
  }
  // What follows C2 in the same read is the first chunks.
  ByteVec rest(hsPending_.begin() + static_cast<std::ptrdiff_t>(pos), hsPending_.end());
  ByteVec().swap(hsPending_);
  // The rest is left out of the count because it goes through layer_.receive() below. If a read of
  // 2000 bytes has 464 left after the handshake, 1536 are counted here.
  layer_.countReceived(in.size() - rest.size());
  // Comes before the first chunks are handled, so a listener that returns an error stops the
  // connection before any command reaches the handler.
  if (auto st = setStage(Stage::handshaken); !st) return st;
  return layer_.receive(rest, out, onMessage);
}

std::size_t ServerSession::bytesWorthWaitingFor() const {
  // Before the publish the peer waits for our answers.
  if (!publishing_) return 1;
  return layer_.bytesWorthWaitingFor();
}

Status ServerSession::handle(const Message& m, ByteVec& out) {
  std::span<const std::uint8_t> body = spanOf(m.payload);
  switch (m.typeId) {
    case kSetChunkSize:
    case kAbort:
    case kAck:
    case kSetPeerBandwidth:
    case kWindowAckSize:
    case kUserControl:  // dealt with by the control layer
      return okStatus();
    case kAudio:
      return h_.onAudio(m.timestamp, m.payload);
    case kVideo:
      return h_.onVideo(m.timestamp, m.payload);
    case kDataAmf0:
    case kDataAmf3: {
      auto d = parseDataMessage(m.typeId, body);
      // A data message that cannot be parsed goes to the handler whole and does not end the
      // connection.
      if (!d) return h_.onUnknownMessage(m.timestamp, m.typeId, m.payload);
      if (d->name == "@setDataFrame") {
        // The handler gets only what follows the "@setDataFrame" name, in a buffer of its own.
        // Other data messages are passed on with their name still in the payload.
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
  auto acceptResult = [&] {
    // Transaction 0 expects no reply. A releaseStream numbered 2 gets a "_result" numbered 2.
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
    // Relies on the order of the Stage values: a repeated connect must not pull a later stage,
    // such as streamCreated, back to connected.
    if (stage_ < Stage::connected)
      if (auto st = setStage(Stage::connected); !st) return st;
    layer_.writeControl(kWindowAckSize, u32Body(opt_.windowAckSize), out);
    layer_.writeControl(kSetPeerBandwidth, peerBandwidthBody(opt_.peerBandwidth, 2), out);
    // A chunk size applies to what follows its announcement, so this stays ahead of the "_result".
    layer_.setChunkSize(opt_.chunkSize, out);
    double enc = 0;
    // The client's own value is echoed, so 3 is answered with 3; a missing or non-numeric one
    // gives 0.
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
    auto named = checkName(c.stringArg(), 0, txn, false, out);
    if (!named) return named.error();
    if (!*named) return okStatus();  // refused: answered, no callback
    if (auto st = h_.onReleaseStream(m.timestamp, c.stringArg()); !st) return st;
    acceptResult();
    return okStatus();
  }
  if (c.name == "FCPublish") {
    auto named = checkName(c.stringArg(), 0, txn, false, out);
    if (!named) return named.error();
    if (!*named) return okStatus();  // refused: answered, no callback
    if (auto st = h_.onFCPublish(m.timestamp, c.stringArg()); !st) return st;
    acceptResult();
    return okStatus();
  }
  if (c.name == "createStream") {
    if (auto st = h_.onCreateStream(m.timestamp); !st) return st;
    if (stage_ < Stage::streamCreated)
      if (auto st = setStage(Stage::streamCreated); !st) return st;
    // Ids start at 1, since 0 carries the commands of the connection itself, and are not reused
    // after a deleteStream.
    std::uint32_t id = nextStreamId_++;
    sendCommand(0, "_result", txn, {Value::makeNull(), Value::makeNumber(id)}, out);
    return okStatus();
  }
  if (c.name == "publish") {
    std::string name = c.stringArg(1);
    std::string type = "live";
    if (c.args.size() > 2 && c.args[2].isString()) type = c.args[2].str;
    // With onStream set, checkName() gives true or an error, so there is no false to handle here.
    if (auto named = checkName(name, m.streamId, txn, true, out); !named) return named.error();
    const Stage before = stage_;
    if (auto st = setStage(Stage::publishing); !st) return st;
    if (auto st = h_.onPublish(m.timestamp, name, type); !st) {
      // The listener hears of the way back too, for example streamCreated, publishing,
      // streamCreated. If it fails, its error is returned and no denial is written.
      if (auto back = setStage(before); !back) return back;
      sendCommand(m.streamId, "onStatus", 0,
                  {Value::makeNull(),
                   statusObject("error", "NetStream.Publish.Denied", st.error().message())},
                  out);
      log_->warn("RTMP : publication refusée : {}", st.error().message());
      // Unlike a refused name, a denied publish leaves the connection open.
      return okStatus();
    }
    // From here on bytesWorthWaitingFor() asks the chunk layer instead of answering 1.
    publishing_ = true;
    layer_.writeControl(kUserControl, userControlBody(kStreamBegin, m.streamId), out);
    sendCommand(
        m.streamId, "onStatus", 0,
        {Value::makeNull(), statusObject("status", "NetStream.Publish.Start", "Start publishing")},
        out);
    return okStatus();
  }
  if (c.name == "FCUnpublish") {
    // Neither the stage nor `publishing_` changes here; that is left to deleteStream.
    if (auto st = h_.onFCUnpublish(m.timestamp, c.stringArg()); !st) return st;
    acceptResult();
    return okStatus();
  }
  if (c.name == "deleteStream") {
    std::uint32_t id = 0;
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. 1.0 gives 1, while -1, 4294967296 and NaN leave the id at 0.
    if (c.args.size() > 1 && c.args[1].isNumber() && c.args[1].number >= 0 &&
        c.args[1].number < 4294967296.0)
      id = static_cast<std::uint32_t>(c.args[1].number);
    if (publishing_) {
      publishing_ = false;
      // Goes back to connected, not streamCreated, so the next createStream raises the stage
      // again. The listener runs before onDeleteStream, which is skipped if it fails.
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
      // A refused play ends the connection once the status is written, where a denied publish does
      // not.
      return st;
    }
    layer_.writeControl(kUserControl, userControlBody(kStreamBegin, m.streamId), out);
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
  // No reply is written for other commands; the handler's status decides whether the connection
  // goes on.
  return h_.onUnknownCommandMessage(m.timestamp, c.name, c.args);
}

}  // namespace brivo::rtmp
