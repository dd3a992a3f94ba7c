#pragma once
// The check of a TLS server's certificate, made once Schannel's handshake is
// through: chain, dates, usage and name, against the Windows store or only
// against the certificates of a given PEM file.
#include <boost/asio/ip/address.hpp>
// After Asio (winsock2.h before windows.h).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace brivo::platform {

// The PEM certificates of a file, DER encoded.
Result<std::vector<std::vector<BYTE>>> readPemCertificates(const std::string& file);

class ServerCertificateCheck {
 public:
  ServerCertificateCheck() = default;
  ServerCertificateCheck(const ServerCertificateCheck&) = delete;
  ServerCertificateCheck& operator=(const ServerCertificateCheck&) = delete;
  ~ServerCertificateCheck();

  // `serverName`: the dialled host name or address; `caFile`: the only
  // authorities trusted (PEM), or empty for the Windows store.
  Status setup(const std::string& serverName, const std::string& caFile);
  // "" when `cert` is accepted, else the reason. Once one is accepted, the
  // same certificate again (a renegotiation) is accepted at once.
  std::string check(PCCERT_CONTEXT cert);

 private:
  std::string checkIpName(PCCERT_CONTEXT cert) const;

  std::wstring target_;
  std::optional<boost::asio::ip::address> ip_;  // the server's name when it is an address
  HCERTSTORE caStore_ = nullptr;                // caFile's certificates, or none
  std::vector<std::vector<BYTE>> caDer_;
  std::vector<BYTE> accepted_;  // the certificate that passed the check
};

}  // namespace brivo::platform
