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
#include "common/ports.h"
#include "common/status.h"
#include "platform/platform.h"

namespace asio = boost::asio;
using namespace brivo;

namespace {

[[noreturn]] void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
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
  StatusValues status;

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

  // 6. Filler test mode.
  if (flags->genfiller) {
    if (cfg.fillerFile.empty()) {
      log->error("Renseigne le chemin de ton image dans config.json (champ fillerFile).");
      return 1;
    }
    log->error("Génération échouée : génération du filler indisponible dans cette version");
    return 1;
  }

  // 7. Stream key.
  if (cfg.streamKey.empty() || cfg.streamKey == kStreamKeyPlaceholder)
    log->warn("Clé de stream Twitch non configurée : l'écran de configuration la demandera.");

  // 8. Single instance.
  if (app::handOverToRunningInstance("localhost", controlPort(), *log)) exitNow(0);

  // 9. RTMP listener: always on loopback.
  asio::io_context io;
  std::string addr = app::listenAddress(cfg.listenAddr);
  std::string port = addr.substr(addr.rfind(':') + 1);
  asio::ip::tcp::acceptor acceptor(io);
  {
    asio::ip::tcp::resolver res(io);
    boost::system::error_code ec;
    auto eps = res.resolve("127.0.0.1", port, asio::ip::resolver_base::numeric_host |
                                                  asio::ip::resolver_base::numeric_service, ec);
    if (ec || eps.empty())
      boxes.fatalBox("Adresse d'écoute invalide (" + addr + ") :\n" +
                     (ec ? ec.message() : std::string("aucune adresse")));
    auto ep = eps.begin()->endpoint();
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) boxes.fatalBox(app::portInUseMessage(port, "listen tcp " + addr + ": " + ec.message()));
  }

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

  // 16. Console delay command.
  std::thread([&] { app::readCommands(std::cin, status, *log); }).detach();

  // 17. The tray loop owns the main thread; without a tray the process runs
  // until it is stopped.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return false; });
  return 0;
}
