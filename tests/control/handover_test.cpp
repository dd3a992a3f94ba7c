// A second Brivo start while one answers on the control port: it asks the
// first to show its window and exits with status 0 before binding RTMP.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "control/control_fixture.h"

#ifndef BRIVO_APP
#define BRIVO_APP "brivo"  // the build did not define the program's path
#endif

namespace brivo::test {
namespace {

TEST(SecondStart, HandsOverThroughStatusAndShowAndExitsBeforeTheRtmpPort) {
  ControlFixture first;  // the running instance
  first.start();

  // The second start's RTMP port is held here: binding it would end that
  // start with a fatal error (status 1), not 0.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor rtmp(io, {asio::ip::make_address("127.0.0.1"), 0});
  int rtmpPort = rtmp.local_endpoint().port();

  TempDir home;
  std::filesystem::create_directories(home / "Brivo");
  writeText(home / "Brivo" / "config.json",
            nlohmann::json({{"listenAddr", ":" + std::to_string(rtmpPort)}}).dump());
  Child second({BRIVO_APP}, home / "second.log",
               {"LOCALAPPDATA=" + home.path().string(),
                "BRIVO_CONTROL_PORT=" + std::to_string(first.port), "DISPLAY="});
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0) << readText(home / "second.log");
  ASSERT_TRUE(first.windows.waitFor(1));
  EXPECT_EQ(first.windows.items().size(), 1u);
  EXPECT_NE(readText(home / "second.log")
                .find("Une instance de Brivo tourne déjà : sa fenêtre a été réouverte"),
            std::string::npos);
}

}  // namespace
}  // namespace brivo::test
