#include "twitch/chat_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"
#include "platform/keepalive.h"
#include "platform/listen.h"

namespace brivo::twitch {

namespace asio = boost::asio;
using asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

std::string netText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "connexion fermée par le serveur";
  if (ec == asio::error::connection_reset) return "connexion réinitialisée par le serveur";
  if (ec == asio::error::connection_refused) return "connexion refusée";
  if (ec == asio::error::operation_aborted) return "connexion fermée";
  if (ec == asio::error::broken_pipe) return "connexion rompue";
  return ec.message();
}

// Outcome of one asynchronous operation. The handler shares its ownership, so one that runs after
// the caller gave up still writes to live memory.
struct OpState {
  bool done = false;
  boost::system::error_code ec;
  std::size_t n = 0;
};

}  // namespace

std::string guestNick(const Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch())
                .count();
  // Keeps the last five digits of the nanosecond clock: 1234567 gives 34567, and 42 is padded to
  // justinfan00042. Before the epoch the remainder is negative, so -1 becomes 99999.
  long long n = ns % 100000;
  if (n < 0) n += 100000;
  return fmt::format("justinfan{:05d}", n);
}

// Host and port fall back separately to the defaults: ":7000" changes only the port, "localhost"
// only the host. An IPv6 address needs its brackets, because otherwise its last colon is taken as
// the port separator.
ChatServer chatServerFromEnv() {
  ChatServer s;
  const char* env = std::getenv("BRIVO_CHAT_ADDR");
  std::string_view addr = env ? env : "";
  if (addr.empty()) return s;
  std::string_view host = addr, port;
  if (addr.front() == '[') {  // [IPv6]:port
    auto close = addr.find(']');
    if (close != std::string_view::npos) {
      host = addr.substr(1, close - 1);
      if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) s.host = std::string(host);
  if (!port.empty()) s.port = std::string(port);
  return s;
}

std::string normalizeChannel(std::string_view channel) {
  if (!channel.empty() && channel.front() == '#') channel.remove_prefix(1);
  return toLower(channel);
}

ChatClient::ChatClient(const ChatServer& server, Logger& log)
    : log_(log),
      ioTimeout_(server.ioTimeout),
      pingAfter_(server.pingAfter),
      pongWithin_(server.pongWithin) {}

ChatClient::~ChatClient() {
  // The reader thread works through a raw pointer to this object, so it must end before the
  // members go. It cannot join itself, though.
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      // Last owner let go from inside a callback: readLoop touches nothing
      // once onClose has returned.
      reader_.detach();
    } else {
      close();
      reader_.join();
    }
  }
}

// Posted, so that the socket is closed by the thread running io_. The call returns before that has
// happened; wait() returns once the reader has ended.
void ChatClient::close() {
  asio::post(io_, [this] { closeNow(); });
}

void ChatClient::wait() {
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void ChatClient::closeNow() {
  if (!conn_) return;
  boost::system::error_code ec;
  conn_->socket().shutdown(tcp::socket::shutdown_both, ec);
  conn_->socket().close(ec);
}

// done is re-read after each handler, so it must be a flag that a handler on io_ sets. A default
// time_point means no deadline, and an operation that finished late still counts as finished.
bool ChatClient::runUntil(const bool& done, steady::time_point deadline) {
  while (!done) {
    // A context that ran out of work is stopped, and run_one would then return at once without
    // running anything.
    if (io_.stopped()) io_.restart();
    if (deadline == steady::time_point{}) {
      io_.run_one();
    } else {
      if (steady::now() >= deadline) return false;
      io_.run_one_until(deadline);
    }
  }
  return true;
}

Status ChatClient::dial(const ChatServer& server) {
  // The trust (caFile or the system store) and the name checked and sent.
  auto stream = platform::makeTlsStream(io_, {.serverName = server.host, .caFile = server.caFile});
  if (!stream) return stream.error();
  conn_ = std::move(*stream);
  const auto deadline = steady::now() + ioTimeout_;
  // Gives up an operation: closing aborts it, its handler still has to run.
  auto abandon = [this](const std::shared_ptr<OpState>& st) {
    closeNow();
    runUntil(st->done, steady::now() + std::chrono::seconds(5));
  };

  struct Resolved : OpState {
    tcp::resolver::results_type endpoints;
  };
  tcp::resolver resolver(io_);
  auto rs = std::make_shared<Resolved>();
  resolver.async_resolve(server.host, server.port,
                         [rs](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           rs->ec = ec;
                           rs->endpoints = std::move(r);
                           rs->done = true;
                         });
  if (!runUntil(rs->done, deadline)) {
    resolver.cancel();  // the handler is dropped with the context
    return errorf("résolution de {} : délai dépassé", server.host);
  }
  if (rs->ec) return errorf("résolution de {} : {}", server.host, netText(rs->ec));

  auto cs = std::make_shared<OpState>();
  asio::async_connect(conn_->socket(), rs->endpoints,
                      [cs](const boost::system::error_code& ec, const tcp::endpoint&) {
                        cs->ec = ec;
                        cs->done = true;
                      });
  if (!runUntil(cs->done, deadline)) {
    abandon(cs);
    return errorf("connexion à {}:{} : délai dépassé", server.host, server.port);
  }
  if (cs->ec) return errorf("connexion à {}:{} : {}", server.host, server.port, netText(cs->ec));
  platform::keepFromChildren(conn_->socket());
  boost::system::error_code ec;
  conn_->socket().set_option(tcp::no_delay(true), ec);
  // The system also notices a peer gone without a word; a failure here
  // leaves the PING watch alone in charge.
  platform::setTcpKeepAlive(conn_->socket(), {}, ec);

  auto hs = std::make_shared<OpState>();
  conn_->asyncHandshake([hs](const boost::system::error_code& e) {
    hs->ec = e;
    hs->done = true;
  });
  if (!runUntil(hs->done, deadline)) {
    abandon(hs);
    return Error("poignée de main TLS : délai dépassé");
  }
  if (hs->ec) {
    // The certificate check names what it refused (another host, an
    // unknown authority...).
    std::string why = conn_->failureText();
    return errorf("poignée de main TLS : {}", why.empty() ? netText(hs->ec) : why);
  }
  return okStatus();
}

// The buffer is taken under mu_ and written outside it: a write can wait up
// to ioTimeout_. Only one thread writes at a time (the connecting one, then
// the read thread alone), so the writes themselves need no lock.
Status ChatClient::flush() {
  auto data = std::make_shared<std::string>();
  {
    std::lock_guard lk(mu_);
    data->swap(w_);
  }
  if (data->empty()) return okStatus();
  auto st = std::make_shared<OpState>();
  asio::async_write(*conn_, asio::buffer(*data),
                    [st, data](const boost::system::error_code& ec, std::size_t) {
                      st->ec = ec;
                      st->done = true;
                    });
  if (!runUntil(st->done, steady::now() + ioTimeout_)) {
    closeNow();
    runUntil(st->done, steady::now() + std::chrono::seconds(5));
    return Error("délai d'écriture dépassé");
  }
  if (st->ec) return Error(netText(st->ec));
  return okStatus();
}

void ChatClient::handleLine(std::string_view line) {
  if (startsWith(line, "PING")) {
    {
      std::lock_guard lk(mu_);
      w_ += "PONG :";
      w_ += kChatHost;
      w_ += "\r\n";
    }
    (void)flush();  // a dead connection shows on the next read
    return;
  }
  if (auto m = parsePrivmsg(line); m && onMsg_) onMsg_(std::move(*m));
  if (auto e = parseUsernotice(line); e && onEvent_) onEvent_(std::move(*e));
}

void ChatClient::readLoop() {
  std::string buf(kChatLineStart, '\0');
  std::size_t len = 0;            // bytes held
  std::size_t scan = 0;           // bytes already searched for LF
  auto heardAt = steady::now();   // the last bytes from the server
  bool pinged = false;            // our PING is still unanswered...
  steady::time_point pingedAt{};  // ...since then
  auto deliver = [&](std::size_t from, std::size_t to) {
    std::string_view line(buf.data() + from, to - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handleLine(line);
  };
  while (true) {
    std::size_t start = 0;
    while (true) {
      auto* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', len - scan));
      if (!nl) break;
      std::size_t at = static_cast<std::size_t>(nl - buf.data());
      deliver(start, at);
      start = scan = at + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, len - start);
      len -= start;
    }
    scan = len;
    if (len == buf.size()) {
      if (buf.size() >= kChatLineMax) break;  // line too long
      buf.resize(std::min(buf.size() * 2, kChatLineMax));
    }
    auto st = std::make_shared<OpState>();
    conn_->async_read_some(asio::buffer(buf.data() + len, buf.size() - len),
                           [st](const boost::system::error_code& ec, std::size_t n) {
                             st->ec = ec;
                             st->n = n;
                             st->done = true;
                           });
    // While the read waits: a PING after a silence, and the end of a
    // connection that answers nothing to it.
    bool dead = false;
    while (!st->done) {
      const auto deadline = pinged ? pingedAt + pongWithin_ : heardAt + pingAfter_;
      if (runUntil(st->done, deadline)) break;
      if (pinged) {
        dead = true;
        break;
      }
      {
        std::lock_guard lk(mu_);
        w_ += "PING :";
        w_ += kChatHost;
        w_ += "\r\n";
      }
      (void)flush();  // a failed write ends the read too
      pinged = true;
      pingedAt = steady::now();
    }
    if (dead) {
      log_.warn("Chat : aucune réponse du serveur depuis {} s, connexion abandonnée.",
                std::chrono::duration_cast<std::chrono::seconds>(steady::now() - heardAt).count());
      closeNow();
      runUntil(st->done, steady::now() + std::chrono::seconds(5));
      break;
    }
    heardAt = steady::now();
    pinged = false;
    len += st->n;
    if (st->ec) {
      // A last line without LF still counts when the server ended cleanly.
      // (A TLS stream cut without close_notify may have lost the end of it.)
      if (st->ec == asio::error::eof && len > 0) deliver(0, len);
      break;
    }
  }
  closeNow();
  log_.info("Chat : déconnecté.");
  ended_.store(true);
  if (onClose_) onClose_();
}

Result<std::shared_ptr<ChatClient>> connectChat(const ChatServer& server, const Clock& clock,
                                                Logger& log, std::string_view channel,
                                                ChatClient::MsgFn onMsg,
                                                ChatClient::EventFn onEvent,
                                                ChatClient::CloseFn onClose) {
  // The channel ends up inside an IRC line: anything that could end that
  // line or add a parameter is refused before dialling.
  std::string chan = normalizeChannel(channel);
  // The length is given because the set includes a NUL, where a view built from the literal alone
  // would stop.
  if (chan.empty() || chan.find_first_of(std::string_view(" ,\r\n\0", 5)) != std::string::npos)
    return Error("nom de salon invalide");
  std::shared_ptr<ChatClient> c(new ChatClient(server, log));
  try {
    if (auto st = c->dial(server); !st) return st.error().wrap("dial");
    c->channel_ = std::move(chan);
    // The capabilities are asked for before JOIN, so the channel's messages arrive with their
    // tags. The three lines go out in one flush.
    c->w_ += "CAP REQ :twitch.tv/tags twitch.tv/commands\r\n";
    c->w_ += "NICK " + guestNick(clock) + "\r\n";
    c->w_ += "JOIN #" + c->channel_ + "\r\n";
    if (auto st = c->flush(); !st) {
      c->closeNow();
      return st.error().wrap("écriture");
    }
  } catch (const std::exception& e) {
    return errorf("connexion au chat : {}", e.what());
  }
  // Set before the thread starts, so the reader sees them without a lock.
  c->onMsg_ = std::move(onMsg);
  c->onEvent_ = std::move(onEvent);
  c->onClose_ = std::move(onClose);
  try {
    // A shared_ptr here would keep the client alive until the loop ended, and dropping the last
    // outside reference would no longer close it.
    c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  } catch (const std::exception& e) {
    c->closeNow();
    return errorf("tâche de lecture du chat : {}", e.what());
  }
  log.info("Chat : connecté (lecture seule) au salon #{}", c->channel_);
  return c;
}

}  // namespace brivo::twitch
