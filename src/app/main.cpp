// Brivo's entry: prepares the data directory, the log and the settings, then
// runs the application until it is asked to quit.
#include <iostream>
#include <string_view>

#include "app/application.h"
#include "app/shell.h"
#include "app/startup.h"
#include "common/config.h"
#include "common/files.h"
#include "common/ports.h"
#include "demostats/demo_file.h"
#include "platform/app_console.h"
#include "platform/platform.h"
#include "platform/process.h"

using namespace brivo;

namespace {

[[noreturn]] void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing this process was handed beyond its standard streams reaches
  // the programs it starts.
  platform::keepInheritedFromChildren();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-console" || std::string_view(argv[i]) == "--console")
      platform::showLogConsole();
  // 1. Data directory and log. Every file is named from the data directory;
  // the working directory is left as it was.
  std::filesystem::path dir = std::filesystem::absolute(app::dataDir());
  if (auto s = makeDirs(dir); !s) std::cerr << s.error().message() << "\n";
  LoggerPtr log = makeProcessLogger((dir / "brivo.log").string());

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

  // 3. Demo dump test mode.
  if (!flags->parsedemo.empty()) {
    // A script tells a demo it could not read whole by the exit code.
    Status s = demostats::debugParseDemo(std::filesystem::path(flags->parsedemo), *log, std::cout);
    return s ? 0 : 1;
  }

  // A Brivo already running only shows its window: the files it is writing
  // are not what an interrupted save left, and its settings are its own.
  if (!flags->genfiller && controlPort() != 0 &&
      app::handOverToRunningInstance("localhost", controlPort(), *log))
    return 0;

  // 4-5. Configuration, re-saved at once, after what an interrupted save
  // may have left.
  if (size_t n = removeAtomicWriteLeftovers(dir); n > 0)
    log->info("{} fichier(s) temporaire(s) d'une écriture interrompue supprimé(s).", n);
  Config cfg = app::loadStartupConfig(dir / "config.json", *plat.secrets, *log);

  // 6. Filler test mode.
  if (flags->genfiller) return app::runGenFiller(dir, cfg, *flags, log);

  app::AppOptions opts;
  opts.dataDir = dir;
  opts.log = log;
  opts.config = cfg;
  opts.controlPort = controlPort();
  opts.hudPort = hudPort();
  opts.portsFile = portsFile();
  opts.features = app::makeFeatures();
  app::Application application(std::move(opts), plat, boxes);
  return application.run();
}
