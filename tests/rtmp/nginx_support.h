#pragma once
// nginx-rtmp started by a test: its own config in a temporary folder, a free
// loopback port, application "live" (recorded to <dir>/rec/<name>.flv when
// asked), and optionally a TLS front (nginx "stream" module) that forwards to
// it, with a certificate for "localhost" trusted only by the test.
#include <chrono>
#include <filesystem>
#include <string>

#include "support/testsupport.h"

namespace brivo::test {

struct NginxRtmpOptions {
  bool record = false;    // record every publish of "live" into recordDir()
  bool tlsFront = false;  // also listen with TLS on tlsPort()
};

class NginxRtmp {
 public:
  explicit NginxRtmp(NginxRtmpOptions opt = {});
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // True when nginx accepts connections; errorText() tells why not.
  bool ok() const { return ok_; }
  std::string errorText() const;
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string url(const std::string& stream) const;  // rtmp://127.0.0.1:<port>/live/<stream>
  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path recordDir() const { return dir_ / "rec"; }
  std::filesystem::path certFile() const { return dir_ / "cert.pem"; }
  // Waits until nginx's log contains `needle` (e.g. a closed recording).
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout) const;
  // nginx's process id (for CPU accounting in the benchmark).
  int pid() const { return child_.pid(); }

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
  int tlsPort_ = 0;
  bool ok_ = false;
};

// A self-signed certificate and key for "localhost" (openssl command).
bool makeLocalhostCertificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace brivo::test
