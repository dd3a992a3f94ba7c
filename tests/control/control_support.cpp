#include <gtest/gtest.h>

#include "control/control_fixture.h"

namespace brivo::test {

ControlFixture::ControlFixture() {
  filler.build = [this](const std::filesystem::path& src) {
    std::lock_guard lk(mu);
    built.push_back(src);
    auto f = std::make_shared<relay::Filler>();
    f->frames.resize(240);
    f->durationMs = 4000;
    relay::BuiltClip b;
    b.clip = f;
    return b;
  };
  filler.regenForDelay = [this](int sec) { regens.add(std::to_string(sec)); };
}

ControlFixture::~ControlFixture() { server.reset(); }

control::CoreDeps ControlFixture::deps() {
  control::CoreDeps d;
  d.baseDir = dir.path();
  d.config = &config;
  d.status = &status;
  d.secrets = &cipher;
  d.opener = &opener;
  d.log = log;
  d.port = port;
  d.hudPort = hudPort;
  d.filler = filler;
  d.random = random;
  d.openWindow = [this] { windows.add("window"); };
  return d;
}

void ControlFixture::start() {
  // Bound first on a port of the system's choosing, as the program does, so
  // the routes are told the bound port.
  server = control::makeControlServer({}, 0, log);
  auto bound = server->listen();
  ASSERT_TRUE(bound) << bound.error().message();
  port = server->port();
  web::Routes routes;
  control::registerCoreRoutes(routes, deps());
  if (addRoutes) addRoutes(routes);
  server->setRoutes(std::move(routes));
  auto st = server->start();
  ASSERT_TRUE(st) << st.error().message();
}

#ifndef _WIN32
httplib::Client ControlFixture::client() const {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(10));
  c.set_read_timeout(std::chrono::seconds(60));
  c.set_write_timeout(std::chrono::seconds(60));
  return c;
}
#endif

std::string makePng(const std::filesystem::path& dir) {
  auto png = dir / "red.png";
  Child ff({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=320x180",
            "-frames:v", "1", png.string()});
  EXPECT_EQ(ff.wait(std::chrono::seconds(60)), 0);
  return readText(png);
}

}  // namespace brivo::test
