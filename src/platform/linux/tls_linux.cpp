// TLS client on OpenSSL through Boost.Asio's ssl::stream.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/tls.h"

namespace brivo::platform {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// What the user should read for the verification errors seen in practice.
const char* verifyReason(long code) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "nom d'hôte différent";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "autorité non reconnue";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "hors de sa période de validité";
    case X509_V_ERR_CERT_REVOKED:
      return "révoqué";
    case X509_V_ERR_INVALID_PURPOSE:
      return "non prévu pour un serveur";
    default:
      return nullptr;
  }
}

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(asio::io_context& io, ssl::context ctx) : ctx_(std::move(ctx)), stream_(io, ctx_) {}

  Status setup(const TlsOptions& opt) {
    SSL* s = stream_.native_handle();
    boost::system::error_code ec;
    stream_.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return errorf("vérification du pair : {}", ec.message());
    boost::system::error_code notIp;
    auto addr = asio::ip::make_address(opt.serverName, notIp);
    if (!notIp) {
      // An address is checked against the certificate's IP entries; no SNI.
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) != 1)
        return Error("adresse du serveur refusée par OpenSSL");
    } else {
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(s, opt.serverName.c_str()) != 1)
        return Error("nom du serveur refusé par OpenSSL");
      if (!SSL_set_tlsext_host_name(s, opt.serverName.c_str()))
        return Error("nom de serveur (SNI) refusé par OpenSSL");
    }
    return okStatus();
  }

  tcp::socket& socket() override { return stream_.next_layer(); }

  void asyncHandshake(HandshakeHandler h) override {
    failure_.clear();
    stream_.async_handshake(ssl::stream_base::client,
                            [this, h = std::move(h)](const boost::system::error_code& ec) {
                              if (ec) noteFailure();
                              h(ec);
                            });
  }

  std::string failureText() const override { return failure_; }

  void asyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    stream_.async_read_some(b,
                            [h = std::move(h)](const boost::system::error_code& ec, std::size_t n) {
                              if (ec == ssl::error::stream_truncated)
                                h(make_error_code(TlsErrc::truncated), n);
                              else
                                h(ec, n);
                            });
  }

  void asyncWriteSome(asio::const_buffer b, IoHandler h) override {
    stream_.async_write_some(b, std::move(h));
  }

 private:
  void noteFailure() {
    long vr = SSL_get_verify_result(stream_.native_handle());
    if (vr == X509_V_OK) return;
    // OpenSSL's own words follow, as the cause.
    const char* reason = verifyReason(vr);
    failure_ = reason ? fmt::format("certificat refusé ({}) : {}", reason,
                                    X509_verify_cert_error_string(vr))
                      : fmt::format("certificat refusé : {}", X509_verify_cert_error_string(vr));
  }

  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  std::string failure_;
};

}  // namespace

Result<std::unique_ptr<TlsStream>> makeTlsStream(asio::io_context& io, const TlsOptions& opt) {
  if (opt.serverName.empty()) return Error("nom du serveur TLS manquant");
  try {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    if (!opt.caFile.empty()) {
      ctx.load_verify_file(opt.caFile, ec);
      if (ec) return errorf("certificats de confiance : {} : {}", opt.caFile, ec.message());
    } else {
      ctx.set_default_verify_paths(ec);
      if (ec) return errorf("certificats de confiance : {}", ec.message());
    }
    auto s = std::make_unique<OpenSslStream>(io, std::move(ctx));
    if (auto st = s->setup(opt); !st) return st.error();
    return std::unique_ptr<TlsStream>(std::move(s));
  } catch (const std::exception& e) {
    return errorf("contexte TLS : {}", e.what());
  }
}

}  // namespace brivo::platform
