// TLS client on Schannel (SSPI). Schannel only runs the protocol: the
// server's certificate is checked once the handshake is through
// (tls_certificate_windows.cpp).
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
// After Asio (winsock2.h before windows.h); the order below matters.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <security.h>
#include <schannel.h>
#include <sspi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>

#include "platform/tls.h"
#include "platform/windows/tls_certificate_windows.h"
#include "platform/windows/wide.h"

namespace brivo::platform {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 32 * 1024;
// Input kept while a record or handshake message is incomplete: well above
// one record (16 KiB + overhead) and a certificate chain.
constexpr std::size_t kMaxPending = 512 * 1024;
// Records encrypted by one write.
constexpr std::size_t kRecordsPerWrite = 4;

constexpr ULONG kIscFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS;

error_code secError(SECURITY_STATUS s) {
  return error_code(static_cast<int>(s), asio::error::get_system_category());
}

std::string hex(long v) { return fmt::format("0x{:08X}", static_cast<unsigned long>(v)); }

// French reason for handshake failures Schannel reports itself.
std::string handshakeReason(SECURITY_STATUS s) {
  switch (s) {
    case SEC_E_ALGORITHM_MISMATCH:
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "aucune version de TLS ni aucun chiffrement en commun avec le serveur (" + hex(s) +
             ")";
    case SEC_E_ILLEGAL_MESSAGE:
      return "message TLS refusé ou alerte du serveur (" + hex(s) + ")";
    case SEC_E_INVALID_TOKEN:
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE:
      return "réponse du serveur illisible (" + hex(s) + ")";
    default:
      return "";
  }
}

// The bytes of an SSPI output buffer, which is then freed.
std::vector<char> takeToken(SecBuffer& b) {
  std::vector<char> out;
  if (b.pvBuffer) {
    if (b.cbBuffer > 0)
      out.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
    FreeContextBuffer(b.pvBuffer);
    b.pvBuffer = nullptr;
  }
  return out;
}

// Connection state shared with the pending operations: a stream destroyed
// with operations in flight lets them end (aborted) on valid memory.
class Core : public std::enable_shared_from_this<Core> {
 public:
  using IoHandler = TlsStream::IoHandler;
  using HandshakeHandler = TlsStream::HandshakeHandler;

  explicit Core(asio::io_context& io) : sock(io) {}
  ~Core() {
    if (haveCtx_) DeleteSecurityContext(&ctx_);
    if (haveCred_) FreeCredentialsHandle(&cred_);
  }

  Status setup(const TlsOptions& opt);
  void handshake(HandshakeHandler h);
  void read(asio::mutable_buffer b, IoHandler h);
  void write(asio::const_buffer b, IoHandler h);

  tcp::socket sock;
  std::string failure;

 private:
  enum class Phase { idle, handshake, open, renegotiating, failed };
  enum class Decrypted { progress, needMore, renegotiate, stop };
  struct Out {
    std::vector<char> bytes;
    std::function<void(const error_code&)> done;
  };
  struct ParkedRead {
    asio::mutable_buffer b;
    IoHandler h;
  };

  Status acquireCredentials();
  void step();
  void handshakeOk(std::vector<char> lastFlight);
  void handshakeFailed(const error_code& ec);
  void reopen();
  void fill(std::function<void(const error_code&)> then);
  void deliver(asio::mutable_buffer b, IoHandler h);
  Decrypted decryptOne();
  void keepTail(std::size_t n);
  void send(std::vector<char> bytes, std::function<void(const error_code&)> done);
  void pump();
  std::string verifyPeer();
  void post(IoHandler h, const error_code& ec, std::size_t n) {
    asio::post(sock.get_executor(), [h = std::move(h), ec, n] { h(ec, n); });
  }

  std::wstring target_;  // the server's name, sent (SNI)
  ServerCertificateCheck certCheck_;
  CredHandle cred_{};
  bool haveCred_ = false;
  CtxtHandle ctx_{};
  bool haveCtx_ = false;
  SecPkgContext_StreamSizes sizes_{};

  Phase phase_ = Phase::idle;
  HandshakeHandler hsDone_;
  std::optional<ParkedRead> parkedRead_;  // waits for a renegotiation
  std::vector<std::function<void()>> parkedWrites_;

  std::vector<char> in_;  // received, not yet handed to Schannel
  std::vector<char> rx_ = std::vector<char>(kReadChunk);
  std::vector<char> plain_;  // decrypted, not yet delivered
  std::size_t plainAt_ = 0;
  bool peerClosed_ = false;  // close_notify seen
  error_code readErr_;

  std::deque<Out> outQ_;
  bool writing_ = false;
  error_code writeErr_;
};

Status Core::setup(const TlsOptions& opt) {
  target_ = toWide(opt.serverName);
  if (auto st = certCheck_.setup(opt.serverName, opt.caFile); !st) return st;
  return acquireCredentials();
}

Status Core::acquireCredentials() {
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry;
  // SCH_CREDENTIALS (Windows 10 1809 and later, Wine) offers TLS 1.3 where
  // the system has it; older systems take SCHANNEL_CRED, TLS 1.2 only.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS sch{};
  sch.dwVersion = SCH_CREDENTIALS_VERSION;
  sch.dwFlags = flags;
  sch.cTlsParameters = 1;
  sch.pTlsParameters = &params;
  SECURITY_STATUS st =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &sch, nullptr, nullptr, &cred_, &expiry);
  if (st != SEC_E_OK) {
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.dwFlags = flags;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    st =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &old, nullptr, nullptr, &cred_, &expiry);
  }
  if (st != SEC_E_OK)
    return errorf("Schannel : identifiants TLS : {}", systemErrorText(static_cast<DWORD>(st)));
  haveCred_ = true;
  return okStatus();
}

void Core::handshake(HandshakeHandler h) {
  if (phase_ != Phase::idle) {
    asio::post(sock.get_executor(), [h = std::move(h)] { h(asio::error::already_connected); });
    return;
  }
  phase_ = Phase::handshake;
  hsDone_ = std::move(h);
  failure.clear();
  // The first call may fail at once: its handler must not run inside this one.
  asio::post(sock.get_executor(), [self = shared_from_this()] { self->step(); });
}

// One round of InitializeSecurityContext over what has been received.
void Core::step() {
  for (int round = 0; round < 64; ++round) {
    SecBuffer inBufs[2];
    inBufs[0].BufferType = SECBUFFER_TOKEN;
    inBufs[0].cbBuffer = static_cast<ULONG>(in_.size());
    inBufs[0].pvBuffer = in_.empty() ? nullptr : in_.data();
    inBufs[1].BufferType = SECBUFFER_EMPTY;
    inBufs[1].cbBuffer = 0;
    inBufs[1].pvBuffer = nullptr;
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBufs[1];
    outBufs[0].BufferType = SECBUFFER_TOKEN;
    outBufs[0].cbBuffer = 0;
    outBufs[0].pvBuffer = nullptr;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBufs};
    ULONG attrs = 0;
    const bool first = !haveCtx_;
    SECURITY_STATUS st = InitializeSecurityContextW(
        &cred_, first ? nullptr : &ctx_, target_.data(), kIscFlags, 0, 0, first ? nullptr : &inDesc,
        0, first ? &ctx_ : nullptr, &outDesc, &attrs, nullptr);
    if (first && !FAILED(st)) haveCtx_ = true;
    std::vector<char> token = takeToken(outBufs[0]);

    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      fill([self = shared_from_this()](const error_code& ec) {
        if (ec)
          self->handshakeFailed(ec);
        else
          self->step();
      });
      return;
    }
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // a client certificate asked: none sent
    if (FAILED(st)) {
      failure = handshakeReason(st);
      handshakeFailed(secError(st));
      return;
    }
    // Schannel consumed the input but what it marks as extra.
    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0)
      keepTail(inBufs[1].cbBuffer);
    else
      in_.clear();
    if (st == SEC_E_OK) {
      handshakeOk(std::move(token));
      return;
    }
    if (st != SEC_I_CONTINUE_NEEDED) {
      handshakeFailed(secError(st));
      return;
    }
    if (!token.empty())
      send(std::move(token), [self = shared_from_this()](const error_code& ec) {
        if (ec) self->handshakeFailed(ec);
      });
    if (in_.empty()) {
      fill([self = shared_from_this()](const error_code& ec) {
        if (ec)
          self->handshakeFailed(ec);
        else
          self->step();
      });
      return;
    }
  }
  handshakeFailed(make_error_code(TlsErrc::badRecord));
}

void Core::handshakeOk(std::vector<char> lastFlight) {
  SECURITY_STATUS st = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (st != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
    handshakeFailed(secError(st != SEC_E_OK ? st : SEC_E_INTERNAL_ERROR));
    return;
  }
  // Checked before our last flight (TLS 1.3: the client Finished) leaves.
  std::string why = verifyPeer();
  if (!why.empty()) {
    failure = "certificat refusé (" + why + ")";
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    handshakeFailed(make_error_code(TlsErrc::certificateRefused));
    return;
  }
  if (lastFlight.empty()) {
    reopen();
    return;
  }
  send(std::move(lastFlight), [self = shared_from_this()](const error_code& ec) {
    if (ec)
      self->handshakeFailed(ec);
    else
      self->reopen();
  });
}

// The handshake (first or later) is over: data flows.
void Core::reopen() {
  if (phase_ == Phase::handshake) {
    phase_ = Phase::open;
    auto h = std::move(hsDone_);
    hsDone_ = nullptr;
    if (h) h({});
    return;
  }
  if (phase_ != Phase::renegotiating) return;
  phase_ = Phase::open;
  auto writes = std::move(parkedWrites_);
  parkedWrites_.clear();
  for (auto& w : writes) w();
  if (parkedRead_) {
    auto r = std::move(*parkedRead_);
    parkedRead_.reset();
    deliver(r.b, std::move(r.h));
  }
}

void Core::handshakeFailed(const error_code& ec) {
  if (phase_ == Phase::handshake) {
    phase_ = Phase::failed;
    auto h = std::move(hsDone_);
    hsDone_ = nullptr;
    if (h) h(ec);
    return;
  }
  if (phase_ != Phase::renegotiating) return;
  phase_ = Phase::failed;
  if (!readErr_) readErr_ = ec == asio::error::eof ? make_error_code(TlsErrc::truncated) : ec;
  if (!writeErr_) writeErr_ = ec;
  auto writes = std::move(parkedWrites_);
  parkedWrites_.clear();
  for (auto& w : writes) w();
  if (parkedRead_) {
    auto r = std::move(*parkedRead_);
    parkedRead_.reset();
    post(std::move(r.h), readErr_, 0);
  }
}

// Reads more bytes into in_.
void Core::fill(std::function<void(const error_code&)> then) {
  if (in_.size() > kMaxPending) {
    asio::post(sock.get_executor(),
               [then = std::move(then)] { then(make_error_code(TlsErrc::badRecord)); });
    return;
  }
  sock.async_read_some(asio::buffer(rx_), [self = shared_from_this(), then = std::move(then)](
                                              const error_code& ec, std::size_t n) {
    if (!ec) self->in_.insert(self->in_.end(), self->rx_.begin(), self->rx_.begin() + n);
    then(ec);
  });
}

void Core::keepTail(std::size_t n) {
  n = std::min(n, in_.size());
  std::memmove(in_.data(), in_.data() + in_.size() - n, n);
  in_.resize(n);
}

void Core::read(asio::mutable_buffer b, IoHandler h) {
  if (phase_ == Phase::renegotiating) {
    parkedRead_ = ParkedRead{b, std::move(h)};
    return;
  }
  if (phase_ != Phase::open && !readErr_) {
    post(std::move(h), asio::error::not_connected, 0);
    return;
  }
  if (b.size() == 0) {
    post(std::move(h), {}, 0);
    return;
  }
  deliver(b, std::move(h));
}

// Hands over decrypted bytes, decrypting or reading more when none is left.
void Core::deliver(asio::mutable_buffer b, IoHandler h) {
  while (true) {
    if (plainAt_ < plain_.size()) {
      std::size_t n = std::min(b.size(), plain_.size() - plainAt_);
      std::memcpy(b.data(), plain_.data() + plainAt_, n);
      plainAt_ += n;
      post(std::move(h), {}, n);
      return;
    }
    if (peerClosed_) {
      post(std::move(h), asio::error::eof, 0);
      return;
    }
    if (readErr_) {
      post(std::move(h), readErr_, 0);
      return;
    }
    Decrypted r = in_.empty() ? Decrypted::needMore : decryptOne();
    if (r == Decrypted::needMore) {
      fill([self = shared_from_this(), b, h = std::move(h)](const error_code& ec) mutable {
        if (ec) self->readErr_ = ec == asio::error::eof ? make_error_code(TlsErrc::truncated) : ec;
        self->deliver(b, std::move(h));
      });
      return;
    }
    if (r == Decrypted::renegotiate) {
      // The server starts a handshake (TLS 1.3: a session ticket or a key
      // update): what DecryptMessage left goes to InitializeSecurityContext.
      parkedRead_ = ParkedRead{b, std::move(h)};
      phase_ = Phase::renegotiating;
      step();
      return;
    }
  }
}

Core::Decrypted Core::decryptOne() {
  SecBuffer bufs[4];
  bufs[0].BufferType = SECBUFFER_DATA;
  bufs[0].cbBuffer = static_cast<ULONG>(in_.size());
  bufs[0].pvBuffer = in_.data();
  for (int i = 1; i < 4; ++i) {
    bufs[i].BufferType = SECBUFFER_EMPTY;
    bufs[i].cbBuffer = 0;
    bufs[i].pvBuffer = nullptr;
  }
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
  if (st == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::needMore;
  if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE && st != SEC_I_CONTEXT_EXPIRED) {
    readErr_ = secError(st);
    return Decrypted::stop;
  }
  // Decrypted in place: copy the plain bytes out before the input moves.
  if (plainAt_ == plain_.size()) {
    plain_.clear();
    plainAt_ = 0;
  }
  // bufs[0] becomes the record header; the plain bytes and what follows the
  // record come in the others.
  std::size_t extra = 0;
  for (int i = 1; i < 4; ++i) {
    const SecBuffer& b = bufs[i];
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0 && b.pvBuffer) {
      auto* p = static_cast<const char*>(b.pvBuffer);
      plain_.insert(plain_.end(), p, p + b.cbBuffer);
    }
    if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
  }
  keepTail(extra);
  if (st == SEC_I_CONTEXT_EXPIRED) {
    peerClosed_ = true;
    return Decrypted::progress;
  }
  if (st == SEC_I_RENEGOTIATE) return Decrypted::renegotiate;
  return Decrypted::progress;
}

void Core::write(asio::const_buffer b, IoHandler h) {
  if (phase_ == Phase::renegotiating) {
    parkedWrites_.push_back([self = shared_from_this(), b, h = std::move(h)]() mutable {
      self->write(b, std::move(h));
    });
    return;
  }
  if (writeErr_) {
    post(std::move(h), writeErr_, 0);
    return;
  }
  if (phase_ != Phase::open) {
    post(std::move(h), asio::error::not_connected, 0);
    return;
  }
  if (b.size() == 0) {
    post(std::move(h), {}, 0);
    return;
  }
  const std::size_t maxMsg = sizes_.cbMaximumMessage;
  const std::size_t hdr = sizes_.cbHeader, trl = sizes_.cbTrailer;
  const std::size_t total = std::min(b.size(), kRecordsPerWrite * maxMsg);
  const auto* src = static_cast<const char*>(b.data());
  std::vector<char> out;
  out.reserve((total / maxMsg + 1) * (hdr + maxMsg + trl));
  for (std::size_t off = 0; off < total;) {
    const std::size_t n = std::min(total - off, maxMsg);
    const std::size_t at = out.size();
    out.resize(at + hdr + n + trl);
    char* p = out.data() + at;
    std::memcpy(p + hdr, src + off, n);
    SecBuffer bufs[4];
    bufs[0] = {static_cast<ULONG>(hdr), SECBUFFER_STREAM_HEADER, p};
    bufs[1] = {static_cast<ULONG>(n), SECBUFFER_DATA, p + hdr};
    bufs[2] = {static_cast<ULONG>(trl), SECBUFFER_STREAM_TRAILER, p + hdr + n};
    bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS st = EncryptMessage(&ctx_, 0, &desc, 0);
    if (st != SEC_E_OK) {
      writeErr_ = secError(st);
      post(std::move(h), writeErr_, 0);
      return;
    }
    out.resize(at + bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
    off += n;
  }
  send(std::move(out), [h = std::move(h), total](const error_code& ec) { h(ec, ec ? 0 : total); });
}

// Every byte for the socket goes through this queue, in order: records and
// handshake messages never interleave.
void Core::send(std::vector<char> bytes, std::function<void(const error_code&)> done) {
  outQ_.push_back(Out{std::move(bytes), std::move(done)});
  if (!writing_) pump();
}

void Core::pump() {
  if (outQ_.empty()) return;
  writing_ = true;
  asio::async_write(sock, asio::buffer(outQ_.front().bytes),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      auto done = std::move(self->outQ_.front().done);
                      self->outQ_.pop_front();
                      self->writing_ = false;
                      std::deque<Out> dropped;
                      if (ec) {
                        if (!self->writeErr_) self->writeErr_ = ec;
                        dropped.swap(self->outQ_);
                      } else {
                        self->pump();
                      }
                      if (done) done(ec);
                      for (auto& o : dropped)
                        if (o.done) o.done(ec);
                    });
}

// Checks the peer's certificate; "" when accepted, else the reason.
std::string Core::verifyPeer() {
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
    return "aucun certificat présenté";
  std::string why = certCheck_.check(cert);
  CertFreeCertificateContext(cert);
  return why;
}

class SchannelStream final : public TlsStream {
 public:
  explicit SchannelStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~SchannelStream() override {
    error_code ignored;
    core_->sock.close(ignored);
  }
  tcp::socket& socket() override { return core_->sock; }
  void asyncHandshake(HandshakeHandler h) override { core_->handshake(std::move(h)); }
  std::string failureText() const override { return core_->failure; }
  void asyncReadSome(asio::mutable_buffer b, IoHandler h) override { core_->read(b, std::move(h)); }
  void asyncWriteSome(asio::const_buffer b, IoHandler h) override { core_->write(b, std::move(h)); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<TlsStream>> makeTlsStream(asio::io_context& io, const TlsOptions& opt) {
  if (opt.serverName.empty()) return Error("nom du serveur TLS manquant");
  auto core = std::make_shared<Core>(io);
  if (auto st = core->setup(opt); !st) return st.error();
  return std::unique_ptr<TlsStream>(std::make_unique<SchannelStream>(std::move(core)));
}

}  // namespace brivo::platform
