/*
 * Decides whether a TLS server's certificate is acceptable and words a refusal in French. Setup
 * comes first: it records the dialled name, notes whether it is an IP address, and loads the given
 * PEM authorities into a memory store. A check then builds the chain, judges its status bits,
 * applies the Windows SSL policy and, for an address, compares the certificate's IP entries. The
 * presence of that memory store switches the trust rule at several of these steps. An empty string
 * means accepted throughout.
 */
#include "platform/windows/tls_certificate_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/windows/wide.h"

namespace brivo::platform {

namespace {

constexpr DWORD kIgnoreUnknownCa = 0x00000100;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA

// The unsigned cast shows a negative HRESULT as its eight hex digits: -1 gives 0xFFFFFFFF.
std::string hex(long v) { return fmt::format("0x{:08X}", static_cast<unsigned long>(v)); }

// Several status bits can be set together and the first match wins, so the order of the tests is
// the order of importance: a certificate both revoked and expired is reported as revoked.
std::string chainReason(DWORD status) {
  if (status & CERT_TRUST_IS_REVOKED) return "révoqué";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "hors de sa période de validité";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    return "autorité non reconnue";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "signature invalide";
  if (status & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE))
    return "non prévu pour un serveur";
  return "chaîne invalide, " + hex(static_cast<long>(status));
}

std::string policyReason(DWORD err) {
  // The CERT_E_ codes are signed HRESULTs while the policy status is a DWORD, hence the cast
  // before comparing.
  switch (static_cast<HRESULT>(err)) {
    case CERT_E_CN_NO_MATCH:
      return "nom d'hôte différent";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDCA:
      return "autorité non reconnue";
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return "hors de sa période de validité";
    case CRYPT_E_REVOKED:
      return "révoqué";
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
      return "non prévu pour un serveur";
    default:
      return "refusé par la règle SSL, " + hex(static_cast<long>(err));
  }
}

}  // namespace

// The PEM certificates of a file, DER encoded.
Result<std::vector<std::vector<BYTE>>> readPemCertificates(const std::string& file) {
  std::ifstream in(std::filesystem::path(toWide(file)), std::ios::binary);
  if (!in) return errorf("certificats de confiance : {} : fichier illisible", file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<BYTE>> out;
  // Text outside the markers is skipped, so a bundle may carry remarks between its certificates.
  for (std::size_t at = text.find(kBegin); at != std::string::npos;
       at = text.find(kBegin, at + kBegin.size())) {
    auto end = text.find(kEnd, at);
    // A block without its end marker stops the scan but keeps the certificates already read; if
    // there were none, the empty test below reports it.
    if (end == std::string::npos) break;
    end += kEnd.size();
    DWORD size = 0;
    auto* pem = text.data() + at;
    auto len = static_cast<DWORD>(end - at);
    // The first call only asks for the decoded size; the second fills the buffer and sets size to
    // the bytes written, which the resize below applies.
    if (!CryptStringToBinaryA(pem, len, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
      return errorf("certificats de confiance : {} : bloc PEM illisible", file);
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem, len, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr))
      return errorf("certificats de confiance : {} : bloc PEM illisible", file);
    der.resize(size);
    out.push_back(std::move(der));
  }
  if (out.empty()) return errorf("certificats de confiance : {} : aucun certificat PEM", file);
  return out;
}

ServerCertificateCheck::~ServerCertificateCheck() {
  if (caStore_) CertCloseStore(caStore_, 0);
}

Status ServerCertificateCheck::setup(const std::string& serverName, const std::string& caFile) {
  target_ = toWide(serverName);
  boost::system::error_code notIp;
  auto addr = boost::asio::ip::make_address(serverName, notIp);
  // From here on ip_ selects the address comparison in check() instead of the host name match made
  // by the SSL policy.
  if (!notIp) ip_ = addr;
  if (caFile.empty()) return okStatus();
  auto certs = readPemCertificates(caFile);
  if (!certs) return certs.error();
  caStore_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!caStore_) return errorf("certificats de confiance : {}", lastErrorText());
  for (auto& der : *certs) {
    if (!CertAddEncodedCertificateToStore(caStore_, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                          nullptr))
      return errorf("certificats de confiance : {} : certificat refusé par Windows : {}", caFile,
                    lastErrorText());
  }
  // The DER copies are kept beside the store because check() compares the end of the chain with
  // them byte for byte.
  caDer_ = std::move(*certs);
  return okStatus();
}

std::string ServerCertificateCheck::check(PCCERT_CONTEXT cert) {
  // Copied up front: the bytes serve for the comparison with accepted_ and become its new value on
  // success.
  std::vector<BYTE> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  if (!accepted_.empty() && der == accepted_) return "";  // same as at the first handshake
  // The chain may use what the server sent, and the given authorities.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  // Without the collection, extra stays null and the chain is built without these additional
  // certificates.
  if (extra) {
    if (cert->hCertStore) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
    if (caStore_) CertAddStoreToCollection(extra, caStore_, 0, 0);
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // With a single usage listed, the chain must be valid for server authentication.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
  std::string why;
  if (!built || !chain || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    why = "chaîne impossible à établir : " + lastErrorText();
  } else {
    DWORD status = chain->TrustStatus.dwErrorStatus;
    if (caStore_) {
      // Only a chain ending on one of the given authorities counts; Windows
      // does not know them as roots, which is expected here.
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      // Byte equality ties the last chain element to caFile. A given intermediate whose issuer is
      // not found passes this test, yet the partial chain bit stays in status and still leads to a
      // refusal.
      bool ours = std::any_of(caDer_.begin(), caDer_.end(), [&](const std::vector<BYTE>& ca) {
        return ca.size() == root->cbCertEncoded &&
               std::memcmp(ca.data(), root->pbCertEncoded, ca.size()) == 0;
      });
      if (!ours) why = "autorité non reconnue";
      status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    // No revocation check is asked: its statuses are not errors here.
    status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                  CERT_TRUST_IS_OFFLINE_REVOCATION);
    // A reason already found is kept, since a foreign authority says more than the status bits
    // that come with it.
    if (why.empty() && status != 0) why = chainReason(status);
    if (why.empty()) {
      // The chain status says nothing about the host name; this policy call matches it. With
      // caFile, both unknown-authority flags are needed because Windows would refuse a root
      // missing from its own store, although it was matched above.
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbStruct = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = caStore_ ? kIgnoreUnknownCa : 0;
      // Addresses are matched below against the certificate's IP entries.
      ssl.pwszServerName = ip_ ? nullptr : target_.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.dwFlags = caStore_ ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS ps{};
      ps.cbSize = sizeof ps;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &ps))
        why = "vérification impossible : " + lastErrorText();
      else if (ps.dwError != 0)
        why = policyReason(ps.dwError);
      else if (ip_)
        why = checkIpName(cert);
    }
  }
  if (chain) CertFreeCertificateChain(chain);
  if (extra) CertCloseStore(extra, 0);
  // Remembered only after each step has passed, so a refused certificate goes through the whole
  // check again next time.
  if (why.empty()) accepted_ = std::move(der);
  return why;
}

// "" when the certificate names the dialled address in its IP entries.
std::string ServerCertificateCheck::checkIpName(PCCERT_CONTEXT cert) const {
  // The address as raw bytes in network order, 4 for IPv4 and 16 for IPv6, which is how a
  // certificate stores its IP entries. Comparing the sizes first keeps an IPv4 address from
  // matching the start of an IPv6 entry.
  std::vector<unsigned char> want;
  if (ip_->is_v4()) {
    auto a = ip_->to_v4().to_bytes();
    want.assign(a.begin(), a.end());
  } else {
    auto a = ip_->to_v6().to_bytes();
    want.assign(a.begin(), a.end());
  }
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (!ext) return "nom d'hôte différent";
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size) ||
      !names)
    return "nom d'hôte différent";
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want.size() &&
            std::memcmp(e.IPAddress.pbData, want.data(), want.size()) == 0;
  }
  // CRYPT_DECODE_ALLOC_FLAG made the decoder allocate names with LocalAlloc, so it is released
  // here on both outcomes.
  LocalFree(names);
  return found ? "" : "nom d'hôte différent";
}

}  // namespace brivo::platform
