// The TLS client stream against real `openssl s_server` peers, with
// certificates made for the run: a test authority, a server certificate
// signed by it (localhost, 127.0.0.1), a self-signed one and an expired one.
// Runs on Linux (OpenSSL) and under Wine (Schannel).
#include "platform/tls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#endif

namespace brivo::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::system::error_code;
using test::Child;
using test::TempDir;

#ifdef _WIN32
bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Runs one test of this program alone in a new process; its exit code.
int runAlone(const wchar_t* filter) {
  wchar_t exe[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, exe, MAX_PATH)) return -1;
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + filter;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableW(L"BRIVO_TLS_ALONE", L"1");
  BOOL started =
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"BRIVO_TLS_ALONE", nullptr);
  if (!started) return -1;
  WaitForSingleObject(pi.hProcess, 600000);  // a guard, not a timing
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
#endif

// openssl's settings for the certificates: one file for every command.
std::string opensslConfig(const TempDir& dir) {
  return fmt::format(R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[self_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[ca]
default_ca = test_ca
[test_ca]
database = {}
new_certs_dir = {}
serial = {}
default_md = sha256
policy = any_policy
unique_subject = no
[any_policy]
commonName = supplied
)",
                     test::hostPath(dir / "index.txt"), test::hostPath(dir.path()),
                     test::hostPath(dir / "serial"));
}

// The certificates and the servers presenting them, shared by the tests.
struct Peers {
  TempDir dir;
  std::string error;  // why they could not be set up
  fs::path ca, caKey, cert, key, other, otherKey, expired, expiredKey, config;
  int good = 0, good12 = 0, selfSigned = 0, outdated = 0, www = 0;  // ports
  std::vector<Child> servers;

  // Runs openssl; "" or what it said.
  std::string openssl(std::vector<std::string> args) {
    const fs::path log = dir / "openssl.log";
    std::error_code ignored;
    fs::remove(log, ignored);
    args.insert(args.begin(), "openssl");
    Child c(args, log);
    int code = c.wait(120s);
    if (code == 0) return "";
    return "openssl " + args[1] + " (code " + std::to_string(code) + ") : " + test::readText(log);
  }

  void make() {
    config = dir / "openssl.cnf";
    test::writeText(config, opensslConfig(dir));
    test::writeText(dir / "index.txt", "");
    test::writeText(dir / "serial", "1000\n");
    ca = dir / "ca.pem", caKey = dir / "ca.key";
    cert = dir / "server.pem", key = dir / "server.key";
    other = dir / "other.pem", otherKey = dir / "other.key";
    expired = dir / "expired.pem", expiredKey = dir / "expired.key";
    const std::string cnf = config.string();
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-config", cnf, "-newkey", "rsa:2048", "-nodes", "-keyout", caKey.string(),
         "-out", ca.string(), "-days", "30", "-subj", "/CN=Brivo Test CA", "-extensions", "ca_ext"},
        {"req", "-new", "-config", cnf, "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
         "-out", (dir / "server.csr").string(), "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey",
         caKey.string(), "-set_serial", "2", "-days", "30", "-out", cert.string(), "-extfile", cnf,
         "-extensions", "server_ext"},
        {"req", "-x509", "-config", cnf, "-newkey", "rsa:2048", "-nodes", "-keyout",
         otherKey.string(), "-out", other.string(), "-days", "30", "-subj", "/CN=localhost",
         "-extensions", "self_ext"},
        {"req", "-new", "-config", cnf, "-newkey", "rsa:2048", "-nodes", "-keyout",
         expiredKey.string(), "-out", (dir / "expired.csr").string(), "-subj", "/CN=localhost"},
        {"ca", "-batch", "-config", cnf, "-cert", ca.string(), "-keyfile", caKey.string(), "-in",
         (dir / "expired.csr").string(), "-out", expired.string(), "-startdate", "20200101000000Z",
         "-enddate", "20200201000000Z", "-extensions", "server_ext", "-notext"},
    };
    for (const auto& s : steps)
      if (error = openssl(s); !error.empty()) return;

    struct Server {
      int* port;
      fs::path cert, key;
      std::vector<std::string> extra;
    };
    const std::vector<Server> list = {
        {&good, cert, key, {"-rev"}},
        {&good12, cert, key, {"-rev", "-tls1_2"}},
        {&selfSigned, other, otherKey, {"-rev"}},
        {&outdated, expired, expiredKey, {"-rev"}},
        {&www, cert, key, {"-www"}},
    };
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& s = list[i];
      // On a port of the system's choosing, which s_server prints.
      std::vector<std::string> argv = {"openssl", "s_server",      "-accept", "127.0.0.1:0",
                                       "-cert",   s.cert.string(), "-key",    s.key.string()};
      argv.insert(argv.end(), s.extra.begin(), s.extra.end());
      const fs::path log = dir / ("s_server_" + std::to_string(i) + ".log");
      servers.emplace_back(argv, log);
      auto port = test::waitForReportedPort(log, "ACCEPT 127.0.0.1:", 30s, servers.back());
      if (!port) {
        error = "openssl s_server ne dit pas son port : " + test::readText(log);
        return;
      }
      *s.port = *port;
    }
  }
};

Peers* peers = nullptr;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers = new Peers;
    peers->make();
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(peers->error.empty()) << peers->error; }
};

// Runs the context until `done` (a guard against a hung peer, not a timing).
template <typename Done>
bool runUntil(asio::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  io.restart();
  while (!done()) {
    if (io.run_one_until(deadline) == 0) {
      if (done()) break;
      if (io.stopped()) return false;  // nothing left that could finish it
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  return true;
}

struct Dialed {
  std::unique_ptr<TlsStream> stream;
  std::string setupError;  // makeTlsStream refused
  error_code ec;           // connect or handshake
  std::string failure;     // failureText() after a failed handshake
};

Dialed dial(asio::io_context& io, int port, const TlsOptions& opt) {
  Dialed d;
  auto s = makeTlsStream(io, opt);
  if (!s) {
    d.setupError = s.error().message();
    return d;
  }
  d.stream = std::move(*s);
  d.stream->socket().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, d.ec);
  if (d.ec) return d;
  bool done = false;
  d.stream->asyncHandshake([&](const error_code& ec) {
    d.ec = ec;
    done = true;
  });
  if (!runUntil(io, [&] { return done; })) d.ec = asio::error::timed_out;
  if (d.ec) d.failure = d.stream->failureText();
  return d;
}

// Sends `out` and reads `want` bytes back at the same time (the peer
// answers while we write), with reads of changing sizes so that records
// are handed over in pieces. Returns what came back, or the error text.
struct Exchange {
  std::string got;
  error_code writeEc, readEc;
};

Exchange exchange(asio::io_context& io, TlsStream& s, const std::string& out, std::size_t want) {
  Exchange x;
  bool wrote = false, read = false;
  asio::async_write(s, asio::buffer(out), [&](const error_code& ec, std::size_t) {
    x.writeEc = ec;
    wrote = true;
  });
  static const std::size_t sizes[] = {1, 7, 1000, 4096, 20000, 333};
  std::vector<char> buf(20000);
  std::size_t turn = 0;
  std::function<void()> next = [&] {
    if (x.got.size() >= want) {
      read = true;
      return;
    }
    std::size_t n = std::min(sizes[turn++ % std::size(sizes)], want - x.got.size());
    s.asyncReadSome(asio::buffer(buf.data(), n), [&](const error_code& ec, std::size_t got) {
      x.got.append(buf.data(), got);
      if (ec) {
        x.readEc = ec;
        read = true;
        return;
      }
      next();
    });
  };
  next();
  if (!runUntil(io, [&] { return wrote && read; })) x.readEc = asio::error::timed_out;
  return x;
}

// Reads until the stream ends; returns the error that ended it.
error_code readToEnd(asio::io_context& io, TlsStream& s, std::string& got) {
  error_code end;
  bool done = false;
  std::vector<char> buf(4096);
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t n) {
      got.append(buf.data(), n);
      if (ec) {
        end = ec;
        done = true;
        return;
      }
      next();
    });
  };
  next();
  if (!runUntil(io, [&] { return done; })) return asio::error::timed_out;
  return end;
}

std::string reversedLines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    out.append(line.rbegin(), line.rend());
    out += '\n';
    at = nl + 1;
  }
  return out;
}

TEST_F(Tls, ServerCertificateIsChecked) {
  struct Case {
    const char* what;
    int port;
    TlsOptions opt;
    const char* refused;  // nullptr: accepted; else the reason in failureText
  };
  const std::string ca = peers->ca.string();
  const std::vector<Case> cases = {
      {"authority given, name matches", peers->good, {"localhost", ca}, nullptr},
      {"authority given, TLS 1.2 server", peers->good12, {"localhost", ca}, nullptr},
      {"address named in the certificate", peers->good, {"127.0.0.1", ca}, nullptr},
      {"another name", peers->good, {"wrong.example", ca}, "nom d'hôte différent"},
      {"another address", peers->good, {"127.0.0.2", ca}, "nom d'hôte différent"},
      {"another name, TLS 1.2", peers->good12, {"wrong.example", ca}, "nom d'hôte différent"},
      {"self-signed certificate", peers->selfSigned, {"localhost", ca}, "autorité non reconnue"},
      {"trusted file is not the issuer",
       peers->good,
       {"localhost", peers->other.string()},
       "autorité non reconnue"},
      {"test authority unknown to the system store",
       peers->good,
       {"localhost", ""},
       "autorité non reconnue"},
      {"expired certificate", peers->outdated, {"localhost", ca}, "hors de sa période de validité"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Dialed d = dial(io, c.port, c.opt);
    ASSERT_EQ(d.setupError, "");
    if (c.refused) {
      if (!d.ec) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      EXPECT_EQ(d.failure.rfind(std::string("certificat refusé (") + c.refused + ")", 0), 0u)
          << d.failure;
      continue;
    }
    ASSERT_FALSE(d.ec) << d.ec.message() << " / " << d.failure;
    EXPECT_EQ(d.failure, "");
    Exchange x = exchange(io, *d.stream, "bonjour Brivo\n", 14);
    EXPECT_FALSE(x.writeEc) << x.writeEc.message();
    EXPECT_FALSE(x.readEc) << x.readEc.message();
    EXPECT_EQ(x.got, "ovirB ruojnob\n");
  }
}

TEST_F(Tls, TrustThatCannotBeSetUpIsRefused) {
  test::writeText(peers->dir / "empty.pem", "no certificate here\n");
  struct Case {
    const char* what;
    TlsOptions opt;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"missing file",
       {"localhost", (peers->dir / "absent.pem").string()},
       "certificats de confiance"},
      {"file without certificate",
       {"localhost", (peers->dir / "empty.pem").string()},
       "certificats de confiance"},
      {"no server name", {"", peers->ca.string()}, "nom du serveur TLS manquant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto s = makeTlsStream(io, c.opt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
  }
}

// 1 MiB each way in lines the server sends back reversed, one record per
// line: our writes span many records, our reads take them in pieces.
TEST_F(Tls, MebibyteEachWay) {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < (1u << 20)) {
    std::string line(4095, ' ');
    for (char& ch : line) ch = static_cast<char>('a' + rng() % 26);
    out += line + "\n";
  }
  const std::string want = reversedLines(out);
  for (int port : {peers->good, peers->good12}) {
    SCOPED_TRACE(port == peers->good ? "TLS 1.3" : "TLS 1.2");
    asio::io_context io;
    Dialed d = dial(io, port, {"localhost", peers->ca.string()});
    ASSERT_FALSE(d.ec) << d.ec.message() << " / " << d.failure;
    Exchange x = exchange(io, *d.stream, out, want.size());
    ASSERT_FALSE(x.writeEc) << x.writeEc.message();
    ASSERT_FALSE(x.readEc) << x.readEc.message();
    ASSERT_EQ(x.got.size(), want.size());
    EXPECT_TRUE(x.got == want) << "contenu différent";
  }
}

// A peer that ends with close_notify gives eof.
TEST_F(Tls, CloseNotifyEndsTheStream) {
#ifdef _WIN32
  if (underWine())
    GTEST_SKIP() << "Wine's Schannel returns a close_notify as an empty record (SEC_E_OK, no "
                    "data), never SEC_I_CONTEXT_EXPIRED";
#endif
  struct Case {
    const char* what;
    int port;
    std::string send;
    std::string first;  // what comes back before the end
  };
  const std::vector<Case> cases = {
      {"web page, then close_notify", peers->www, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ok"},
      {"-rev ends on CLOSE with close_notify", peers->good, "abc\nCLOSE\n", "cba\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Dialed d = dial(io, c.port, {"localhost", peers->ca.string()});
    ASSERT_FALSE(d.ec) << d.ec.message() << " / " << d.failure;
    Exchange x = exchange(io, *d.stream, c.send, 0);
    ASSERT_FALSE(x.writeEc) << x.writeEc.message();
    std::string got;
    error_code end = readToEnd(io, *d.stream, got);
    EXPECT_EQ(got.rfind(c.first, 0), 0u) << got.substr(0, 100);
    EXPECT_EQ(end, asio::error::eof) << end.message();
  }
}

// A TCP connection that just ends (no close_notify) gives "truncated", so a
// reader knows the end may be missing.
TEST_F(Tls, EndWithoutCloseNotifyIsTruncated) {
  // A server killed: its system closes the connection, nothing more.
  // On a port of the system's choosing, which s_server prints.
  const fs::path log = peers->dir / "s_server_killed.log";
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", peers->cert.string(),
                "-key", peers->key.string(), "-rev"},
               log);
  const auto reported = test::waitForReportedPort(log, "ACCEPT 127.0.0.1:", 30s, server);
  ASSERT_TRUE(reported) << test::readText(log);
  const int port = *reported;
  asio::io_context io;
  Dialed d = dial(io, port, {"localhost", peers->ca.string()});
  ASSERT_FALSE(d.ec) << d.ec.message() << " / " << d.failure;
  Exchange x = exchange(io, *d.stream, "abc\n", 4);
  EXPECT_EQ(x.got, "cba\n");
  server.kill();
  std::string rest;
  error_code end = readToEnd(io, *d.stream, rest);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(end, make_error_code(TlsErrc::truncated)) << end.message();
  EXPECT_NE(end.message().find("close_notify"), std::string::npos);
}

// The system store path: the test authority is made known to the system
// for the time of the test, then the server is trusted with no caFile.
#ifdef _WIN32
class SystemTrust {
 public:
  explicit SystemTrust(const fs::path& caPem) {
    std::string pem = test::readText(caPem);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      error_ = "PEM illisible";
      return;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store_) {
      error_ = "magasin Root inaccessible";
      return;
    }
    if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added_))
      error_ = "ajout au magasin Root refusé : " + std::to_string(GetLastError());
    // Wine writes the registry store only on commit or close.
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~SystemTrust() {
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
  }
  const std::string& error() const { return error_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
  std::string error_;
};
#else
// OpenSSL's default paths honour SSL_CERT_FILE.
class SystemTrust {
 public:
  explicit SystemTrust(const fs::path& caPem) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
    setenv("SSL_CERT_FILE", caPem.c_str(), 1);
  }
  ~SystemTrust() {
    if (old_)
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  const std::string& error() const { return error_; }

 private:
  std::optional<std::string> old_;
  std::string error_;
};
#endif

TEST_F(Tls, SystemStoreTrustsAnAuthorityItHolds) {
#ifdef _WIN32
  if (!underWine())
    GTEST_SKIP() << "Windows asks the user to confirm a new root authority: run under Wine";
  // Wine's chain engine reads the Root store once per process, at the first
  // chain built: the check runs in a process that has built none yet.
  if (!std::getenv("BRIVO_TLS_ALONE")) {
    EXPECT_EQ(runAlone(L"Tls.SystemStoreTrustsAnAuthorityItHolds"), 0);
    return;
  }
#endif
  {
    SystemTrust trust(peers->ca);
    ASSERT_EQ(trust.error(), "");
    {
      asio::io_context io;
      Dialed d = dial(io, peers->good, {"localhost", ""});
      ASSERT_FALSE(d.ec) << d.ec.message() << " / " << d.failure;
      Exchange x = exchange(io, *d.stream, "magasin\n", 8);
      EXPECT_EQ(x.got, "nisagam\n");
    }
    {
      asio::io_context io;
      Dialed d = dial(io, peers->good, {"wrong.example", ""});
      ASSERT_TRUE(d.ec);
      EXPECT_EQ(d.failure.rfind("certificat refusé (nom d'hôte différent)", 0), 0u) << d.failure;
    }
  }
#ifndef _WIN32
  // Gone again: refused (Wine would keep what it read).
  asio::io_context io;
  Dialed d = dial(io, peers->good, {"localhost", ""});
  ASSERT_TRUE(d.ec);
  EXPECT_EQ(d.failure.rfind("certificat refusé (autorité non reconnue)", 0), 0u) << d.failure;
#endif
}

}  // namespace
}  // namespace brivo::platform
