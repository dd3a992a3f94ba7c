#include "obs/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "common/json_number.h"
#include "common/strings.h"
#include "platform/crypto.h"
#include "platform/listen.h"

namespace brivo::obs {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kRefused = "connexion refusée (WebSocket OBS activé ? mot de passe ?)";
// The event category of outputs (EventSubscription::Outputs): the replay
// buffer's ReplayBufferSaved is one of them.
constexpr int kOutputEvents = 1 << 6;

// Raw SHA-256 of `data` (the platform hash gives hex digits).
std::string sha256Raw(std::string_view data) {
  platform::Sha256 h;
  h.update(data);
  std::string hex = h.hexDigest();
  std::string raw;
  raw.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}

}  // namespace

std::string authResponse(const std::string& password, const std::string& salt,
                         const std::string& challenge) {
  std::string secret = base64Encode(sha256Raw(password + salt));
  return base64Encode(sha256Raw(secret + challenge));
}

// One WebSocket connection to OBS with the io_context that runs it: the
// dial runs it on the connect() thread, the reading on the reader task.
// Every operation on `ws` happens on that io_context's one running thread.
struct ObsClient::Conn {
  explicit Conn(std::uint64_t n, std::string pw) : serial(n), password(std::move(pw)) {}
  std::uint64_t serial;
  std::string password;  // for the Identify answer only
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::deque<std::string> out;  // messages waiting for their write
  bool writing = false;
  bool closing = false;
};

namespace {

// Posted to the connection's io_context: a close handshake (bounded by the
// stream's handshake timeout), after which the reading ends.
template <class C>
void closeOn(const std::shared_ptr<C>& c) {
  net::post(c->ioc, [c] {
    if (c->closing) return;
    c->closing = true;
    c->out.clear();
    c->ws.async_close(websocket::close_code::normal, [c](beast::error_code) {
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
    });
  });
}

}  // namespace

ObsClient::ObsClient(TaskGroup& tasks, LoggerPtr log, std::function<void()> onChange,
                     ObsClientOptions opts)
    : tasks_(tasks),
      log_(log ? std::move(log) : makeNullLogger()),
      onChange_(std::move(onChange)),
      opts_(opts) {}

ObsClient::~ObsClient() {
  close();
  std::unique_lock lk(mu_);
  readersDone_.wait(lk, [&] { return readers_ == 0; });
}

void ObsClient::changed() {
  if (onChange_) onChange_();
}

void ObsClient::close() {
  ConnPtr old;
  {
    std::lock_guard lk(mu_);
    old = std::move(conn_);
    conn_ = nullptr;
    identified_ = false;
  }
  if (old) closeOn(old);
}

void ObsClient::connect(std::string host, int port, std::string password) {
  std::uint64_t serial;
  ConnPtr old;
  {
    std::lock_guard lk(mu_);
    serial = ++dialSerial_;
    old = std::move(conn_);
    conn_ = nullptr;
    identified_ = false;
    errMsg_.clear();
  }
  if (old) closeOn(old);
  changed();
  if (host.empty()) host = "127.0.0.1";
  if (port == 0) port = 4455;
  log_->info("HUD : connexion à OBS ws://{}:{}", host, port);

  auto c = std::make_shared<Conn>(serial, std::move(password));
  beast::error_code result = net::error::operation_aborted;
  tcp::resolver resolver(c->ioc);
  auto& tcpStream = beast::get_lowest_layer(c->ws);
  tcpStream.expires_after(opts_.dialTimeout);
  std::string hostHeader = host + ":" + std::to_string(port);
  resolver.async_resolve(
      host, std::to_string(port), [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) {
          result = ec;
          return;
        }
        tcpStream.async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
          if (ec2) {
            result = ec2;
            return;
          }
          tcpStream.expires_never();
          platform::keepFromChildren(tcpStream.socket());
          websocket::stream_base::timeout t{};
          t.handshake_timeout = opts_.dialTimeout;
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          c->ws.set_option(t);
          c->ws.async_handshake(hostHeader, "/", [&](beast::error_code ec3) { result = ec3; });
        });
      });
  c->ioc.run();
  c->ioc.restart();

  bool current;
  {
    std::lock_guard lk(mu_);
    current = dialSerial_ == serial;
    if (current && !result) conn_ = c;
    if (current && result) errMsg_ = "OBS injoignable";
  }
  if (!current) {
    // A newer connect() began while this one dialled.
    beast::error_code ec;
    tcpStream.socket().close(ec);
    return;
  }
  if (result) {
    log_->warn("HUD : OBS injoignable ({}:{}) : {}", host, port, result.message());
    changed();
    return;
  }
  startReader(c);
}

void ObsClient::startReader(const ConnPtr& c) {
  {
    std::lock_guard lk(mu_);
    ++readers_;
  }
  auto run = [this, c](std::stop_token st) {
    {
      std::stop_callback onStop(st, [c] { closeOn(c); });
      std::function<void()> readNext;
      readNext = [this, c, &readNext] {
        c->ws.async_read(c->buf, [this, c, &readNext](beast::error_code ec, size_t) {
          if (ec) {
            beast::error_code e2;
            beast::get_lowest_layer(c->ws).socket().close(e2);
            return;
          }
          std::string text = beast::buffers_to_string(c->buf.data());
          c->buf.consume(c->buf.size());
          onMessage(c, text);
          readNext();
        });
      };
      readNext();
      c->ioc.run();
      c->password.clear();
      onClosed(c);
    }
    std::lock_guard lk(mu_);
    if (--readers_ == 0) readersDone_.notify_all();
  };
  if (!tasks_.spawn(std::move(run))) {
    std::lock_guard lk(mu_);
    if (--readers_ == 0) readersDone_.notify_all();
    if (conn_ == c) conn_ = nullptr;
  }
}

void ObsClient::send(const ConnPtr& c, std::string text) {
  if (!c) return;
  net::post(c->ioc, [c, text = std::move(text)]() mutable {
    if (c->closing) return;
    c->out.push_back(std::move(text));
    if (c->writing) return;
    c->writing = true;
    auto writeNext = std::make_shared<std::function<void()>>();
    *writeNext = [c, writeNext] {
      c->ws.text(true);
      c->ws.async_write(net::buffer(c->out.front()), [c, writeNext](beast::error_code ec, size_t) {
        if (!c->out.empty()) c->out.pop_front();
        if (ec || c->out.empty() || c->closing) {
          c->writing = false;
          c->out.clear();
          *writeNext = nullptr;  // ends the self-reference
          return;
        }
        (*writeNext)();
      });
    };
    (*writeNext)();
  });
}

void ObsClient::onMessage(const ConnPtr& c, const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  const auto opNumber = msg.is_object() && msg.contains("op") && msg["op"].is_number_integer()
                            ? jsonInteger<int>(msg["op"])
                            : std::nullopt;
  if (!opNumber) {
    // A broken message ends the connection, as a read failure does.
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
    return;
  }
  const int op = *opNumber;
  const json d = msg.contains("d") && msg["d"].is_object() ? msg["d"] : json::object();
  if (op == 0) {
    json identify = {{"rpcVersion", 1}, {"eventSubscriptions", kOutputEvents}};
    auto a = d.find("authentication");
    if (a != d.end() && a->is_object()) {
      std::string challenge = a->value("challenge", json("")).is_string()
                                  ? (*a)["challenge"].get<std::string>()
                                  : std::string();
      std::string salt =
          a->contains("salt") && (*a)["salt"].is_string() ? (*a)["salt"].get<std::string>() : "";
      identify["authentication"] = authResponse(c->password, salt, challenge);
    }
    send(c, json{{"op", 1}, {"d", identify}}.dump());
  } else if (op == 2) {
    {
      std::lock_guard lk(mu_);
      if (conn_ != c) return;
      identified_ = true;
      errMsg_.clear();
    }
    log_->info("HUD : OBS connecté via WebSocket.");
    changed();
    tasks_.spawn([this] {
      auto r = request("GetReplayBufferStatus");
      if (r) {
        std::lock_guard lk(mu_);
        auto it = r->find("outputActive");
        replayActive_ = it != r->end() && it->is_boolean() && it->get<bool>();
      }
      changed();
    });
  } else if (op == 5) {
    auto t = d.find("eventType");
    if (t == d.end() || !t->is_string()) return;
    json data =
        d.contains("eventData") && d["eventData"].is_object() ? d["eventData"] : json::object();
    std::lock_guard lk(mu_);
    events_[t->get<std::string>()] = {++eventSerial_, std::move(data)};
    answered_.notify_all();
  } else if (op == 7) {
    std::string id;
    if (auto it = d.find("requestId"); it != d.end() && it->is_string())
      id = it->get<std::string>();
    json st = d.contains("requestStatus") && d["requestStatus"].is_object() ? d["requestStatus"]
                                                                            : json::object();
    bool okResult = st.contains("result") && st["result"].is_boolean() && st["result"].get<bool>();
    std::lock_guard lk(mu_);
    auto w = waiters_.find(id);
    if (w == waiters_.end()) return;  // its requester gave up
    if (okResult) {
      json data = d.contains("responseData") && d["responseData"].is_object() ? d["responseData"]
                                                                              : json::object();
      w->second->result = Result<json>(std::move(data));
    } else {
      std::string comment = st.contains("comment") && st["comment"].is_string()
                                ? st["comment"].get<std::string>()
                                : "";
      if (comment.empty()) comment = "requête refusée";
      w->second->result = Result<json>(Error(comment));
    }
    waiters_.erase(w);
    answered_.notify_all();
  }
}

void ObsClient::onClosed(const ConnPtr& c) {
  {
    std::lock_guard lk(mu_);
    if (conn_ != c) return;  // replaced by a newer connection, or closed by us
    if (!identified_ && errMsg_.empty()) errMsg_ = kRefused;
    identified_ = false;
    conn_ = nullptr;
  }
  log_->info("HUD : connexion OBS fermée.");
  changed();
}

Result<json> ObsClient::request(const std::string& type) {
  std::unique_lock lk(mu_);
  if (!identified_ || !conn_) return Error("OBS non connecté");
  std::string id = std::to_string(++reqId_);
  auto w = std::make_shared<Waiter>();
  waiters_[id] = w;
  ConnPtr c = conn_;
  lk.unlock();
  send(c,
       json{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}, {"requestData", nullptr}}}}
           .dump());
  lk.lock();
  if (!answered_.wait_for(lk, opts_.requestTimeout, [&] { return w->result.has_value(); })) {
    waiters_.erase(id);
    return Error("timeout OBS");
  }
  return std::move(*w->result);
}

std::uint64_t ObsClient::eventSerial() const {
  std::lock_guard lk(mu_);
  return eventSerial_;
}

std::optional<json> ObsClient::waitEvent(const std::string& type, std::uint64_t after,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  auto arrived = [&] {
    auto it = events_.find(type);
    return it != events_.end() && it->second.first > after;
  };
  if (!answered_.wait_for(lk, timeout, arrived)) return std::nullopt;
  return events_[type].second;
}

ObsStatus ObsClient::status() const {
  std::lock_guard lk(mu_);
  return ObsStatus{identified_, replayActive_, errMsg_};
}

}  // namespace brivo::obs
