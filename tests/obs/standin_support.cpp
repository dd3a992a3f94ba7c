#include "standin_support.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "obs/client.h"

namespace brivo::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

ObsStandIn::ObsStandIn(StandInOptions o)
    : o_(std::move(o)), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      std::lock_guard lk(mu_);
      if (ec || stopping_) return;
      ++accepted_;
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  });
}

ObsStandIn::~ObsStandIn() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    released_ = true;
    for (auto& [id, c] : closers_) c();
  }
  cv_.notify_all();
  {
    // A blocked accept() wakes up for a connection, not for close().
    net::io_context io;
    tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    acceptThread_.join();
    acceptor_.close(ec);
  }
  for (auto& t : conns_) t.join();
}

void ObsStandIn::serve(tcp::socket s) {
  websocket::stream<tcp::socket> ws(std::move(s));
  int id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    closers_[id] = ([&ws] {
      beast::error_code ec;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  auto finish = [&](bool clean, bool wasOpen) {
    std::lock_guard lk(mu_);
    closers_.erase(id);
    senders_.erase(id);
    late_.clear();
    if (clean) ++clean_;
    if (wasOpen) --open_;
    ++ended_;
    cv_.notify_all();
  };
  if (o_.holdHandshake) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
    if (stopping_) {
      lk.unlock();
      finish(false, false);
      return;
    }
  }
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return finish(false, false);
  {
    std::lock_guard lk(mu_);
    ++open_;
  }
  std::mutex writeMu;
  auto sendJson = [&](const json& j) {
    std::lock_guard lk(writeMu);
    beast::error_code e;
    ws.text(true);
    ws.write(net::buffer(j.dump()), e);
  };
  json hello = {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}};
  if (!o_.password.empty())
    hello["d"]["authentication"] = {{"challenge", o_.challenge}, {"salt", o_.salt}};
  sendJson(hello);
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return finish(ec == websocket::error::closed, true);
    json m = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    {
      std::lock_guard lk(mu_);
      received_.push_back(m);
      cv_.notify_all();
    }
    int op = m.value("op", -1);
    if (op == 1) {
      if (!o_.password.empty()) {
        std::string expected = obs::authResponse(o_.password, o_.salt, o_.challenge);
        if (m["d"].value("authentication", std::string()) != expected) {
          // What OBS does: close code 4009, authentication failed.
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(4009),
                                           "Authentication failed."),
                   ec);
          return finish(false, true);
        }
      }
      sendJson(json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
      std::lock_guard lk(mu_);
      senders_[id] = sendJson;
    } else if (op == 6) {
      std::string type = m["d"].value("requestType", std::string());
      StandInReply r = o_.answer(type);
      if (r.never) continue;
      json st = {{"result", r.ok}, {"code", r.ok ? 100 : 500}};
      if (!r.ok) st["comment"] = r.comment;
      json d = {{"requestType", type}, {"requestId", m["d"]["requestId"]}, {"requestStatus", st}};
      if (r.ok) d["responseData"] = r.data;
      json answer = {{"op", 7}, {"d", d}};
      if (r.lateAnswer) {
        std::lock_guard lk(mu_);
        late_.push_back([sendJson, answer] { sendJson(answer); });
        continue;
      }
      sendJson(answer);
      if (r.event)
        sendJson(json{{"op", 5},
                      {"d",
                       {{"eventType", r.event->first},
                        {"eventIntent", 64},
                        {"eventData", r.event->second}}}});
    }
  }
}

void ObsStandIn::sendEvent(const std::string& type, const json& data) {
  json m = {{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 64}, {"eventData", data}}}};
  // Under the lock: a connection that ends meanwhile waits for the write.
  std::lock_guard lk(mu_);
  for (auto& [id, f] : senders_) f(m);
}

std::vector<json> ObsStandIn::received() {
  std::lock_guard lk(mu_);
  return received_;
}
int ObsStandIn::accepted() {
  std::lock_guard lk(mu_);
  return accepted_;
}
int ObsStandIn::cleanCloses() {
  std::lock_guard lk(mu_);
  return clean_;
}
int ObsStandIn::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}
int ObsStandIn::open() {
  std::lock_guard lk(mu_);
  return open_;
}
void ObsStandIn::releaseHandshake() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}
void ObsStandIn::releaseLate() {
  std::vector<std::function<void()>> l;
  {
    std::lock_guard lk(mu_);
    l.swap(late_);
  }
  for (auto& f : l) f();
}

}  // namespace brivo::test
