#pragma once
// TLS client stream over TCP: OpenSSL on Linux, Schannel on Windows. The
// certificate chain is checked against the system store (or only against a
// given PEM bundle) and the server name is checked and sent (SNI). Used by
// one thread running the io_context; handlers run inside that context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace brivo::platform {
enum class TlsErrc;
}
namespace boost::system {
template <>
struct is_error_code_enum<brivo::platform::TlsErrc> : std::true_type {};
}  // namespace boost::system

namespace brivo::platform {

struct TlsOptions {
  std::string serverName;  // sent (SNI, unless an IP address) and checked
  std::string caFile;      // PEM bundle trusted instead of the system store; empty: system
};

// Errors of the TLS layer itself (category "brivo.tls").
enum class TlsErrc {
  truncated = 1,       // TCP closed without close_notify: the end may be missing
  certificateRefused,  // the peer's certificate failed our check (see failureText)
  badRecord,           // the peer sent something that is not valid TLS
};

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "brivo.tls"; }
  std::string message(int ev) const override {
    switch (static_cast<TlsErrc>(ev)) {
      case TlsErrc::truncated:
        return "connexion TLS coupée sans fermeture annoncée (close_notify)";
      case TlsErrc::certificateRefused:
        return "certificat refusé";
      case TlsErrc::badRecord:
        return "données TLS invalides";
    }
    return "erreur TLS";
  }
};

inline const boost::system::error_category& tlsCategory() {
  static const TlsCategory c;
  return c;
}

inline boost::system::error_code make_error_code(TlsErrc e) {
  return {static_cast<int>(e), tlsCategory()};
}

class TlsStream {
 public:
  using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  using HandshakeHandler = std::function<void(const boost::system::error_code&)>;
  using executor_type = boost::asio::any_io_executor;

  virtual ~TlsStream() = default;

  // The TCP layer: connect it before the handshake; close it to end the
  // connection (pending operations then fail with operation_aborted).
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // Client handshake, then the certificate check.
  virtual void asyncHandshake(HandshakeHandler h) = 0;
  // After a failed handshake: the French reason, e.g. "certificat refusé
  // (nom d'hôte différent)"; "" when none is known (the error code says it).
  virtual std::string failureText() const = 0;
  // Reads at least one byte. asio::error::eof after the peer's close_notify;
  // TlsErrc::truncated when TCP ends without it.
  virtual void asyncReadSome(boost::asio::mutable_buffer b, IoHandler h) = 0;
  // Writes at least one byte of `b` (n reports how many were taken).
  virtual void asyncWriteSome(boost::asio::const_buffer b, IoHandler h) = 0;

  // Asio AsyncReadStream / AsyncWriteStream, so that asio::async_read and
  // asio::async_write work on the stream.
  executor_type get_executor() { return socket().get_executor(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          asyncReadSome(firstNonEmpty<boost::asio::mutable_buffer>(bufs), wrap(std::move(handler)));
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          asyncWriteSome(firstNonEmpty<boost::asio::const_buffer>(bufs), wrap(std::move(handler)));
        },
        token, buffers);
  }

 private:
  template <typename Buffer, typename Sequence>
  static Buffer firstNonEmpty(const Sequence& seq) {
    auto end = boost::asio::buffer_sequence_end(seq);
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Handlers may be move-only: kept in a shared_ptr, run on their own
  // executor (the stream's when they have none).
  template <typename Handler>
  IoHandler wrap(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto h = std::make_shared<H>(std::forward<Handler>(handler));
    auto ex = boost::asio::get_associated_executor(*h, get_executor());
    return [h, ex](const boost::system::error_code& ec, std::size_t n) {
      boost::asio::dispatch(ex, [h, ec, n] {
        H& fn = *h;
        std::move(fn)(ec, n);
      });
    };
  }
};

// A stream with its own trust set up; the socket is not connected yet.
// Fails (French text) when the trust cannot be set up, e.g. an unreadable
// caFile, or when no server name is given.
Result<std::unique_ptr<TlsStream>> makeTlsStream(boost::asio::io_context& io,
                                                 const TlsOptions& opt);

}  // namespace brivo::platform
