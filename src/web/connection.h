#pragma once
// Internal to the web folder: the server's shared state and one connection.
// Everything here runs on the server's network thread, except the handler
// tasks (worker threads), which touch only the request and the answer of
// their connection while it waits for them, and the body reader's calls,
// which hand their reads over to the network thread.
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "web/event_hub.h"
#include "web/server.h"
#include "web/worker_pool.h"

namespace brivo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Connection;

// Bytes read or written at once: file chunks, drained and watched reads.
inline constexpr size_t kScratch = 64 * 1024;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Routes r, ServerOptions o, LoggerPtr l);

  // Network thread.
  void accept();
  void onAccepted(tcp::socket s);
  void closeAll();
  void forget(Connection* c);
  void addWaiting(Connection* c);
  void removeWaiting(Connection* c);
  void addBody(Connection* c);
  void removeBody(Connection* c);
  // The connection reading its body the slowest, or null.
  Connection* slowestBody() const;
  void becameStream(Connection* c);
  void publishStats();

  // Binds the listener (under stopMu): port and origins are known after it.
  Status listen();

  Routes routes;  // replaced only before start()
  const ServerOptions opts;
  const LoggerPtr log;
  std::vector<std::string> origins;  // set by listen(), read-only afterwards
  int port = 0;

  asio::io_context io;  // declared first: destroyed after every socket
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  WorkerPool pool;
  std::thread ioThread;
  std::atomic<bool> stopping{false};

  // Network thread only.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> all;
  std::list<Connection*> waiting;  // waiting for a request head, oldest first
  std::list<Connection*> bodies;   // reading a request body
  size_t ordinary = 0;
  size_t streams = 0;

  std::atomic<size_t> statConnections{0};
  std::atomic<size_t> statStreams{0};
  std::atomic<std::uint64_t> statDropped{0};

  std::mutex stopMu;  // serialises start() and stop()
  bool listening = false;
  bool started = false;
  bool stopped = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket s);

  void start();
  // Closes the connection now (dropped at the cap, or the server stops).
  void abort();

  // Bookkeeping of Server::Impl.
  std::list<Connection*>::iterator waitPos;
  bool inWaiting = false;
  std::list<Connection*>::iterator bodyPos;
  bool inBodies = false;
  // Body bytes a second since the body began (the first second counted whole).
  double bodyRate(std::chrono::steady_clock::time_point now) const;
  bool isStream = false;

  // Called on a worker thread by the body reader of a streamed route: reads
  // up to `n` body bytes into `out` on the network thread, then calls
  // `done` (from the network thread) with the count (0: body complete) or
  // an error.
  void readBodyFor(char* out, size_t n, std::function<void(Result<size_t>)> done);

 private:
  void arm(std::chrono::milliseconds d);
  void disarm();
  void beginBody();
  void armBody();
  void awaitNext();
  void readHead();
  void onHead(error_code ec);
  void answerAndClose(int status, std::string_view text);
  void readBody();
  void readBodySome();
  void runHandler();
  void runStreamHandler();
  void respond();
  void writeSlices();
  void writeFileChunk();
  void afterAnswer();
  void lingerClose();
  void lingerRead();
  void finish();
  bool bodyPending() const;
  void withContinue(std::function<void()> next);
  void readBodyPiece(char* out, size_t n, size_t got, std::function<void(Result<size_t>)> done);

  // Event streams (event_stream.cpp).
  void startEvents();
  void onSubscribed(std::shared_ptr<EventClient> c, std::chrono::milliseconds keepAlive);
  void watchClose();
  void pump();
  void writeChunk(Frame f);
  void armPing();
  void endStream();

  Server::Impl& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  asio::steady_timer pingTimer_;
  unsigned timerGen_ = 0;
  bool finished_ = false;

  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  const Route* route_ = nullptr;
  Request req_;
  Response res_;
  bool keepAlive_ = false;
  bool forceClose_ = false;
  bool continueSent_ = false;
  std::chrono::steady_clock::time_point bodyStart_{};
  std::uint64_t bodyBytes_ = 0;

  // The answer being written.
  std::string head_;
  size_t sent_ = 0;
  std::ifstream file_;
  std::uint64_t fileLeft_ = 0;
  std::unique_ptr<char[]> scratch_;  // file chunks, drained bytes, watched reads
  std::uint64_t drained_ = 0;
  std::uint64_t lingerCap_ = 0;

  // Event stream.
  std::shared_ptr<EventClient> client_;
  EventHub* hub_ = nullptr;
  std::chrono::milliseconds pingEvery_{0};
  bool writing_ = false;
  bool chunked_ = true;
  bool ended_ = false;
  std::string chunkHead_;
  Frame current_;
};

}  // namespace brivo::web
