#pragma once
// The server side of one RTMP connection, without sockets: bytes received go
// in, bytes to send come out, and the handler is called for each command and
// media message in order.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/result.h"
#include "rtmp/chunk.h"
#include "rtmp/control.h"
#include "rtmp/handshake.h"
#include "rtmp/message.h"
#include "rtmp/rtmp.h"

namespace brivo::rtmp {

// How far a connection has got in setting up a publish; the server's
// connection limits watch it. `publishing` holds from the publish command on,
// while the handler decides too.
enum class Stage { handshake, handshaken, connected, streamCreated, publishing };

class ServerSession {
 public:
  // Called on each change of stage, from inside receive(); an error ends the
  // connection (receive() returns it).
  using StageListener = std::function<Status(Stage)>;

  // random: 1528 bytes for S1 (injected so that tests are reproducible).
  ServerSession(SessionHandler& handler, const ServerOptions& opt,
                std::span<const std::uint8_t> random, std::uint32_t epochMs, LoggerPtr log);

  // Processes bytes received and appends what must be sent to `out`. An
  // error ends the connection (after `out` has been sent: it may hold the
  // answer that refused a connect).
  Status receive(std::span<const std::uint8_t> in, ByteVec& out);

  // How many bytes are worth waiting for before the next read. While a
  // publish streams media: the rest of the message in progress, or between
  // messages a header and the start of a body (encoders write a header and
  // its body apart, and a wake-up for the header alone is wasted); never past
  // the byte that calls for our next acknowledgement. 1 otherwise: before the
  // publish the peer waits for our answers.
  std::size_t bytesWorthWaitingFor() const;

  bool handshakeDone() const { return hs_.done(); }
  bool publishing() const { return publishing_; }
  Stage stage() const { return stage_; }
  void setStageListener(StageListener l) { stageListener_ = std::move(l); }
  // Called from inside receive() when the handler allows or refuses a
  // stream name (never for `free`).
  using NameListener = std::function<void(StreamNameCheck)>;
  void setNameListener(NameListener l) { nameListener_ = std::move(l); }

 private:
  Status setStage(Stage s);
  // The handler's verdict on a stream name: true to go on with the command.
  // Refused: answered with NetStream.Publish.BadName, then false for
  // releaseStream and FCPublish, an error (the connection ends) for publish.
  Result<bool> checkName(const std::string& name, std::uint32_t streamId, double txn, bool onStream,
                         ByteVec& out);
  Status handle(const Message& m, ByteVec& out);
  Status handleCommand(const Message& m, ByteVec& out);
  void sendCommand(std::uint32_t streamId, const std::string& name, double txn,
                   const std::vector<amf0::Value>& args, ByteVec& out);

  SessionHandler& h_;
  ServerOptions opt_;
  LoggerPtr log_;
  ServerHandshake hs_;
  ByteVec hsPending_;  // handshake bytes received but not consumed yet
  ControlLayer layer_;
  std::uint32_t nextStreamId_ = 1;
  bool connected_ = false;
  bool publishing_ = false;
  Stage stage_ = Stage::handshake;
  StageListener stageListener_;
  NameListener nameListener_;
};

}  // namespace brivo::rtmp
