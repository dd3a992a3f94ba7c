#include "app/application.h"

#include <boost/asio.hpp>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/startup.h"
#include "common/assets.h"
#include "common/files.h"
#include "common/ports.h"
#include "common/task_group.h"
#include "companion/account.h"
#include "companion/botremote.h"
#include "control/core_routes.h"
#include "control/server.h"
#include "hud/server.h"
#include "platform/http_client.h"
#include "platform/listen.h"
#include "relay/ffmpeg.h"
#include "relay/filler.h"
#include "relay/relay.h"
#include "rtmp/rtmp.h"
#include "twitch/chat_hub.h"
#include "twitch/oauth.h"
#include "update/service.h"
#include "web/routes.h"
#include "web/server.h"

namespace brivo::app {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

twitch::TwitchSettings twitchSettings(int controlPort) {
  twitch::TwitchSettings t = twitch::TwitchSettings::fromEnv();
  t.controlPort = controlPort;
  return t;
}

const char* const kUiUnavailable =
    "Brivo n'a pas pu démarrer son interface locale (port 7265).\n\nUn autre programme utilise "
    "peut-être ce port. Ferme-le — ou redémarre le PC — puis relance Brivo.";

// Binds the RTMP listener on 127.0.0.1 with the port of listenAddr (or of
// BRIVO_RTMP_PORT); any failure ends the process with a message box.
asio::ip::tcp::acceptor bindRtmpListener(asio::io_context& io, const Config& cfg,
                                         MessageBoxes& boxes) {
  std::string addr = listenAddress(cfg.listenAddr);
  std::string port = addr.substr(addr.rfind(':') + 1);
  if (int forced = rtmpPortOverride(); forced >= 0) {
    port = std::to_string(forced);
    addr = "127.0.0.1:" + port;
  }
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::resolver res(io);
  boost::system::error_code ec;
  auto eps = res.resolve(
      "127.0.0.1", port,
      asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service, ec);
  if (ec || eps.empty())
    boxes.fatalBox("Adresse d'écoute invalide (" + addr + ") :\n" +
                   (ec ? ec.message() : std::string("aucune adresse")));
  auto ep = eps.begin()->endpoint();
  acceptor.open(ep.protocol(), ec);
  if (!ec) platform::setListenOptions(acceptor, ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) boxes.fatalBox(portInUseMessage(port, "listen tcp " + addr + ": " + ec.message()));
  return acceptor;
}

}  // namespace

// Every service of the running program, in construction order; destroyed in
// reverse once stopAll() has stopped them.
struct Application::Services {
  explicit Services(const AppOptions& o, platform::Platform& plat)
      : config(o.config),
        ffmpeg(app::ffmpegOptions(o.dataDir), o.log),
        filler(status, config, ffmpeg, o.log, fillerOptions(o.dataDir)) {}

  static relay::FillerServiceOptions fillerOptions(const fs::path& dataDir) {
    relay::FillerServiceOptions f;
    f.dataDir = dataDir;
    return f;
  }

  SystemClock clock;
  relay::RelayStatus status;
  ConfigStore config;
  TaskGroup tasks;
  http::Client http;
  relay::FFmpegTool ffmpeg;
  relay::FillerService filler;
  std::unique_ptr<twitch::TwitchAuth> twitch;
  std::unique_ptr<companion::BotRemote> companion;
  std::unique_ptr<twitch::ChatHub> chat;
  web::Routes controlRoutes;
  web::Routes hudRoutes;
  std::unique_ptr<FeatureContext> ctx;
  std::vector<Feature*> started;  // features whose start() succeeded, in order
  std::unique_ptr<web::Server> control;
  std::unique_ptr<web::Server> hud;
  // The ports the two servers are bound to (what the settings asked, or the
  // system's choice for 0).
  int controlPort = 0;
  int hudPort = 0;
  std::unique_ptr<rtmp::Server> rtmp;
  // The streams still airing their delay's tail after OBS left. Their
  // writers read the clock and the status above: they are ended at the
  // stop, never left running once these are gone.
  std::shared_ptr<relay::Drains> drains = std::make_shared<relay::Drains>();
  std::unique_ptr<ControlWindow> window;
  std::unique_ptr<update::UpdateService> update;
};

Application::Application(AppOptions opts, platform::Platform& plat, MessageBoxes& boxes)
    : opts_(std::move(opts)), plat_(plat), boxes_(boxes) {}

Application::~Application() { stopAll(); }

void Application::quit() {
  std::function<void()> fn;
  {
    std::lock_guard lk(quitMu_);
    quitRequested_ = true;
    fn = quitFn_;
  }
  if (fn) fn();
}

int Application::run() {
  Logger& log = *opts_.log;
  const Config& cfg = opts_.config;

  if (cfg.streamKey.empty() || cfg.streamKey == kStreamKeyPlaceholder)
    log.warn("Clé de stream Twitch non configurée : l'écran de configuration la demandera.");

  // Single instance: an instance already answering shows its window instead.
  // On any free port (0, tests) there is no port to find it on.
  if (opts_.controlPort != 0 && handOverToRunningInstance("localhost", opts_.controlPort, log))
    return 0;

  // The main thread waits here for a signal or quit().
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log.info(">>> Arrêt demandé ({}).", sig == SIGINT ? "SIGINT" : "SIGTERM");
    io.stop();
  });
  {
    std::lock_guard lk(quitMu_);
    quitFn_ = [&io] { asio::post(io, [&io] { io.stop(); }); };
    if (quitRequested_) io.stop();
  }

  asio::io_context rtmpIo;
  asio::ip::tcp::acceptor acceptor = bindRtmpListener(rtmpIo, cfg, boxes_);
  boost::system::error_code portEc;
  const int rtmpPort = acceptor.local_endpoint(portEc).port();

  log.info("Proxy prêt. Dans OBS, règle le flux ainsi :");
  log.info("    Service     : Personnalisé");
  log.info("    Serveur     : rtmp://localhost:{}/live", rtmpPort);
  // The ingest key itself stays out of the console: it is the log's view.
  if (cfg.ingestKey.empty())
    log.info("    Clé de flux : peu importe (ex: test)");
  else
    log.info("    Clé de flux : la clé donnée dans Paramètres → Clé de flux pour OBS");
  log.info("");
  log.info("CONTRÔLE DU DÉLAI : tape un nombre de secondes puis Entrée.");
  log.info("    Ex: 10  -> différé de 10 s     |     0 -> retour au direct");
  log.info("");
  log.info("En attente de la connexion d'OBS...");

  startAll();
  auto& s = *s_;

  // The RTMP server: one relay handler per OBS connection.
  relay::RelayDeps relayDeps;
  relayDeps.status = &s.status;
  relayDeps.config = [&s] { return s.config.get(); };
  relayDeps.fetchStreamKey = s.twitch->streamKeyProvider();
  relayDeps.log = opts_.log;
  relayDeps.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &s.clock);
  relayDeps.ring = s.ctx->published;
  relayDeps.drains = s.drains;
  rtmp::ServerOptions rtmpOpt;
  rtmpOpt.peerBandwidth = 786432;
  s.rtmp = std::make_unique<rtmp::Server>(relay::makeHandlerFactory(std::move(relayDeps)),
                                          opts_.log, rtmpOpt);
  s.tasks.spawn([&s, &log, acc = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor))] {
    auto st = s.rtmp->serve(std::move(*acc));
    if (!st) log.error("Serveur RTMP arrêté : {}", st.error().message());
  });

  // Console and window opener.
  s.tasks.spawn(
      [&s, &log, console = std::shared_ptr<platform::ConsoleInput>(platform::makeConsoleInput())](
          std::stop_token stop) { readCommands(*console, stop, s.status, log); });
  s.tasks.spawn([this, &s](std::stop_token stop) {
    if (!control::waitForServer("127.0.0.1", s.controlPort, std::chrono::seconds(6), stop)) {
      if (!stop.stop_requested()) boxes_.fatalBox(kUiUnavailable);
      return;
    }
    s.window->open();
  });

  reportPorts(s.controlPort, s.hud ? s.hudPort : 0, rtmpPort);

  // The desktop's loop owns the main thread while it turns (tray icon,
  // windows); the signals are watched on a thread of their own. Without a
  // desktop the main thread only waits for the quit.
  std::thread signalThread([&io, desk = plat_.desktop.get()] {
    io.run();
    if (desk) desk->quit();
  });
  if (platform::Desktop* desk = plat_.desktop.get()) {
    if (auto st = desk->run(trayMenu(), {}); !st)
      log.info("Pas de bureau ({}) : pas d'icône de notification.", st.error().message());
    else
      quit();
  }
  signalThread.join();

  stopAll();
  log.info("Brivo arrêté.");
  return 0;
}

platform::TrayMenu Application::trayMenu() {
  platform::TrayMenu m;
  m.icon = asset("logo.png").value_or(std::string_view());
  m.tooltip = "Brivo — différé Twitch (en cours)";
  m.items.push_back({"Ouvrir le panneau de contrôle", "Afficher la fenêtre Brivo",
                     [this] { s_->tasks.spawn([this] { s_->window->open(); }); }});
  m.items.push_back({});
  m.items.push_back({"Quitter Brivo", "Arrêter l'application", [this] { quit(); }});
  return m;
}

void Application::startAll() {
  s_ = std::make_unique<Services>(opts_, plat_);
  auto& s = *s_;
  Logger& log = *opts_.log;
  const fs::path configPath = opts_.dataDir / "config.json";
  s.status.stHighlightsEnabled = opts_.config.highlights;
  s.status.hlMineOnly = opts_.config.highlightsMineOnly;

  // Both local servers are bound before any part is told their ports, so a
  // port of 0 (tests) is the system's choice everywhere. Another program
  // holding the control port would still answer the wait for the window, so
  // a failed bind is fatal at once. Connections wait in the backlog until
  // the servers start, once every route is known.
  s.control = control::makeControlServer({}, opts_.controlPort, opts_.log);
  if (auto st = s.control->listen(); !st)
    boxes_.fatalBox(std::string(kUiUnavailable) + "\n\nDétail technique : " + st.error().message());
  s.controlPort = s.control->port();
  s.hudPort = opts_.hudPort;
  if (gameCaps(opts_.config.game).hud) {
    s.hud = hud::makeHudServer({}, opts_.hudPort, opts_.log);
    if (auto st = s.hud->listen(); !st) {
      log.error("Serveur HUD arrêté : {}", st.error().message());
      s.hud.reset();
    } else {
      s.hudPort = s.hud->port();
    }
  }

  // Filler clip, generated in the background.
  s.filler.startupFiller();

  // Twitch account, companion service and chat.
  twitch::TwitchAuthDeps authDeps{s.config,
                                  configPath,
                                  *plat_.secrets,
                                  s.http,
                                  s.clock,
                                  log,
                                  *plat_.opener,
                                  twitchSettings(s.controlPort),
                                  [&s](const std::string& e) { relay::setRelayErr(s.status, e); },
                                  {},
                                  &s.tasks};
  s.companion = std::make_unique<companion::BotRemote>(
      companion::BotRemoteDeps{s.http, s.config, s.clock, log,
                               companion::loadOrCreateCredentials(
                                   opts_.dataDir / companion::kAccountFile, *plat_.secrets, log)});
  authDeps.afterSignIn.push_back([&s] { s.companion->registerChannel(); });
  authDeps.afterSignIn.push_back([&s] { s.companion->invalidateRemoteBotStatus(); });
  // Chat, when a feature wants it, moves to the channel of the new account.
  authDeps.afterSignIn.push_back([&s, lg = opts_.log] {
    if (auto st = s.chat->restart(); !st)
      lg->warn("Chat : reconnexion impossible : {}", st.error().message());
  });
  s.twitch = std::make_unique<twitch::TwitchAuth>(std::move(authDeps));
  s.chat = std::make_unique<twitch::ChatHub>(twitch::ChatHubDeps{
      [&s] { return s.config.get().twitchLogin; }, s.clock, log, twitch::chatServerFromEnv()});

  // The control server's own routes.
  s.window =
      std::make_unique<ControlWindow>(*plat_.opener, plat_.desktop.get(),
                                      opts_.dataDir / "window-profile", s.controlPort, opts_.log);
  control::CoreDeps core;
  core.baseDir = opts_.dataDir;
  core.config = &s.config;
  core.status = &s.status;
  core.secrets = plat_.secrets.get();
  core.opener = plat_.opener.get();
  core.log = opts_.log;
  core.port = s.controlPort;
  core.hudPort = s.hudPort;
  core.tasks = &s.tasks;
  core.filler.build = [&s](const fs::path& source) { return s.filler.buildClip(source); };
  core.filler.regenForDelay = [&s](int seconds) { s.filler.regenFillerForDelay(seconds); };
  core.registerChannel = [&s] { s.companion->registerChannel(); };
  core.openWindow = [&s] { s.window->open(); };
  control::registerCoreRoutes(s.controlRoutes, core);
  s.update = std::make_unique<update::UpdateService>(update::UpdateDeps{
      update::defaultOptions(opts_.dataDir), platform::makeInstallerLauncher(), &s.http, &s.tasks,
      opts_.log, [this] { quit(); }, update::latestFromService(*s.companion), &s.clock});
  s.update->registerRoutes(s.controlRoutes);

  // Features register their routes, subscribe to chat and start their tasks.
  s.ctx.reset(new FeatureContext{opts_.dataDir, s.controlRoutes, s.hudRoutes, s.controlPort,
                                 s.hudPort, *s.chat, *s.twitch, *s.companion, s.config, configPath,
                                 s.status, s.tasks, s.http, plat_, s.clock, opts_.log});
  for (auto& f : opts_.features) {
    if (auto st = f->start(*s.ctx); !st) {
      log.error("{} : démarrage impossible : {}", f->name(), st.error().message());
      continue;
    }
    s.started.push_back(f.get());
  }

  // Both local servers serve, now that every route is known.
  s.control->setRoutes(s.controlRoutes);
  if (auto st = s.control->start(); !st)
    boxes_.fatalBox(std::string(kUiUnavailable) + "\n\nDétail technique : " + st.error().message());
  if (s.hud && s.hudRoutes.empty()) {
    s.hud->stop();
    s.hud.reset();
  } else if (s.hud) {
    s.hud->setRoutes(s.hudRoutes);
    if (auto st = s.hud->start(); !st) log.error("Serveur HUD arrêté : {}", st.error().message());
  }
}

void Application::reportPorts(int control, int hud, int rtmp) {
  Logger& log = *opts_.log;
  log.info("Ports d'écoute : contrôle {}, HUD {}, RTMP {}.", control,
           hud ? std::to_string(hud) : std::string("aucun"), rtmp);
  if (opts_.portsFile.empty()) return;
  nlohmann::json j = {{"control", control}, {"rtmp", rtmp}};
  j["hud"] = hud ? nlohmann::json(hud) : nlohmann::json(nullptr);
  if (auto st = writeFileAtomic(opts_.portsFile, j.dump() + "\n", 0644); !st)
    log.warn("Écriture de {} impossible : {}", opts_.portsFile.string(), st.error().message());
}

void Application::stopAll() {
  if (!s_) return;
  auto& s = *s_;
  if (s.rtmp) s.rtmp->stop();
  if (s.hud) s.hud->stop();
  if (s.control) s.control->stop();
  for (auto it = s.started.rbegin(); it != s.started.rend(); ++it) (*it)->stop();
  s.started.clear();
  if (s.chat) s.chat->stop();
  s.ffmpeg.cancelAll();  // a render in progress is killed, not waited for
  s.tasks.stop();
  // Every OBS connection has closed with the RTMP server's task: the tails
  // they left airing end here.
  s.drains->endAll();
  s.filler.waitIdle();
  s_.reset();
}

}  // namespace brivo::app
