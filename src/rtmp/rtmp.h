#pragma once
// Brivo's RTMP facility: a server that runs one session (and one SessionHandler) per
// accepted connection, and a client that dials, connects, creates a stream,
// publishes and writes media messages.
//
// Threading: the server runs each connection on its own thread; that thread
// calls the SessionHandler's callbacks in order and nothing else calls them. A
// callback may block (onPublish dials Twitch) — only its own connection waits.
// The client is used from one thread at a time, except close(), which may be
// called from any thread and interrupts a write in progress. Destroy a client
// only once no other thread can still call it (hold it in a shared_ptr).
//
// Connection limits. OBS publishes on 127.0.0.1, where every local program
// has the same address, so the server cannot tell OBS apart by where it comes
// from; what sets OBS apart is that it publishes within a second of
// connecting, while a program holding connections open never does. So:
//  - a connection that has not started publishing (still in its handshake,
//    or handshaken and waiting, pinging or sending control messages) is
//    "pending"; one that publishes (from its publish command on, while the
//    handler decides) is never closed by the limits below;
//  - a pending connection is closed once publishTimeout has passed since its
//    handshake (or since it stopped publishing); a player is closed the same
//    way, since nothing is ever played;
//  - one address holds at most maxPendingPerAddress pending connections: a
//    new connection from it closes the pending one of that address that has
//    made the least progress: the one that got least far in its setup
//    (handshake, connect, createStream and publish each count once, pings
//    and acks never), then one that has not sent a byte, then the one that
//    has gone longest without getting further; so a newcomer is always let
//    in, a stalled connection makes room for it, and a connection that is
//    going through its setup is closed only once nothing behind it is left;
//  - at maxConnections in all, a newcomer closes that same kind of pending
//    connection from the address holding the most pending ones (a program
//    spreading its connections over 127.0.0.x still cannot keep OBS out);
//    it is refused only when every connection publishes.
//  - when the handler asks for a stream name (an ingest key, see
//    SessionHandler::checkStreamName), a connection that has named the
//    right one is the last the limits close, whatever the others have done;
//    one that names another is answered NetStream.Publish.BadName, is the
//    first the limits close, and ends at its publish. Until a connection has named it, how far
//    it got counts for nothing (a program that does not know the name can
//    still go as far as the publisher before it must give the name): of
//    those, the one that has not sent a byte, then the one that has gone
//    longest without a step is closed, so a publisher going through its
//    setup outlasts connections that hold short of the name;
// Telling programs apart by the owning process was left out: on Linux it
// means reading the descriptors of every process in /proc for each
// connection (work any local program could trigger at will), and a program
// can fork to look like several anyway. A program that reconnects as fast as
// it is closed keeps the pending slots of its address turning over, but among
// connections that never send a byte: a publisher's handshake puts it ahead
// of all of them. What these rules do not stop: a program that goes through
// the setup just as far as the publisher has got, as often as it is closed.
// A stream name asked by the handler narrows that to the publisher's first
// round trips: once it has named the stream it is safe, and a program that
// names a wrong one is the first to go; but before that it looks like any
// program stopping short of the name, and one that reconnects faster than
// the publisher steps through its handshake can still close it.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/result.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk.h"

namespace brivo::rtmp {

// The members of a connect command (the first object of "connect").
struct ConnectRequest {
  std::string app;
  std::string tcUrl;
  std::string flashVer;  // e.g. "FMLE/3.0 (compatible; FMSc/1.0)"
  std::string type;      // e.g. "nonprivate"; not sent when empty
  std::string swfUrl;    // not sent when empty
  std::string pageUrl;   // not sent when empty
  // Every member as received (server side), or extra members to send (client).
  amf0::Value object;
};

// What the server knows about a connection when it creates its handler.
struct ConnInfo {
  std::string remote;  // "ip:port"
  std::uint64_t id = 0;
};

// What a handler makes of a stream name (see checkStreamName).
enum class StreamNameCheck {
  free,     // no name is asked: anything goes
  allowed,  // the name asked for
  refused,  // another one
};

// One handler object per accepted connection. Every callback has a default
// that accepts; a callback returning an error ends the connection, except
// onConnect (connect refused with "_error") and onPublish (publish refused
// with an error "onStatus"; the connection stays open for the peer to close,
// or until ServerOptions::publishTimeout).
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;

  virtual void onServe(const ConnInfo& info) {}
  virtual Status onConnect(std::uint32_t timestamp, const ConnectRequest& req) {
    return okStatus();
  }
  virtual Status onReleaseStream(std::uint32_t timestamp, const std::string& streamName) {
    return okStatus();
  }
  virtual Status onFCPublish(std::uint32_t timestamp, const std::string& streamName) {
    return okStatus();
  }
  virtual Status onCreateStream(std::uint32_t timestamp) { return okStatus(); }
  // publishingName is the stream key sent by the publisher, publishingType
  // "live", "record" or "append".
  virtual Status onPublish(std::uint32_t timestamp, const std::string& publishingName,
                           const std::string& publishingType) {
    return okStatus();
  }
  // payload: the AMF0 values that followed "@setDataFrame" (usually
  // "onMetaData" and an ECMA array), as a buffer of its own.
  virtual Status onSetDataFrame(std::uint32_t timestamp, SharedBytes payload) { return okStatus(); }
  // payload: the whole message body (FLV-style tag body).
  virtual Status onAudio(std::uint32_t timestamp, SharedBytes payload) { return okStatus(); }
  virtual Status onVideo(std::uint32_t timestamp, SharedBytes payload) { return okStatus(); }
  virtual Status onFCUnpublish(std::uint32_t timestamp, const std::string& streamName) {
    return okStatus();
  }
  virtual Status onDeleteStream(std::uint32_t timestamp, std::uint32_t streamId) {
    return okStatus();
  }
  // Accepted and answered with NetStream.Play.Start; nothing is ever sent.
  virtual Status onPlay(std::uint32_t timestamp, const std::string& streamName) {
    return okStatus();
  }
  virtual Status onUnknownMessage(std::uint32_t timestamp, std::uint8_t typeId,
                                  SharedBytes payload) {
    return okStatus();
  }
  virtual Status onUnknownCommandMessage(std::uint32_t timestamp, const std::string& name,
                                         const std::vector<amf0::Value>& args) {
    return okStatus();
  }
  virtual Status onUnknownDataMessage(std::uint32_t timestamp, const std::string& name,
                                      SharedBytes payload) {
    return okStatus();
  }
  // Asked with the stream name of releaseStream, FCPublish (when not
  // empty) and publish, before their callback (connect has come first).
  // `allowed` puts the connection ahead of every other for the connection
  // limits; `refused` answers the command with NetStream.Publish.BadName,
  // without the callback, and makes the connection the first the limits
  // close; a refused publish ends the connection.
  virtual StreamNameCheck checkStreamName(const std::string& streamName) {
    return StreamNameCheck::free;
  }
  // Whether checkStreamName would refuse names now (asked when the
  // connection starts and at each step of its setup).
  virtual bool asksStreamName() { return false; }
  // Called once when the connection ends, with the reason (ok for a clean
  // close by the peer).
  virtual void onClose(const Status& reason) {}
  // Called after the messages of one read were handed over (and answered):
  // a handler that queues media may act on the whole read at once, so the
  // messages that came together go out together.
  virtual void onReadHandled() {}
  // How late this publisher's media may be taken in, asked after each read
  // while it publishes: the server then reads at most once per that time
  // (what arrives meanwhile waits in the socket), so a stream costs a
  // wake-up per read instead of one per message. Zero: as soon as it comes.
  virtual std::chrono::milliseconds inputPacing() { return std::chrono::milliseconds(0); }
};

using SessionHandlerFactory = std::function<std::unique_ptr<SessionHandler>(const ConnInfo&)>;

struct ServerOptions {
  std::uint32_t peerBandwidth = 786432;    // Set Peer Bandwidth window
  std::uint32_t windowAckSize = 2500000;   // our Window Acknowledgement Size
  std::uint32_t chunkSize = 4096;          // announced outgoing chunk size
  std::size_t maxMessageSize = 16u << 20;  // larger messages end the connection
  std::size_t maxChunkStreams = 64;        // distinct chunk stream ids per connection
  std::size_t maxConnections = 32;         // in all (see the connection limits above)
  std::size_t maxPendingPerAddress = 8;    // connections not publishing, per peer address
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds publishTimeout{15000};  // from the handshake to the publish
  std::chrono::milliseconds idleTimeout{120000};    // no byte received for this long
  std::chrono::milliseconds writeTimeout{10000};
};

// The RTMP server. serve() takes an acceptor that is already bound and
// listening (main binds it) and runs until stop().
class Server {
 public:
  Server(SessionHandlerFactory factory, LoggerPtr log, ServerOptions opt = {});
  ~Server();  // stops and waits for every connection thread; serve() must have returned
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until stop(); each runs on its own thread. Returns
  // once every connection has ended. Error only when accepting fails for good.
  Status serve(boost::asio::ip::tcp::acceptor&& acceptor);
  // Closes the listener and every connection; callable from any thread.
  void stop();

  // The bound port once serve() has started (0 before); for tests.
  std::uint16_t port() const { return port_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint16_t> port_{0};
};

// One media message of a batch written by Client::writeMedia.
enum class MediaKind : std::uint8_t { audio, video, dataFrame };
struct MediaMessage {
  MediaKind kind = MediaKind::audio;
  std::uint32_t timestamp = 0;
  SharedBytes payload;  // dataFrame: the AMF0 values after "@setDataFrame"
};

struct DialOptions {
  bool tls = false;        // RTMPS
  std::string serverName;  // TLS: name to verify and send (SNI); default: the host of the address
  std::string caFile;      // TLS: trust only this PEM file (tests); default: the system store
  std::chrono::milliseconds timeout{10000};       // dial, handshake and each command answer
  std::chrono::milliseconds writeTimeout{10000};  // one media write
};

// A client connection. Error texts are French; the relay wraps them
// ("dial : ...", "connect : ...").
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // address: "host:port" (a missing port is an error). Resolves, connects,
  // performs the TLS handshake when asked (certificate and host name
  // verified) and the RTMP handshake.
  static Result<std::unique_ptr<Client>> dial(const std::string& address, const DialOptions& opt,
                                              LoggerPtr log);

  // Sends "connect" and waits for its "_result" (an "_error" is an error).
  Status connect(const ConnectRequest& req);
  // Announces the outgoing chunk size (Set Chunk Size, only when it differs
  // from the current one), sends "createStream" and returns the stream id.
  Result<std::uint32_t> createStream(std::uint32_t chunkSize = 4096);
  // Sends "publish" on the stream (command chunk stream 3); does not wait
  // for the status answer.
  Status publish(std::uint32_t streamId, const std::string& publishingName,
                 const std::string& publishingType = "live");

  // Media writes: the payload is cut into chunks, gathered with their headers
  // into one buffer of the client's for a write of up to 1 MiB (one copy),
  // written from where it is for a larger one.
  // Each write fails after DialOptions::writeTimeout; the connection is then
  // closed and every later call fails.
  Status writeAudio(std::uint32_t streamId, std::uint32_t timestamp,
                    const SharedBytes& payload);  // chunk stream 4
  Status writeVideo(std::uint32_t streamId, std::uint32_t timestamp,
                    const SharedBytes& payload);  // chunk stream 6
  // Data message "@setDataFrame" followed by `amf0Values` unchanged (chunk stream 8).
  Status writeDataFrame(std::uint32_t streamId, std::uint32_t timestamp,
                        const SharedBytes& amf0Values);
  // The messages in order as one write, each on the chunk stream of the
  // single writes above. wait=true: as those. wait=false: returns once the
  // socket took what it could at once; when some is left (writePending()),
  // it goes out before anything else, as the next call writes or waits, or
  // with finishWrite(). Payloads are kept until written.
  Status writeMedia(std::uint32_t streamId, std::span<const MediaMessage> messages,
                    bool wait = true);
  bool writePending() const;
  // Waits for the rest of a write that did not wait, up to
  // DialOptions::writeTimeout after it started; an error closes the
  // connection, as for any write.
  Status finishWrite();

  // Closes the connection; any thread, any time, idempotent.
  void close();

  // Waits for the next onStatus from the server and returns its code (e.g.
  // "NetStream.Publish.Start"); an error status gives "<code> : <description>"
  // as an error. For tests and tools: the relay never waits for it.
  Result<std::string> waitForStatus(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivo::rtmp
