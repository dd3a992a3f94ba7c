// The RTMP client: one Transport driven by the calling thread. A read is
// always pending in the background; it runs whenever the client waits for an
// answer or writes, so pings are answered and acknowledgements sent while
// media flows.
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "rtmp/chunk.h"
#include "rtmp/control.h"
#include "rtmp/handshake.h"
#include "rtmp/message.h"
#include "rtmp/rtmp.h"
#include "rtmp/transport.h"

namespace brivo::rtmp {

namespace asio = boost::asio;
using amf0::Value;

namespace {
// How often a stream of writes that do not wait reads what the server sent.
constexpr auto kPollEvery = std::chrono::milliseconds(100);
// Up to this size a write is gathered into one buffer of ours first (see
// flush); a larger one is handed to the socket piece by piece.
constexpr std::size_t kGatherLimit = 1u << 20;

const ByteVec& setDataFramePrefix() {
  static const ByteVec kPrefix = [] {
    ByteVec b;
    amf0::encodeString("@setDataFrame", b);
    return b;
  }();
  return kPrefix;
}
}  // namespace

struct Client::Impl {
  // One message of the write being built: its payload is `prefix` followed
  // by `payload`, neither copied.
  struct Part {
    std::span<const std::uint8_t> prefix, payload;
    std::size_t firstPiece = 0, pieces = 0;
  };

  LoggerPtr log_;
  DialOptions opt_;
  Transport t_;
  std::mutex mu_;  // one operation at a time
  std::atomic<bool> closed_{false};

  ControlLayer layer_;
  std::vector<std::uint8_t> readBuf_ = std::vector<std::uint8_t>(16 * 1024);
  std::optional<Error> readErr_;  // the background read failed: the connection is over

  ByteVec control_;  // control messages due before the next write (pong, ack)
  std::map<double, Command> answers_;
  std::deque<Command> statuses_;
  double nextTxn_ = 1;

  // The write in progress (kept until it is over: it may not wait).
  ChunkPlan plan_;
  std::vector<Part> parts_;
  std::vector<SharedBytes> held_;  // payloads of a write that did not wait
  ByteVec ctlHeld_;                // control messages of that write
  ByteVec scratch_;                // one contiguous source for a gathered write
  std::vector<asio::const_buffer> bufs_;
  Clock::time_point writeDeadline_{};
  Clock::time_point nextPoll_{};

  ~Impl() {
    t_.close();
    t_.io().restart();
    t_.io().poll();  // aborted read handler runs now, while members are alive
  }

  void startRead() {
    t_.asyncReadSome(readBuf_.data(), readBuf_.size(),
                     [this](const boost::system::error_code& ec, std::size_t n) { onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
      if (!readErr_)
        readErr_ = Error(ec == asio::error::eof ? std::string("connexion fermée par le serveur")
                                                : errText(ec));
      return;
    }
    if (auto st = take(std::span<const std::uint8_t>(readBuf_.data(), n)); !st) {
      readErr_ = st.error();
      t_.close();
      return;
    }
    startRead();
  }

  // Bytes received: control answers go out before our next write.
  Status take(std::span<const std::uint8_t> in) {
    return layer_.receive(in, control_, [this](const Message& m) {
      handle(m);
      return okStatus();
    });
  }

  void handle(const Message& m) {
    auto body = spanOf(m.payload);
    // Control messages were dealt with by the control layer.
    switch (m.typeId) {
      case kCommandAmf0:
      case kCommandAmf3: {
        auto c = parseCommand(m.typeId, body);
        if (!c) {
          log_->warn("RTMP : commande illisible du serveur : {}", c.error().message());
          return;
        }
        if (c->name == "_result" || c->name == "_error") {
          // Keep only answers to transactions we started.
          if (c->transactionId > 0 && c->transactionId < nextTxn_)
            answers_[c->transactionId] = std::move(c.value());
        } else if (c->name == "onStatus") {
          if (statuses_.size() < 64) statuses_.push_back(std::move(c.value()));
        }
        return;
      }
      default:
        return;
    }
  }

  Status usable() {
    if (closed_) return Error("connexion fermée");
    if (readErr_) return *readErr_;
    return okStatus();
  }

  Status finishPending() {
    if (!t_.writing()) return okStatus();
    Status st = t_.finishWrite(writeDeadline_);
    held_.clear();
    ctlHeld_.clear();
    if (!st) {
      closed_ = true;
      t_.close();
    }
    return st;
  }

  void begin() {
    plan_.clear();
    parts_.clear();
    held_.clear();
  }

  void add(std::uint32_t csid, std::uint8_t typeId, std::uint32_t ts, std::uint32_t streamId,
           std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload) {
    const std::size_t first = plan_.pieces.size();
    layer_.writer().plan(csid, typeId, ts, streamId, prefix.size() + payload.size(), plan_);
    parts_.push_back({prefix, payload, first, plan_.pieces.size() - first});
  }

  // Writes pending control messages, then the messages added since begin(),
  // in one write. wait=false: returns once the socket took what it could.
  Status flush(std::chrono::milliseconds timeout, bool wait) {
    // Answers (pongs, acknowledgements) and the server's messages are read
    // while waiting; a write that does not wait looks at them now and then.
    const auto now = Clock::now();
    if (now >= nextPoll_) {
      nextPoll_ = now + kPollEvery;
      t_.poll();
    }
    if (auto st = usable(); !st) return st;
    ByteVec ctl;
    ctl.swap(control_);
    bufs_.clear();
    if (!ctl.empty()) bufs_.push_back(asio::buffer(ctl));
    for (const auto& part : parts_) {
      for (std::size_t i = part.firstPiece; i < part.firstPiece + part.pieces; ++i) {
        const auto& pc = plan_.pieces[i];
        bufs_.push_back(asio::buffer(plan_.headers.data() + pc.headerOffset, pc.headerLength));
        size_t off = pc.payloadOffset, len = pc.payloadLength;
        const auto& prefix = part.prefix;
        if (off < prefix.size()) {
          size_t n = std::min(len, prefix.size() - off);
          bufs_.push_back(asio::buffer(prefix.data() + off, n));
          off += n;
          len -= n;
        }
        if (len > 0)
          bufs_.push_back(asio::buffer(part.payload.data() + (off - prefix.size()), len));
      }
    }
    writeDeadline_ = now + timeout;
    bool over;
    const std::size_t total = asio::buffer_size(bufs_);
    if (t_.tls() || total <= kGatherLimit) {
      // TLS copies into records anyway; one buffer avoids a record per header.
      // A plain socket gains too: the system then reads the same few pages
      // of ours on every write instead of bodies spread over everything a
      // delay keeps. On a virtual machine, the system's read of a page it
      // has not touched lately costs several times the copy made here
      // (measured: 14.5 µs of CPU to write a 13 KB body taken in turn from
      // a 48 MB buffer, 6 µs with this copy first, 4.7 µs from one body
      // written again and again).
      if (scratch_.size() < total) scratch_.resize(total);  // never shrunk: no refill
      asio::buffer_copy(asio::buffer(scratch_.data(), total), bufs_);
      const asio::const_buffer one = asio::buffer(scratch_.data(), total);
      over = t_.startWrite(std::span<const asio::const_buffer>(&one, 1));
    } else {
      over = t_.startWrite(bufs_);
    }
    if (!over) {
      if (!ctl.empty()) {
        // Still being written: kept until then.
        ctlHeld_.swap(ctl);
      }
      if (!wait) return okStatus();
    }
    Status st = t_.finishWrite(writeDeadline_);
    held_.clear();
    ctlHeld_.clear();
    if (!st) {
      closed_ = true;
      t_.close();
      return st;
    }
    return usable();
  }

  Status send(std::uint32_t csid, std::uint8_t typeId, std::uint32_t ts, std::uint32_t streamId,
              std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
              std::chrono::milliseconds timeout) {
    if (auto st = finishPending(); !st) return st;
    if (auto st = usable(); !st) return st;
    if (prefix.size() + payload.size() > 0xFFFFFF) return Error("message trop grand pour RTMP");
    begin();
    add(csid, typeId, ts, streamId, prefix, payload);
    return flush(timeout, true);
  }

  Status sendCommand(std::uint32_t streamId, const std::string& name, double txn,
                     const std::vector<Value>& args) {
    ByteVec body = commandBody(name, txn, args);
    return send(kCsidCommand, kCommandAmf0, 0, streamId, {}, body, opt_.timeout);
  }

  Result<Command> call(std::uint32_t streamId, const std::string& name,
                       const std::vector<Value>& args) {
    double txn = nextTxn_++;
    if (auto st = sendCommand(streamId, name, txn, args); !st) return st.error();
    bool ok =
        t_.runUntil([&] { return answers_.count(txn) > 0 || readErr_.has_value() || closed_; },
                    Clock::now() + opt_.timeout);
    auto it = answers_.find(txn);
    if (it == answers_.end()) {
      if (auto st = usable(); !st) return st.error();
      if (!ok) return Error("pas de réponse du serveur (délai dépassé)");
      return Error("pas de réponse du serveur");
    }
    Command c = std::move(it->second);
    answers_.erase(it);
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

Result<std::unique_ptr<Client>> Client::dial(const std::string& address, const DialOptions& opt,
                                             LoggerPtr log) {
  std::string host, port;
  if (auto st = splitAddress(address, host, port); !st) return st.error();
  auto impl = std::make_unique<Impl>();
  impl->log_ = log ? std::move(log) : makeNullLogger();
  impl->opt_ = opt;
  Transport& t = impl->t_;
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
    if (auto st = t.writeAll(asio::buffer(out), deadline); !st)
      return st.error().wrap("poignée de main RTMP");
    ByteVec in;
    std::vector<std::uint8_t> buf(8192);
    std::size_t got = 0;
    while (!hs.done()) {
      auto n = t.readSome(buf.data(), buf.size(), deadline);
      if (!n) return n.error().wrap("poignée de main RTMP");
      got += *n;
      in.insert(in.end(), buf.begin(), buf.begin() + *n);
      out.clear();
      auto used = hs.feed(in, out);
      if (!used) return used.error().wrap("poignée de main RTMP");
      in.erase(in.begin(), in.begin() + *used);
      if (!out.empty())
        if (auto st = t.writeAll(asio::buffer(out), deadline); !st)
          return st.error().wrap("poignée de main RTMP");
    }
    // Acknowledgements count the handshake too; anything the server sent
    // right after S2 is its first chunks.
    impl->layer_.countReceived(got - in.size());
    if (auto st = impl->take(in); !st) return st.error();
    impl->startRead();
  } catch (const std::exception& e) {
    return errorf("dial : {}", e.what());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Status Client::connect(const ConnectRequest& req) {
  std::lock_guard lk(impl_->mu_);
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
  std::lock_guard lk(impl_->mu_);
  Impl& m = *impl_;
  chunkSize = std::clamp<std::uint32_t>(chunkSize, 1, kMaxChunkSize);
  if (chunkSize != m.layer_.chunkSize()) {
    if (auto st = m.finishPending(); !st) return st.error();
    if (auto st = m.usable(); !st) return st.error();
    m.layer_.setChunkSize(chunkSize, m.control_);
    m.begin();
    if (auto st = m.flush(m.opt_.timeout, true); !st) return st.error();
  }
  auto r = m.call(0, "createStream", {Value::makeNull()});
  if (!r) return r.error();
  const auto& args = r->args;
  if (args.size() < 2 || !args[1].isNumber() || args[1].number < 0 || args[1].number > 4294967295.0)
    return Error("réponse createStream sans identifiant de flux");
  return static_cast<std::uint32_t>(args[1].number);
}

Status Client::publish(std::uint32_t streamId, const std::string& publishingName,
                       const std::string& publishingType) {
  std::lock_guard lk(impl_->mu_);
  return impl_->sendCommand(
      streamId, "publish", 0,
      {Value::makeNull(), Value::makeString(publishingName), Value::makeString(publishingType)});
}

Status Client::writeAudio(std::uint32_t streamId, std::uint32_t timestamp,
                          const SharedBytes& payload) {
  std::lock_guard lk(impl_->mu_);
  return impl_->send(kCsidAudio, kAudio, timestamp, streamId, {}, spanOf(payload),
                     impl_->opt_.writeTimeout);
}

Status Client::writeVideo(std::uint32_t streamId, std::uint32_t timestamp,
                          const SharedBytes& payload) {
  std::lock_guard lk(impl_->mu_);
  return impl_->send(kCsidVideo, kVideo, timestamp, streamId, {}, spanOf(payload),
                     impl_->opt_.writeTimeout);
}

Status Client::writeDataFrame(std::uint32_t streamId, std::uint32_t timestamp,
                              const SharedBytes& amf0Values) {
  std::lock_guard lk(impl_->mu_);
  return impl_->send(kCsidData, kDataAmf0, timestamp, streamId, setDataFramePrefix(),
                     spanOf(amf0Values), impl_->opt_.writeTimeout);
}

Status Client::writeMedia(std::uint32_t streamId, std::span<const MediaMessage> messages,
                          bool wait) {
  std::lock_guard lk(impl_->mu_);
  Impl& m = *impl_;
  if (auto st = m.finishPending(); !st) return st;
  if (auto st = m.usable(); !st) return st;
  m.begin();
  for (const auto& msg : messages) {
    const std::size_t size = msg.payload ? msg.payload->size() : 0;
    switch (msg.kind) {
      case MediaKind::audio:
        if (size > 0xFFFFFF) return Error("message trop grand pour RTMP");
        m.add(kCsidAudio, kAudio, msg.timestamp, streamId, {}, spanOf(msg.payload));
        break;
      case MediaKind::video:
        if (size > 0xFFFFFF) return Error("message trop grand pour RTMP");
        m.add(kCsidVideo, kVideo, msg.timestamp, streamId, {}, spanOf(msg.payload));
        break;
      case MediaKind::dataFrame:
        if (size + setDataFramePrefix().size() > 0xFFFFFF)
          return Error("message trop grand pour RTMP");
        m.add(kCsidData, kDataAmf0, msg.timestamp, streamId, setDataFramePrefix(),
              spanOf(msg.payload));
        break;
    }
    m.held_.push_back(msg.payload);
  }
  if (m.parts_.empty()) return okStatus();
  Status st = m.flush(m.opt_.writeTimeout, wait);
  if (!m.t_.writing()) m.held_.clear();
  return st;
}

bool Client::writePending() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->t_.writing();
}

Status Client::finishWrite() {
  std::lock_guard lk(impl_->mu_);
  return impl_->finishPending();
}

Result<std::string> Client::waitForStatus(std::chrono::milliseconds timeout) {
  std::lock_guard lk(impl_->mu_);
  Impl& m = *impl_;
  if (!m.closed_)
    m.t_.runUntil([&] { return !m.statuses_.empty() || m.readErr_.has_value(); },
                  Clock::now() + timeout);
  if (m.statuses_.empty()) {
    if (auto st = m.usable(); !st) return st.error();
    return Error("aucun statut reçu (délai dépassé)");
  }
  Command c = std::move(m.statuses_.front());
  m.statuses_.pop_front();
  for (const auto& a : c.args) {
    if (!a.isObject()) continue;
    std::string code = a.getString("code");
    if (a.getString("level") == "error") return errorf("{} : {}", code, a.getString("description"));
    return code;
  }
  return Error("statut sans objet d'information");
}

void Client::close() {
  impl_->closed_ = true;
  if (impl_->mu_.try_lock()) {
    impl_->t_.close();
    impl_->mu_.unlock();
  } else {
    impl_->t_.closeAsync();  // a write is in progress on another thread: it ends at once
  }
}

}  // namespace brivo::rtmp
