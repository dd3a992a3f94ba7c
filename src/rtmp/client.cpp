// The RTMP client: one Transport driven by the calling thread. A read is
// always pending in the background; it runs whenever the client waits for an
// answer or writes, so pings are answered and acknowledgements sent while
// media flows.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/buffer.hpp>

#include "rtmp/chunk.h"
#include "rtmp/handshake.h"
#include "rtmp/message.h"
#include "rtmp/rtmp.h"
#include "rtmp/transport.h"

namespace brivo::rtmp {

namespace asio = boost::asio;
using amf0::Value;

struct Client::Impl {
  LoggerPtr log;
  DialOptions opt;
  Transport t;
  std::mutex mu;  // one operation at a time
  std::atomic<bool> closed{false};

  ChunkReader reader;
  ChunkWriter writer;
  ByteVec inPending;  // bytes received but not consumed (a partial header)
  std::vector<Message> msgs;
  std::vector<std::uint8_t> readBuf = std::vector<std::uint8_t>(16 * 1024);
  std::optional<Error> readErr;  // the background read failed: the connection is over
  std::uint64_t bytesIn = 0, lastAck = 0;
  std::uint32_t peerWindow = 0;

  ByteVec control;  // control messages due before the next write (pong, ack)
  std::map<double, Command> answers;
  std::deque<Command> statuses;
  double nextTxn = 1;

  ChunkPlan plan;
  ByteVec scratch;  // TLS: one contiguous record source
  std::vector<asio::const_buffer> bufs;

  ~Impl() {
    t.close();
    t.io().restart();
    t.io().poll();  // aborted read handler runs now, while members are alive
  }

  void startRead() {
    t.asyncReadSome(readBuf.data(), readBuf.size(),
                    [this](const boost::system::error_code& ec, std::size_t n) { onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
      if (!readErr)
        readErr = Error(ec == asio::error::eof ? std::string("connexion fermée par le serveur") : errText(ec));
      return;
    }
    bytesIn += n;
    std::span<const std::uint8_t> data(readBuf.data(), n);
    ByteVec joined;
    if (!inPending.empty()) {
      joined.swap(inPending);
      joined.insert(joined.end(), data.begin(), data.end());
      data = joined;
    }
    size_t pos = 0;
    while (pos < data.size()) {
      auto r = reader.feed(data.subspan(pos), msgs);
      if (!r) {
        readErr = r.error().wrap("lecture des chunks");
        t.close();
        return;
      }
      pos += *r;
      for (auto& m : msgs) handle(m);
      msgs.clear();
      if (*r == 0) break;
    }
    inPending.assign(data.begin() + pos, data.end());
    if (peerWindow > 0 && bytesIn - lastAck >= peerWindow) {
      lastAck = bytesIn;
      writer.write(kCsidControl, kAck, 0, 0, u32Body(static_cast<std::uint32_t>(bytesIn)), control);
    }
    startRead();
  }

  void handle(const Message& m) {
    auto body = spanOf(m.payload);
    switch (m.typeId) {
      case kWindowAckSize:
        if (auto v = parseU32(body)) peerWindow = *v;
        return;
      case kUserControl:
        if (auto u = parseUserControl(body); u && u->event == kPingRequest)
          writer.write(kCsidControl, kUserControl, 0, 0, userControlBody(kPingResponse, u->value), control);
        return;
      case kCommandAmf0:
      case kCommandAmf3: {
        auto c = parseCommand(m.typeId, body);
        if (!c) {
          log->warn("RTMP : commande illisible du serveur : {}", c.error().message());
          return;
        }
        if (c->name == "_result" || c->name == "_error") {
          // Keep only answers to transactions we started.
          if (c->transactionId > 0 && c->transactionId < nextTxn) answers[c->transactionId] = std::move(c.value());
        } else if (c->name == "onStatus") {
          if (statuses.size() < 64) statuses.push_back(std::move(c.value()));
        }
        return;
      }
      default:
        return;
    }
  }

  Status usable() {
    if (closed) return Error("connexion fermée");
    if (readErr) return *readErr;
    return okStatus();
  }

  // Writes pending control messages, then one message whose payload is
  // `prefix` followed by `payload`, without copying either.
  Status send(std::uint32_t csid, std::uint8_t typeId, std::uint32_t ts, std::uint32_t streamId,
              std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
              std::chrono::milliseconds timeout) {
    if (auto st = usable(); !st) return st;
    if (prefix.size() + payload.size() > 0xFFFFFF) return Error("message trop grand pour RTMP");
    plan.clear();
    writer.plan(csid, typeId, ts, streamId, prefix.size() + payload.size(), plan);
    ByteVec ctl;
    ctl.swap(control);
    bufs.clear();
    if (!ctl.empty()) bufs.push_back(asio::buffer(ctl));
    for (const auto& pc : plan.pieces) {
      bufs.push_back(asio::buffer(plan.headers.data() + pc.headerOffset, pc.headerLength));
      size_t off = pc.payloadOffset, len = pc.payloadLength;
      if (off < prefix.size()) {
        size_t n = std::min(len, prefix.size() - off);
        bufs.push_back(asio::buffer(prefix.data() + off, n));
        off += n;
        len -= n;
      }
      if (len > 0) bufs.push_back(asio::buffer(payload.data() + (off - prefix.size()), len));
    }
    Status st;
    auto deadline = Clock::now() + timeout;
    if (t.tls()) {
      // TLS copies into records anyway; one buffer avoids a record per header.
      scratch.resize(asio::buffer_size(bufs));
      asio::buffer_copy(asio::buffer(scratch), bufs);
      st = t.writeAll(asio::buffer(scratch), deadline);
    } else {
      st = t.writeAll(bufs, deadline);
    }
    if (!st) {
      closed = true;
      t.close();
      return st;
    }
    return usable();
  }

  Status sendCommand(std::uint32_t streamId, const std::string& name, double txn, const std::vector<Value>& args) {
    ByteVec body = commandBody(name, txn, args);
    return send(kCsidCommand, kCommandAmf0, 0, streamId, {}, body, opt.timeout);
  }

  Result<Command> call(std::uint32_t streamId, const std::string& name, const std::vector<Value>& args) {
    double txn = nextTxn++;
    if (auto st = sendCommand(streamId, name, txn, args); !st) return st.error();
    bool ok = t.runUntil([&] { return answers.count(txn) > 0 || readErr.has_value() || closed; },
                         Clock::now() + opt.timeout);
    auto it = answers.find(txn);
    if (it == answers.end()) {
      if (auto st = usable(); !st) return st.error();
      if (!ok) return Error("pas de réponse du serveur (délai dépassé)");
      return Error("pas de réponse du serveur");
    }
    Command c = std::move(it->second);
    answers.erase(it);
    if (c.name == "_error") {
      std::string desc;
      for (const auto& a : c.args)
        if (a.isObject()) desc = a.getString("code") + " : " + a.getString("description");
      return errorf("refusé par le serveur ({})", desc.empty() ? std::string("_error") : desc);
    }
    return c;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

namespace {

Status splitAddress(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string::npos || end + 1 >= address.size() || address[end + 1] != ':')
      return errorf("adresse sans port : \"{}\"", address);
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return errorf("adresse sans port : \"{}\"", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return errorf("adresse invalide : \"{}\"", address);
  return okStatus();
}

}  // namespace

Result<std::unique_ptr<Client>> Client::dial(const std::string& address, const DialOptions& opt, LoggerPtr log) {
  std::string host, port;
  if (auto st = splitAddress(address, host, port); !st) return st.error();
  auto impl = std::make_unique<Impl>();
  impl->log = log ? std::move(log) : makeNullLogger();
  impl->opt = opt;
  Transport& t = impl->t;
  const auto deadline = Clock::now() + opt.timeout;
  try {
    if (auto st = t.connect(host, port, deadline); !st) return st.error();
    if (opt.tls) {
      std::string name = opt.serverName.empty() ? host : opt.serverName;
      if (auto st = t.startTls(name, opt.caFile, deadline); !st) return st.error();
    }
    // Handshake.
    std::vector<std::uint8_t> random(kHandshakeSize - 8);
    std::mt19937 rng{std::random_device{}()};
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    ClientHandshake hs(random, 0);
    ByteVec out;
    hs.start(out);
    if (auto st = t.writeAll(asio::buffer(out), deadline); !st) return st.error().wrap("poignée de main RTMP");
    ByteVec in;
    std::vector<std::uint8_t> buf(8192);
    while (!hs.done()) {
      auto n = t.readSome(buf.data(), buf.size(), deadline);
      if (!n) return n.error().wrap("poignée de main RTMP");
      in.insert(in.end(), buf.begin(), buf.begin() + *n);
      out.clear();
      auto used = hs.feed(in, out);
      if (!used) return used.error().wrap("poignée de main RTMP");
      in.erase(in.begin(), in.begin() + *used);
      if (!out.empty())
        if (auto st = t.writeAll(asio::buffer(out), deadline); !st) return st.error().wrap("poignée de main RTMP");
    }
    impl->inPending = std::move(in);  // anything the server sent right after S2
    impl->startRead();
  } catch (const std::exception& e) {
    return errorf("dial : {}", e.what());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Status Client::connect(const ConnectRequest& req) {
  std::lock_guard lk(impl_->mu);
  std::vector<amf0::Property> props;
  props.push_back({"app", Value::makeString(req.app)});
  if (!req.type.empty()) props.push_back({"type", Value::makeString(req.type)});
  if (!req.flashVer.empty()) props.push_back({"flashVer", Value::makeString(req.flashVer)});
  if (!req.swfUrl.empty()) props.push_back({"swfUrl", Value::makeString(req.swfUrl)});
  props.push_back({"tcUrl", Value::makeString(req.tcUrl)});
  if (!req.pageUrl.empty()) props.push_back({"pageUrl", Value::makeString(req.pageUrl)});
  if (req.object.isObject())
    for (const auto& p : req.object.props)
      if (!Value::makeObject(props).get(p.key)) props.push_back(p);
  auto r = impl_->call(0, "connect", {Value::makeObject(std::move(props))});
  if (!r) return r.error();
  return okStatus();
}

Result<std::uint32_t> Client::createStream(std::uint32_t chunkSize) {
  std::lock_guard lk(impl_->mu);
  Impl& m = *impl_;
  chunkSize = std::clamp<std::uint32_t>(chunkSize, 1, kMaxChunkSize);
  if (chunkSize != m.writer.chunkSize()) {
    ByteVec body = u32Body(chunkSize);
    if (auto st = m.send(kCsidControl, kSetChunkSize, 0, 0, {}, body, m.opt.timeout); !st) return st.error();
    m.writer.setChunkSize(chunkSize);
  }
  auto r = m.call(0, "createStream", {Value::makeNull()});
  if (!r) return r.error();
  const auto& args = r->args;
  if (args.size() < 2 || !args[1].isNumber() || args[1].number < 0 || args[1].number > 4294967295.0)
    return Error("réponse createStream sans identifiant de flux");
  return static_cast<std::uint32_t>(args[1].number);
}

Status Client::publish(std::uint32_t streamId, const std::string& publishingName, const std::string& publishingType) {
  std::lock_guard lk(impl_->mu);
  return impl_->sendCommand(streamId, "publish", 0,
                            {Value::makeNull(), Value::makeString(publishingName), Value::makeString(publishingType)});
}

Status Client::writeAudio(std::uint32_t streamId, std::uint32_t timestamp, const SharedBytes& payload) {
  std::lock_guard lk(impl_->mu);
  return impl_->send(kCsidAudio, kAudio, timestamp, streamId, {}, spanOf(payload), impl_->opt.writeTimeout);
}

Status Client::writeVideo(std::uint32_t streamId, std::uint32_t timestamp, const SharedBytes& payload) {
  std::lock_guard lk(impl_->mu);
  return impl_->send(kCsidVideo, kVideo, timestamp, streamId, {}, spanOf(payload), impl_->opt.writeTimeout);
}

Status Client::writeDataFrame(std::uint32_t streamId, std::uint32_t timestamp, const SharedBytes& amf0Values) {
  static const ByteVec kPrefix = [] {
    ByteVec b;
    amf0::encodeString("@setDataFrame", b);
    return b;
  }();
  std::lock_guard lk(impl_->mu);
  return impl_->send(kCsidData, kDataAmf0, timestamp, streamId, kPrefix, spanOf(amf0Values), impl_->opt.writeTimeout);
}

Result<std::string> Client::waitForStatus(std::chrono::milliseconds timeout) {
  std::lock_guard lk(impl_->mu);
  Impl& m = *impl_;
  if (!m.closed) m.t.runUntil([&] { return !m.statuses.empty() || m.readErr.has_value(); }, Clock::now() + timeout);
  if (m.statuses.empty()) {
    if (auto st = m.usable(); !st) return st.error();
    return Error("aucun statut reçu (délai dépassé)");
  }
  Command c = std::move(m.statuses.front());
  m.statuses.pop_front();
  for (const auto& a : c.args) {
    if (!a.isObject()) continue;
    std::string code = a.getString("code");
    if (a.getString("level") == "error") return errorf("{} : {}", code, a.getString("description"));
    return code;
  }
  return Error("statut sans objet d'information");
}

void Client::close() {
  impl_->closed = true;
  if (impl_->mu.try_lock()) {
    impl_->t.close();
    impl_->mu.unlock();
  } else {
    impl_->t.closeAsync();  // a write is in progress on another thread: it ends at once
  }
}

}  // namespace brivo::rtmp
