#pragma once
// The local HTTP server both of Brivo's servers run on (Boost.Beast/Asio):
// 127.0.0.1 only, on an exact port (0: any free port, reported by port()).
//
// Per request, in order: the request head is read within a deadline and
// within caps on its size and field count; the access rule (access.h) is
// applied with the server's own origins; the route is found (404 "404 page
// not found") and its methods checked (405) before any body is read; the
// body is read through the route's limit (too large: the server's answer,
// 413 by default, then the connection is closed); the handler runs on a
// worker thread; the answer is written with "X-Content-Type-Options:
// nosniff". A handler that throws gets 500 "erreur interne du serveur" and
// the connection lives on; nothing of the exception reaches the client.
//
// Threads: one network thread per server does all socket work (heads,
// bodies, answers, event streams, timers) asynchronously; handlers run on a
// pool of worker threads started on demand (ServerOptions::workers at most),
// so a handler blocked on the network or on ffmpeg holds up only its own
// request. Event streams take no thread at all.
//
// Connections: at most maxConnections ordinary ones plus maxStreams event
// streams. When the ordinary ones are all taken, the oldest connection still
// waiting for its request head is dropped to make room; when none waits, the
// connection reading its body the slowest (bytes a second since its body
// began) is dropped; when no connection is reading a body either, the new
// connection is closed. A connection idle between requests is closed
// after idleTimeout.
//
// start() and stop() may be called from any thread; stop() is idempotent and
// also run by the destructor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "web/routes.h"

namespace brivo::web {

// What a body over its route's limit gets; the connection is closed after it.
struct TooLargeAnswer {
  int status = 413;
  std::string text = "requête trop volumineuse";
};

struct ServerOptions {
  int port = 0;  // 0: any free port
  // Origins allowed to send anything but GET/HEAD; empty: this server's own
  // loopback origins (loopbackOrigins(port())).
  std::vector<std::string> allowedOrigins;
  std::chrono::milliseconds headTimeout{10000};  // whole request head
  std::chrono::milliseconds idleTimeout{30000};  // between requests
  std::chrono::milliseconds bodyTimeout{30000};  // longest wait for body bytes
  // A body must come at least this fast on average once its first
  // bodyGrace has passed: a client that trickles bytes is closed when it
  // falls behind, however often it sends one.
  std::uint64_t bodyMinRate = 4096;  // bytes a second
  std::chrono::milliseconds bodyGrace{10000};
  std::chrono::milliseconds writeTimeout{30000};  // longest wait for the client to take bytes
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaderFields = 100;
  size_t maxConnections = 128;
  size_t maxStreams = 64;
  size_t workers = 32;
  // Kernel send buffer of an event stream: a page that stops reading starts
  // losing frames once this much is in the socket, instead of the system
  // buffering megabytes for it.
  size_t streamSendBuffer = 128 * 1024;
  TooLargeAnswer tooLarge;
  // Logged at info level once the server serves, from its bound port
  // (none: nothing logged).
  std::function<std::string(int port)> readyLog;
};

class Server {
 public:
  Server(Routes routes, ServerOptions opts, LoggerPtr log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port without serving yet, so port() is known before
  // the route table is complete; connections wait in the backlog until
  // start(). A bind failure is returned as "listen tcp 127.0.0.1:PORT :
  // <cause>".
  Status listen();
  // The route table of a server bound early; before start() only.
  void setRoutes(Routes routes);
  // Binds (unless listen() did) and serves on threads of its own. A bind
  // failure is returned as by listen() and nothing runs.
  Status start();
  // Closes the listener and every connection, ends the event streams, waits
  // for running handlers and joins the threads.
  void stop();
  // The bound port (after start()).
  int port() const;

  struct Stats {
    size_t connections = 0;     // ordinary connections open
    size_t streams = 0;         // event streams open
    std::uint64_t dropped = 0;  // connections dropped or refused at the cap
  };
  Stats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brivo::web
