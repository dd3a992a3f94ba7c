#pragma once
// One read-only connection to Twitch chat: IRC over TLS under a guest nick,
// joined to one channel. The read task parses each line and hands chat
// lines and channel events to the callbacks given at connection time.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "platform/tls.h"
#include "twitch/irc.h"

namespace brivo::twitch {

// Twitch's chat endpoint: dialled, checked against the server certificate
// and named in every PONG.
inline constexpr const char* kChatHost = "irc.chat.twitch.tv";
inline constexpr const char* kChatPort = "6697";
inline constexpr std::size_t kChatLineStart = 64 * 1024;
inline constexpr std::size_t kChatLineMax = 1024 * 1024;

// Where to dial. The defaults are Twitch's; tests move them to a local
// server whose certificate only they trust.
struct ChatServer {
  std::string host = kChatHost;  // dial, SNI and certificate name
  std::string port = kChatPort;
  std::string caFile;  // PEM bundle; empty: the system trust store
  // Bound on the dial, the TLS handshake and each write.
  std::chrono::milliseconds ioTimeout{30000};
  // A connection that carried nothing for `pingAfter` gets a PING; when
  // nothing at all comes back within `pongWithin` it is taken for dead and
  // closed (the hub then connects again). TCP keep-alive probes watch the
  // socket too.
  std::chrono::milliseconds pingAfter{15000};
  std::chrono::milliseconds pongWithin{10000};
};

// Twitch's chat server, or the "host:port" of BRIVO_CHAT_ADDR when it is set
// and not empty (a local or staging server: TLS and the certificate check
// stay on, against the system trust store, which OpenSSL lets SSL_CERT_FILE
// replace). A value without a port keeps port 6697.
ChatServer chatServerFromEnv();

// "NICK justinfan%05d" number: wall-clock nanoseconds modulo 100000.
std::string guestNick(const Clock& clock);
// Drops one leading "#", lower-cases.
std::string normalizeChannel(std::string_view channel);

class ChatClient {
 public:
  using MsgFn = std::function<void(ChatMsg)>;
  using EventFn = std::function<void(ChatEvent)>;
  using CloseFn = std::function<void()>;

  // Closes the connection and waits for the read task (unless called from it).
  ~ChatClient();
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  const std::string& channel() const { return channel_; }
  // Any thread: ends the read task (which then calls onClose).
  void close();
  // Waits for the read task to return; a no-op on the read task itself.
  void wait();
  // True once reading has stopped; set before onClose is called.
  bool ended() const { return ended_.load(); }

 private:
  friend Result<std::shared_ptr<ChatClient>> connectChat(const ChatServer&, const Clock&, Logger&,
                                                         std::string_view, MsgFn, EventFn, CloseFn);
  ChatClient(const ChatServer& server, Logger& log);

  Status dial(const ChatServer& server);
  // Sends w_. Only one thread writes: the connecting one, then the read
  // thread alone (PONG, PING); mu_ is not held during the write.
  Status flush();
  void readLoop();
  void handleLine(std::string_view line);
  // Runs the context until `done` or the deadline (none when zero).
  bool runUntil(const bool& done, std::chrono::steady_clock::time_point deadline);
  void closeNow();

  Logger& log_;
  std::chrono::milliseconds ioTimeout_;
  std::chrono::milliseconds pingAfter_;
  std::chrono::milliseconds pongWithin_;
  boost::asio::io_context io_;
  std::unique_ptr<platform::TlsStream> conn_;  // made by dial
  std::mutex mu_;                              // guards w_, never held over a write
  std::string w_;                              // buffered writer
  std::string channel_;
  MsgFn onMsg_;
  EventFn onEvent_;
  CloseFn onClose_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

// Dials the chat server over verified TLS, asks for tags and Twitch
// commands, logs in under a guest nick (no PASS), joins `channel` and starts
// the read task, which also sends PING when the server has been silent and
// ends a connection that no longer answers. Callbacks may be empty; they run on the read task, one
// line at a time. onClose is called once, last, when reading stops. The owner keeps the client
// alive at least until onClose has returned. A channel that is empty or holds a space, comma, CR,
// LF or NUL is refused.
Result<std::shared_ptr<ChatClient>> connectChat(const ChatServer& server, const Clock& clock,
                                                Logger& log, std::string_view channel,
                                                ChatClient::MsgFn onMsg,
                                                ChatClient::EventFn onEvent,
                                                ChatClient::CloseFn onClose);

}  // namespace brivo::twitch
