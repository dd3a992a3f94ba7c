/*
 * Runs an nginx RTMP server on loopback for a test. The constructor does the setup in order:
 * optional certificate, ports, configuration, child process. With the TLS front, nginx also
 * listens on a second port, ends TLS there and passes the plain stream to the RTMP port.
 * Afterwards the server is observed through its log files, which are read afresh on each call.
 */
#include "nginx_support.h"

#include <fmt/format.h>

#include <thread>

#include "platform/process.h"

namespace brivo::test {

namespace fs = std::filesystem;

// -nodes leaves the key without a passphrase, since nobody is there to type one when nginx loads
// it.
bool makeLocalhostCertificate(const fs::path& cert, const fs::path& key) {
  auto r =
      platform::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key.string(), "-out", cert.string(), "-days", "2", "-subj",
                            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                           {std::chrono::seconds(60)});
  return r.ok() && r->exitCode == 0 && fs::exists(cert) && fs::exists(key);
}

NginxRtmp::NginxRtmp(NginxRtmpOptions opt) {
  fs::create_directories(recordDir());
  if (opt.tlsFront && !makeLocalhostCertificate(certFile(), dir_ / "key.pem")) return;
  // nginx cannot take port 0: ports are chosen here, and chosen again when
  // one was taken before nginx bound it.
  auto ports = startOnFreePorts(
      opt.tlsFront ? 2 : 1, child_,
      [&](const std::vector<int>& p) {
        // Runs once per attempt, so everything that depends on the ports, the configuration file
        // included, is rebuilt here.
        port_ = p[0];
        if (opt.tlsFront) tlsPort_ = p[1];
        std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
        if (opt.tlsFront) conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
        // Doubled braces come out as single ones. Without a master or daemon, nginx stays in the
        // very process that child_ started.
        conf += fmt::format(
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "error_log {0}/error.log info;\npid {0}/nginx.pid;\n"
            "events {{ worker_connections 256; }}\n"
            "rtmp {{\n  server {{\n    listen 127.0.0.1:{1};\n    chunk_size 4096;\n"
            "    application live {{\n      live on;\n{2}    }}\n  }}\n}}\n",
            dir().string(), port_,
            opt.record ? fmt::format(
                             "      record all;\n      record_path {};\n      record_unique off;\n",
                             recordDir().string())
                       : std::string());
        if (opt.tlsFront) {
          conf += fmt::format(
              "stream {{\n  server {{\n    listen 127.0.0.1:{0} ssl;\n    ssl_certificate {1};\n"
              "    ssl_certificate_key {2};\n    proxy_pass 127.0.0.1:{3};\n  }}\n}}\n",
              tlsPort_, certFile().string(), (dir_ / "key.pem").string(), port_);
        }
        writeText(dir_ / "nginx.conf", conf);
        // -e covers errors raised before the configuration's own error_log applies, and sends them
        // to the same file.
        child_ = Child({"nginx", "-p", dir().string(), "-e", (dir_ / "error.log").string(), "-c",
                        (dir_ / "nginx.conf").string()},
                       dir_ / "stderr.log");
      },
      std::chrono::seconds(20));
  ok_ = !ports.empty();
}

NginxRtmp::~NginxRtmp() = default;

std::string NginxRtmp::errorText() const {
  return readText(dir_ / "stderr.log") + readText(dir_ / "error.log");
}

std::string NginxRtmp::url(const std::string& stream) const {
  return fmt::format("rtmp://127.0.0.1:{}/live/{}", port_, stream);
}

// Searches the whole log each time, so a line written before the call matches at once. A zero
// timeout returns false without reading.
bool NginxRtmp::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readText(dir_ / "error.log").find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace brivo::test
