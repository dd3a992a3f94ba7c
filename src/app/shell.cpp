#include "app/shell.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/assets.h"
#include "common/strings.h"
#include "platform/fileio.h"
#include "platform/http_client.h"

namespace brivo::app {
namespace fs = std::filesystem;

fs::path dataDirFrom(const std::string& localAppData, const fs::path& userDataHome,
                     const fs::path& tempDir) {
  // UTF-8 on Windows too: the program declares UTF-8 as its code page.
  if (!localAppData.empty()) return platform::pathFromUtf8(localAppData) / "Brivo";
  if (!userDataHome.empty()) return userDataHome / "Brivo";
  return tempDir / "Brivo";
}

fs::path dataDir() {
  const char* e = std::getenv("LOCALAPPDATA");
  return dataDirFrom(e ? e : "", platform::userDataHome(), platform::tempDir());
}

std::string usageText() {
  return "Usage de brivo :\n"
         "  -console\n    \tafficher le journal dans une console (Windows)\n"
         "  -fps int\n    \tfps pour le test du filler (default 60)\n"
         "  -genfiller\n    \tgénérer le filler et afficher ses stats puis quitter\n"
         "  -h int\n    \thauteur pour le test du filler (default 1080)\n"
         "  -parsedemo string\n    \tparser une démo .dem et afficher l'historique puis quitter "
         "(test)\n"
         "  -w int\n    \tlargeur pour le test du filler (default 1920)\n";
}

Result<Flags> parseFlags(const std::vector<std::string>& args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') return errorf("argument inattendu : {}", a);
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::optional<std::string> val;
    if (auto eq = a.find('='); eq != std::string::npos) {
      val = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "help") {
      f.help = true;
      continue;
    }
    if (a == "console" && !val) {
      f.console = true;
      continue;
    }
    if (a == "genfiller") {
      if (!val)
        f.genfiller = true;
      else if (*val == "true" || *val == "1")
        f.genfiller = true;
      else if (*val == "false" || *val == "0")
        f.genfiller = false;
      else
        return errorf("valeur invalide pour -genfiller : {}", *val);
      continue;
    }
    if (a != "w" && a != "h" && a != "fps" && a != "parsedemo")
      return errorf("option inconnue : -{}", a);
    if (!val) {
      if (i + 1 >= args.size()) return errorf("l'option -{} attend une valeur", a);
      val = args[++i];
    }
    if (a == "parsedemo") {
      f.parsedemo = *val;
      continue;
    }
    int n = 0;
    auto [p, ec] = std::from_chars(val->data(), val->data() + val->size(), n);
    if (ec != std::errc() || p != val->data() + val->size())
      return errorf("valeur invalide pour -{} : {}", a, *val);
    (a == "w" ? f.w : a == "h" ? f.h : f.fps) = n;
  }
  return f;
}

ConsoleParse parseDelayLine(std::string_view line, DelayCommand& out) {
  auto t = trimSpace(line);
  if (t.empty()) return ConsoleParse::Empty;
  auto secs = parseDelaySeconds(t);
  if (!secs) return ConsoleParse::Invalid;
  out.seconds = *secs;
  return ConsoleParse::Ok;
}

void readCommands(platform::ConsoleInput& in, std::stop_token stop, StatusValues& st, Logger& log) {
  while (auto line = in.readLine(stop)) applyConsoleLine(*line, st, log);
}

namespace {
// "dump" or "dump N" (whole seconds from 1); nullopt: not a dump command.
// An invalid N gives the command with 0 seconds.
std::optional<std::optional<int>> parseDumpLine(std::string_view t) {
  if (t.substr(0, 4) != "dump") return std::nullopt;
  auto rest = trimSpace(t.substr(4));
  if (rest.empty()) return std::optional<int>();
  if (rest.size() == t.size() - 4) return std::nullopt;  // "dumpx": not ours
  int n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size() || n < 1) return std::optional<int>(0);
  return std::optional<int>(n);
}
}  // namespace

void applyConsoleLine(std::string_view line, StatusValues& st, Logger& log) {
  if (auto dump = parseDumpLine(trimSpace(line))) {
    if (*dump && **dump == 0) {
      log.warn(
          "Entrée invalide '{}'. Tape dump ou dump suivi d'un nombre de secondes (ex: dump 5).",
          std::string(trimSpace(line)));
      return;
    }
    (void)dumpAndLog(st, *dump, log);
    return;
  }
  DelayCommand cmd;
  switch (parseDelayLine(line, cmd)) {
    case ConsoleParse::Empty:
      return;
    case ConsoleParse::Invalid:
      log.warn("Entrée invalide '{}'. Tape un nombre de secondes (ex: 30, ou 0 pour le direct).",
               std::string(trimSpace(line)));
      return;
    case ConsoleParse::Ok:
      break;
  }
  auto applied = requestDelay(st, cmd.seconds);
  if (applied.capped) log.warn("Délai plafonné à {} s.", kMaxDelaySeconds);
  if (applied.seconds > 0)
    log.info(
        ">>> Délai réglé sur {:.1f} s — montée en différé (gel le temps de remplir le tampon).",
        applied.seconds);
  else
    log.info(">>> Délai réglé sur 0 s (DIRECT) — rattrapage du retard en cours...");
}

std::string listenAddress(const std::string& listenAddr) {
  std::string port = "1935";
  // host:port, with [v6]:port; the host is ignored.
  auto colon = listenAddr.rfind(':');
  if (colon != std::string::npos) {
    std::string host = listenAddr.substr(0, colon);
    bool bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
    bool ok = bracketed || host.find(':') == std::string::npos;
    if (ok && (!bracketed || host.size() >= 2)) port = listenAddr.substr(colon + 1);
  }
  return "127.0.0.1:" + port;
}

std::string portInUseMessage(const std::string& port, const std::string& detail) {
  return "Brivo n'a pas pu démarrer : le port " + port +
         " est déjà utilisé par un autre programme.\n\n"
         "Cause probable : une autre instance de Brivo tourne déjà, ou un autre logiciel de "
         "streaming / RTMP (Tardivo, un serveur RTMP local…).\n\n"
         "Ferme ce programme — ou redémarre le PC — puis relance Brivo.\n\n"
         "Détail technique : " +
         detail;
}

void MessageBoxes::messageBox(const std::string& title, const std::string& text, unsigned flags) {
  d_.messageBox(title, text, flags);
}

void MessageBoxes::fatalBox(const std::string& text) {
  log_->error("ERREUR FATALE : {}", text);
  d_.messageBox("Brivo — impossible de démarrer", text, 0x50010);
  exit_(1);
  std::abort();  // exit_ must not return
}

void MessageBoxes::infoBoxOnce(const std::string& title, const std::string& text) {
  bool expected = false;
  if (!infoBoxShown_.compare_exchange_strong(expected, true)) return;
  d_.messageBox(title, text, 0x50040);
}

void ControlWindow::open() {
  bool expected = false;
  if (!windowOpen_.compare_exchange_strong(expected, true)) return;
  std::string url = "http://localhost:" + std::to_string(port_);
  Status shown = Error("aucun bureau");
  if (desktop_) {
    platform::WindowOptions w;
    w.url = url;
    w.title = "Brivo — Twitch Delay Control";
    w.width = 760;
    w.height = 880;
    w.icon = asset("logo.png").value_or(std::string_view());
    w.profileDir = profileDir_;
    w.onOpen = [log = log_] { log->info("Fenêtre de contrôle ouverte."); };
    shown = desktop_->runWindow(w);
  }
  if (!shown) {
    log_->info("Fenêtre de contrôle impossible : {}", shown.error().message());
    if (auto s = opener_.openUrl(url); s)
      log_->info("Panneau de contrôle ouvert dans le navigateur par défaut : {}", url);
    else
      log_->warn("Pas d'affichage : interface disponible sur {} (navigateur : {})", url,
                 s.error().message());
  }
  windowOpen_.store(false);
}

bool handOverToRunningInstance(const std::string& host, int port, Logger& log) {
  http::Limits lim;
  lim.timeout = std::chrono::milliseconds(1500);
  lim.maxBody = 64 * 1024;
  http::Client cli(lim);
  const std::string base = "http://" + host + ":" + std::to_string(port);
  auto res = cli.get(base + "/status", {}, lim);
  if (!res) return false;
  http::Request show;
  show.method = "POST";
  show.url = base + "/show";
  show.headers = {{"Content-Type", "text/plain"}};
  show.limits = lim;
  (void)cli.send(show);
  log.info("Une instance de Brivo tourne déjà : sa fenêtre a été réouverte, ce process s'arrête.");
  return true;
}

}  // namespace brivo::app
