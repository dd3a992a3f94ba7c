#include "web/connection.h"

#include <future>

#include "web/access.h"
#include "web/target.h"

namespace brivo::web {
namespace {

constexpr size_t kSlice = 256 * 1024;
// Lingering close: what is still read (and thrown away) after an answer
// that ends a connection with a body unread, so the client sees the answer
// rather than a reset.
constexpr std::uint64_t kLingerBytes = 4u << 20;
// With a declared length, the rest of that body (up to this much).
constexpr std::uint64_t kLingerDeclared = 64u << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::string_view kInternalError = "erreur interne du serveur";

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value that cannot break the answer: no CR, LF or NUL.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!tokenChar(c)) return false;
  return true;
}

std::string reasonOf(int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return r.empty() || r == "<unknown-status>" ? std::string("Status") : std::string(r);
}

// A request the HTTP parser could not read (as opposed to a connection that
// ended or failed).
bool isParseError(const error_code& ec) {
  static const auto& cat = http::make_error_code(http::error::bad_method).category();
  return ec.category() == cat && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more;
}

bool allowsMethod(Methods m, const std::string& method, int& status, std::string_view& text) {
  if (m == Methods::Post && method != "POST") {
    status = 405;
    text = "POST requis";
    return false;
  }
  if (m == Methods::GetPost && method != "GET" && method != "HEAD" && method != "POST") {
    status = 405;
    text = "méthode non supportée";
    return false;
  }
  return true;
}

// The body of a streamed route: each read is handed to the network thread
// and waited for here, on the handler's worker thread.
class SocketBodyReader : public BodyReader {
 public:
  SocketBodyReader(std::shared_ptr<Connection> c, std::uint64_t limit)
      : conn_(std::move(c)), limit_(limit) {}

  Result<size_t> read(char* out, size_t n) override {
    if (failed_) return *failed_;
    if (done_ || n == 0) return size_t(0);
    std::uint64_t room = limit_ - consumed_;
    // One byte past the limit tells a body that fits from one that does not.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, room + 1));
    std::promise<Result<size_t>> p;
    auto f = p.get_future();
    conn_->readBodyFor(out, want, [&p](Result<size_t> r) { p.set_value(std::move(r)); });
    Result<size_t> r = f.get();
    if (!r) {
      failed_ = r.error();
      return r;
    }
    if (*r == 0) {
      done_ = true;
      return size_t(0);
    }
    if (consumed_ + *r > limit_) {
      failed_ = Error("corps de la requête trop volumineux");
      return *failed_;
    }
    consumed_ += *r;
    return r;
  }
  std::uint64_t consumed() const override { return consumed_; }

 private:
  std::shared_ptr<Connection> conn_;
  const std::uint64_t limit_;
  std::uint64_t consumed_ = 0;
  bool done_ = false;
  std::optional<Error> failed_;
};

}  // namespace

Connection::Connection(Server::Impl& srv, tcp::socket s)
    : srv_(srv), sock_(std::move(s)), timer_(srv.io), pingTimer_(srv.io) {}

void Connection::arm(std::chrono::milliseconds d) {
  unsigned gen = ++timerGen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (ec || gen != self->timerGen_ || self->finished_) return;
    // Too slow: whatever is pending fails and ends the connection.
    error_code ignored;
    self->sock_.close(ignored);
    self->finish();
  });
}

void Connection::disarm() {
  ++timerGen_;
  timer_.cancel();
}

void Connection::beginBody() {
  if (inBodies) return;
  bodyStart_ = std::chrono::steady_clock::now();
  bodyBytes_ = 0;
  srv_.addBody(this);
}

double Connection::bodyRate(std::chrono::steady_clock::time_point now) const {
  double secs = std::chrono::duration<double>(now - bodyStart_).count();
  return static_cast<double>(bodyBytes_) / std::max(secs, 1.0);
}

void Connection::armBody() {
  // The sooner of: no byte for bodyTimeout, or the body behind its minimum
  // rate. A byte moves the second deadline on by what one byte is worth,
  // not by a whole timeout.
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto deadline = now + srv_.opts.bodyTimeout;
  if (srv_.opts.bodyMinRate > 0) {
    auto earned = milliseconds(bodyBytes_ * 1000 / srv_.opts.bodyMinRate);
    deadline = std::min(deadline, bodyStart_ + srv_.opts.bodyGrace + earned);
  }
  arm(std::max(milliseconds(0), duration_cast<milliseconds>(deadline - now)));
}

void Connection::start() {
  srv_.addWaiting(this);
  arm(srv_.opts.headTimeout);
  readHead();
}

void Connection::abort() {
  if (finished_) return;
  error_code ec;
  sock_.close(ec);
  finish();
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  disarm();
  pingTimer_.cancel();
  error_code ec;
  sock_.close(ec);
  file_.close();
  if (client_ && hub_) hub_->unsubscribe(client_);
  client_.reset();
  srv_.forget(this);
}

void Connection::awaitNext() {
  // A fresh request on a kept connection.
  parser_.reset();
  route_ = nullptr;
  req_ = Request{};
  res_ = Response{};
  forceClose_ = false;
  continueSent_ = false;
  srv_.addWaiting(this);
  if (buf_.size() > 0) {
    arm(srv_.opts.headTimeout);
    return readHead();
  }
  arm(srv_.opts.idleTimeout);
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->finished_) return;
    if (ec) return self->finish();
    // The head's deadline runs from its first byte.
    self->arm(self->srv_.opts.headTimeout);
    self->readHead();
  });
}

void Connection::readHead() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
  parser_->body_limit(boost::none);  // each route's limit is applied by hand
  http::async_read_header(sock_, buf_, *parser_,
                          [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
}

void Connection::answerAndClose(int status, std::string_view text) {
  res_ = Response{};
  answerText(res_, status, text);
  forceClose_ = true;
  respond();
}

void Connection::onHead(error_code ec) {
  if (finished_) return;
  srv_.removeWaiting(this);
  disarm();
  if (ec) {
    if (ec == http::error::header_limit)
      return answerAndClose(431, "en-têtes de la requête trop volumineux");
    if (isParseError(ec)) return answerAndClose(400, "requête invalide");
    return finish();  // closed, reset or timed out
  }
  auto& h = parser_->get();
  req_.method = std::string(h.method_string());
  req_.version = h.version();
  splitTarget(std::string_view(h.target().data(), h.target().size()), req_);
  size_t fields = 0;
  for (const auto& f : h) {
    if (++fields > srv_.opts.maxHeaderFields)
      return answerAndClose(431, "en-têtes de la requête trop nombreux");
    req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  keepAlive_ = h.keep_alive();

  if (!requestAllowed(req_, srv_.origins)) return answerAndClose(403, kRefusedText);
  route_ = srv_.routes.find(req_.path);
  if (!route_) {
    res_ = Response{};
    answerText(res_, 404, "404 page not found");
    return respond();
  }
  int status = 0;
  std::string_view text;
  if (!allowsMethod(route_->methods, req_.method, status, text)) {
    res_ = Response{};
    answerText(res_, status, text);
    return respond();
  }
  switch (route_->kind) {
    case Route::Kind::Events:
      return startEvents();
    case Route::Kind::Stream:
      return runStreamHandler();
    case Route::Kind::Plain:
      break;
  }
  if (!bodyPending()) return runHandler();
  if (auto len = parser_->content_length(); len && *len > route_->maxBody) {
    const auto& tl = srv_.opts.tooLarge;
    return answerAndClose(tl.status, tl.text);
  }
  withContinue([this] { readBody(); });
}

bool Connection::bodyPending() const { return parser_ && !parser_->is_done(); }

void Connection::withContinue(std::function<void()> next) {
  if (continueSent_ || !equalsIgnoreCase(req_.header("Expect"), "100-continue") ||
      req_.version < 11)
    return next();
  continueSent_ = true;
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  arm(srv_.opts.writeTimeout);
  asio::async_write(sock_, asio::buffer(kContinue),
                    [self = shared_from_this(), next = std::move(next)](error_code ec, size_t) {
                      if (self->finished_) return;
                      self->disarm();
                      if (ec) return self->finish();
                      next();
                    });
}

void Connection::readBody() {
  beginBody();
  armBody();
  readBodySome();
}

void Connection::readBodySome() {
  size_t have = req_.body.size();
  size_t room = std::min<std::uint64_t>(kScratch, route_->maxBody + 1 - have);
  req_.body.resize(have + room);
  auto& body = parser_->get().body();
  body.data = req_.body.data() + have;
  body.size = room;
  http::async_read_some(sock_, buf_, *parser_,
                        [self = shared_from_this(), have, room](error_code ec, size_t) {
                          if (self->finished_) return;
                          size_t got = room - self->parser_->get().body().size;
                          self->req_.body.resize(have + got);
                          self->bodyBytes_ += got;
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) {
                            if (isParseError(ec))
                              return self->answerAndClose(400, "requête invalide");
                            return self->finish();
                          }
                          if (self->req_.body.size() > self->route_->maxBody) {
                            const auto& tl = self->srv_.opts.tooLarge;
                            return self->answerAndClose(tl.status, tl.text);
                          }
                          if (self->parser_->is_done()) {
                            self->disarm();
                            self->srv_.removeBody(self.get());
                            return self->runHandler();
                          }
                          if (got > 0) self->armBody();  // progress
                          self->readBodySome();
                        });
}

void Connection::runHandler() {
  auto self = shared_from_this();
  bool queued = srv_.pool.submit([self, impl = srv_.shared_from_this()] {
    try {
      self->route_->handler(self->req_, self->res_);
    } catch (const std::exception& e) {
      self->srv_.log->error("Serveur web : {} {} : {}", self->req_.method, self->req_.path,
                            e.what());
      self->res_ = Response{};
      answerText(self->res_, 500, kInternalError);
    } catch (...) {
      self->srv_.log->error("Serveur web : {} {} : exception inconnue", self->req_.method,
                            self->req_.path);
      self->res_ = Response{};
      answerText(self->res_, 500, kInternalError);
    }
    asio::post(self->srv_.io, [self] { self->respond(); });
  });
  if (!queued) finish();
}

void Connection::runStreamHandler() {
  auto self = shared_from_this();
  auto reader = std::make_shared<SocketBodyReader>(self, route_->maxBody);
  bool queued = srv_.pool.submit([self, reader, impl = srv_.shared_from_this()] {
    try {
      self->route_->stream(self->req_, self->res_, *reader);
    } catch (const std::exception& e) {
      self->srv_.log->error("Serveur web : {} {} : {}", self->req_.method, self->req_.path,
                            e.what());
      self->res_ = Response{};
      answerText(self->res_, 500, kInternalError);
    } catch (...) {
      self->res_ = Response{};
      answerText(self->res_, 500, kInternalError);
    }
    asio::post(self->srv_.io, [self] { self->respond(); });
  });
  if (!queued) finish();
}

void Connection::readBodyFor(char* out, size_t n, std::function<void(Result<size_t>)> done) {
  asio::post(srv_.io, [self = shared_from_this(), out, n, done = std::move(done)]() mutable {
    if (self->finished_) return done(Error("connexion fermée"));
    if (!self->bodyPending()) return done(size_t(0));
    self->withContinue([self, out, n, done = std::move(done)]() mutable {
      self->beginBody();
      self->armBody();
      self->readBodyPiece(out, n, 0, std::move(done));
    });
  });
}

void Connection::readBodyPiece(char* out, size_t n, size_t got,
                               std::function<void(Result<size_t>)> done) {
  auto& body = parser_->get().body();
  body.data = out + got;
  body.size = n - got;
  http::async_read_some(sock_, buf_, *parser_,
                        [self = shared_from_this(), out, n, got, done = std::move(done)](
                            error_code ec, size_t) mutable {
                          if (self->finished_) return done(Error("connexion fermée"));
                          size_t now = n - self->parser_->get().body().size;
                          self->bodyBytes_ += now - got;
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) {
                            self->disarm();
                            error_code ignored;
                            self->sock_.close(ignored);  // the body is out of step: no next request
                            return done(Error("lecture du corps : " + ec.message()));
                          }
                          if (now > 0 || self->parser_->is_done()) {
                            self->disarm();
                            if (self->parser_->is_done()) self->srv_.removeBody(self.get());
                            return done(now);
                          }
                          self->readBodyPiece(out, n, now, std::move(done));
                        });
}

void Connection::respond() {
  if (finished_) return;
  srv_.removeBody(this);
  if (srv_.stopping) return finish();
  int status = res_.status;
  if (status < 100 || status > 999) {
    res_ = Response{};
    answerText(res_, 500, kInternalError);
    status = 500;
  }
  std::uint64_t length = res_.body.size();
  if (res_.file) {
    file_.close();
    file_.clear();
    file_.open(res_.file->path, std::ios::binary);
    if (file_) file_.seekg(static_cast<std::streamoff>(res_.file->offset));
    if (!file_) {
      file_.close();
      res_ = Response{};
      answerText(res_, 404, "404 page not found");
      length = res_.body.size();
      status = 404;
    } else {
      length = res_.file->length;
      fileLeft_ = length;
    }
  }
  const bool noBody = status < 200 || status == 204 || status == 304;
  const bool head = req_.method == "HEAD";
  bool close = forceClose_ || !keepAlive_ || bodyPending() ||
               equalsIgnoreCase(res_.header("Connection"), "close");

  head_.clear();
  head_ += "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  bool nosniff = false;
  for (const auto& [name, value] : res_.headers) {
    if (!validName(name) || equalsIgnoreCase(name, "Content-Length") ||
        equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Keep-Alive"))
      continue;
    if (equalsIgnoreCase(name, "X-Content-Type-Options")) nosniff = true;
    head_ += name + ": " + cleanValue(value) + "\r\n";
  }
  if (!nosniff) head_ += "X-Content-Type-Options: nosniff\r\n";
  if (!noBody) head_ += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) {
    head_ += "Connection: close\r\n";
  } else if (req_.version < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  forceClose_ = close;
  if (noBody || head) {
    res_.body.clear();
    file_.close();
    fileLeft_ = 0;
  } else if (!res_.file) {
    head_ += res_.body;  // small answers go out in one write
    res_.body.clear();
  }
  sent_ = 0;
  writeSlices();
}

void Connection::writeSlices() {
  // The head (with a string body appended), in slices with a deadline each.
  if (sent_ >= head_.size()) {
    if (fileLeft_ > 0) return writeFileChunk();
    return afterAnswer();
  }
  size_t n = std::min(kSlice, head_.size() - sent_);
  arm(srv_.opts.writeTimeout);
  asio::async_write(sock_, asio::buffer(head_.data() + sent_, n),
                    [self = shared_from_this(), n](error_code ec, size_t) {
                      if (self->finished_) return;
                      self->disarm();
                      if (ec) return self->finish();
                      self->sent_ += n;
                      self->writeSlices();
                    });
}

void Connection::writeFileChunk() {
  if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(kScratch, fileLeft_));
  file_.read(scratch_.get(), static_cast<std::streamsize>(want));
  size_t got = static_cast<size_t>(file_.gcount());
  if (got == 0) return finish();  // the file shrank: the length sent is a lie, end here
  arm(srv_.opts.writeTimeout);
  asio::async_write(sock_, asio::buffer(scratch_.get(), got),
                    [self = shared_from_this(), got](error_code ec, size_t) {
                      if (self->finished_) return;
                      self->disarm();
                      if (ec) return self->finish();
                      self->fileLeft_ -= got;
                      if (self->fileLeft_ > 0) return self->writeFileChunk();
                      self->file_.close();
                      self->afterAnswer();
                    });
}

void Connection::afterAnswer() {
  res_ = Response{};
  req_.body.clear();
  req_.body.shrink_to_fit();
  if (forceClose_ || srv_.stopping) return lingerClose();
  awaitNext();
}

void Connection::lingerClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return finish();
  buf_.consume(buf_.size());
  drained_ = 0;
  lingerCap_ = kLingerBytes;
  if (parser_)
    if (auto len = parser_->content_length(); len && !parser_->is_done())
      lingerCap_ = std::max(kLingerBytes, std::min(*len, kLingerDeclared) + kScratch);
  arm(kLingerTime);
  lingerRead();
}

void Connection::lingerRead() {
  if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
  sock_.async_read_some(asio::buffer(scratch_.get(), kScratch),
                        [self = shared_from_this()](error_code ec, size_t n) {
                          if (self->finished_) return;
                          self->drained_ += n;
                          if (ec || self->drained_ > self->lingerCap_) return self->finish();
                          self->lingerRead();
                        });
}

}  // namespace brivo::web
