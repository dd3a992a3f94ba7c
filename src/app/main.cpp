// Brivo's entry: prepares the data directory, the log and the settings, then
// starts every service and hands the main thread to the tray loop.
#include <unistd.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "app/shell.h"
#include "common/config.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/ports.h"
#include "companion/account.h"
#include "companion/botremote.h"
#include "companion/routes.h"
#include "control/core_routes.h"
#include "control/server.h"
#include "hud/start.h"
#include "platform/game_folders.h"
#include "platform/platform.h"
#include "relay/ffmpeg.h"
#include "relay/filler.h"
#include "relay/relay.h"
#include "relay/status.h"
#include "rtmp/rtmp.h"
#include "twitch/chat_hub.h"
#include "twitch/oauth.h"
#include "twitch/oauth_routes.h"

namespace asio = boost::asio;
using namespace brivo;

namespace {

[[noreturn]] void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

// Binds the RTMP listener on 127.0.0.1 with the port of listenAddr; any
// failure ends the process with a message box.
asio::ip::tcp::acceptor bindRtmpListener(asio::io_context& io, const Config& cfg,
                                         app::MessageBoxes& boxes) {
  std::string addr = app::listenAddress(cfg.listenAddr);
  std::string port = addr.substr(addr.rfind(':') + 1);
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::resolver res(io);
  boost::system::error_code ec;
  auto eps = res.resolve("127.0.0.1", port,
                         asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service, ec);
  if (ec || eps.empty())
    boxes.fatalBox("Adresse d'écoute invalide (" + addr + ") :\n" +
                   (ec ? ec.message() : std::string("aucune adresse")));
  auto ep = eps.begin()->endpoint();
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) boxes.fatalBox(app::portInUseMessage(port, "listen tcp " + addr + ": " + ec.message()));
  return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Data directory and log.
  auto dir = app::dataDir();
  if (auto s = makeDirs(dir); !s) std::cerr << s.error().message() << "\n";
  if (::chdir(dir.c_str()) != 0) std::cerr << "chdir " << dir << " impossible\n";
  LoggerPtr log = makeProcessLogger("brivo.log");

  // 2. Command line.
  auto flags = app::parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) {
    std::cerr << flags.error().message() << "\n" << app::usageText();
    return 2;
  }
  if (flags->help) {
    std::cout << app::usageText();
    return 0;
  }

  platform::Platform plat = platform::makePlatform(log);
  app::MessageBoxes boxes(*plat.dialogs, log, [](int c) { exitNow(c); });
  relay::StatusValues status;
  auto clock = std::make_shared<SystemClock>();

  // 3. Demo dump test mode.
  if (!flags->parsedemo.empty()) {
    log->error("Analyse de démo indisponible dans cette version.");
    return 1;
  }

  // 4-5. Configuration, re-saved at once.
  Config cfg = defaultConfig();
  if (auto loaded = loadConfig("config.json", *plat.secrets, *log); loaded) {
    cfg = *loaded;
  } else {
    log->warn("config.json absent ou illisible ({}) : valeurs par défaut.", loaded.error().message());
    if (fileExists("config.json")) {
      // Keep the unreadable file aside instead of silently replacing it.
      std::error_code ec;
      std::filesystem::copy_file("config.json", "config.json.illisible",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (!ec) log->warn("config.json illisible conservé sous config.json.illisible.");
    }
  }
  ConfigStore config(cfg);
  status.stHighlightsEnabled = cfg.highlights;
  status.hlMineOnly = cfg.highlightsMineOnly;
  if (auto s = saveConfig(cfg, "config.json", *plat.secrets); !s)
    log->error("Écriture de config.json impossible : {}", s.error().message());

  // The ffmpeg tool and the filler clip service live for the whole process.
  relay::FFmpegOptions ffOpt;
  ffOpt.dataDir = "";
  ffOpt.downloadUrl = std::string(companion::kDefaultApiBase) + "/dl/ffmpeg.exe";
  if (const char* pin = std::getenv("BRIVO_FFMPEG_SHA256")) ffOpt.pinnedSha256 = pin;
  relay::FFmpegTool ffmpeg(ffOpt, log);
  relay::FillerService filler(status, config, ffmpeg, log, {});

  // 6. Filler test mode.
  if (flags->genfiller)
    return relay::runGenFillerMode(filler, cfg, flags->w, flags->h, flags->fps, *log);

  // 7. Stream key.
  if (cfg.streamKey.empty() || cfg.streamKey == kStreamKeyPlaceholder)
    log->warn("Clé de stream Twitch non configurée : l'écran de configuration la demandera.");

  // 8. Single instance.
  const int ctlPort = controlPort();
  if (app::handOverToRunningInstance("localhost", ctlPort, *log)) exitNow(0);

  // 9. RTMP listener: always on loopback.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor = bindRtmpListener(io, cfg, boxes);

  // 10. OBS set-up instructions.
  log->info("Proxy prêt. Dans OBS, règle le flux ainsi :");
  log->info("    Service     : Personnalisé");
  log->info("    Serveur     : rtmp://localhost{}/live", cfg.listenAddr);
  log->info("    Clé de flux : peu importe (ex: test)");
  log->info("");
  log->info("CONTRÔLE DU DÉLAI : tape un nombre de secondes puis Entrée.");
  log->info("    Ex: 10  -> différé de 10 s     |     0 -> retour au direct");
  log->info("");
  log->info("En attente de la connexion d'OBS...");

  // 11. Filler clip, generated in the background.
  filler.startupFiller();

  // Twitch account and companion service.
  http::Client httpClient;
  twitch::TwitchAuthDeps authDeps{config, "config.json", *plat.secrets, httpClient, *clock, *log,
                                  *plat.opener, twitch::TwitchSettings::fromEnv(),
                                  [&status](const std::string& e) { relay::setRelayErr(status, e); },
                                  {}};
  companion::BotRemote remote(companion::BotRemoteDeps{
      httpClient, config, *clock, *log,
      companion::loadOrCreateCredentials(companion::kAccountFile, *plat.secrets, *log)});
  authDeps.afterSignIn.push_back([&remote] { remote.registerChannel(); });
  authDeps.afterSignIn.push_back([&remote] { remote.invalidateRemoteBotStatus(); });
  twitch::TwitchAuth twitchAuth(std::move(authDeps));

  // 12. RTMP server: one relay handler per OBS connection.
  relay::RelayDeps relayDeps;
  relayDeps.status = &status;
  relayDeps.config = [&config] { return config.get(); };
  relayDeps.fetchStreamKey = twitchAuth.streamKeyProvider();
  relayDeps.log = log;
  relayDeps.clock = clock;
  rtmp::ServerOptions rtmpOpt;
  rtmpOpt.peerBandwidth = 786432;
  rtmp::Server rtmpServer(relay::makeHandlerFactory(std::move(relayDeps)), log, rtmpOpt);
  std::thread([&] {
    auto s = rtmpServer.serve(std::move(acceptor));
    log->error("Serveur RTMP arrêté : {}", s ? std::string("fin") : s.error().message());
  }).detach();

  // 13. Control server.
  app::ControlWindow window(*plat.opener, ctlPort, log);
  control::Routes routes;
  control::CoreDeps core;
  core.baseDir = ".";
  core.config = &config;
  core.status = &status;
  core.secrets = plat.secrets.get();
  core.opener = plat.opener.get();
  core.log = log;
  core.port = ctlPort;
  core.filler.build = [&filler](const std::filesystem::path& source) { return filler.buildClip(source); };
  core.filler.regenForDelay = [&filler](int seconds) { filler.regenFillerForDelay(seconds); };
  core.registerChannel = [&remote] { remote.registerChannel(); };
  core.openWindow = [&window] { window.open(); };
  control::registerCoreRoutes(routes, core);
  twitch::registerOAuthRoutes(routes, twitchAuth);
  companion::registerCompanionRoutes(routes, remote, ".");
  const std::string uiUnavailable =
      "Brivo n'a pas pu démarrer son interface locale (port 7265).\n\nUn autre programme utilise "
      "peut-être ce port. Ferme-le — ou redémarre le PC — puis relance Brivo.";
  auto controlServer = control::startControlServer(std::move(routes), ctlPort, log);
  // Another program holding the port would still answer the wait below, so
  // a failed bind is fatal at once.
  if (!controlServer) boxes.fatalBox(uiUnavailable + "\n\nDétail technique : " + controlServer.error().message());

  // 14. Chat (the bot and the sub goal subscribe to it when they exist).
  twitch::ChatHub chatHub(twitch::ChatHubDeps{[&config] { return config.get().twitchLogin; }, *clock, *log});

  // 15. HUD when the followed game has one.
  std::unique_ptr<hud::HudService> hudService;
  if (gameCaps(cfg.game).hud) {
    hud::HudDeps hd;
    hd.dataDir = ".";
    hd.port = hudPort();
    hd.log = log;
    hd.opener = plat.opener.get();
    hd.steamRoots = platform::steamRoots();
    hd.cfgFallbacks = platform::cs2CfgFallbacks();
    hudService = hud::startHud(std::move(hd));
  }

  // 16. Channel registration, console, window opener.
  std::thread([&remote] { remote.registerChannel(); }).detach();
  std::thread([&] { app::readCommands(std::cin, status, *log); }).detach();
  std::thread([&] {
    if (!control::waitForServer("127.0.0.1", ctlPort, std::chrono::seconds(6)))
      boxes.fatalBox(uiUnavailable);
    window.open();
  }).detach();

  // 17. The tray loop owns the main thread; without a tray the process runs
  // until it is stopped.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return false; });
  return 0;
}
