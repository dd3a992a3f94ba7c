#include "demostats/demo_file.h"

#include <fstream>

namespace brivo::demostats {

namespace {

// Demos of a full match stay well below this; a larger file is not read whole.
constexpr std::uintmax_t kMaxDemoBytes = 2ull << 30;

Result<std::vector<uint8_t>> readDemo(const std::filesystem::path& path, std::uintmax_t limit) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error(ec.message()).wrap("ouverture de " + path.filename().string());
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("ouverture impossible").wrap(path.filename().string());
  std::vector<uint8_t> bytes(size_t(std::min(size, limit)));
  f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  bytes.resize(size_t(f.gcount()));
  return bytes;
}

}  // namespace

Result<demo::DemoHistory> parseDemoFile(const std::filesystem::path& path, Logger& log) {
  auto bytes = readDemo(path, kMaxDemoBytes);
  if (!bytes) return bytes.error();
  demo::DemoHistory h;
  if (auto s = demo::parseDemoHistory(*bytes, h); !s)
    log.warn("Parse démo incomplet ({}) : {}", path.filename().string(), s.error().message());
  return h;
}

std::string demoFileMapName(const std::filesystem::path& path) {
  // The header is the first frame: the file's start is enough.
  auto bytes = readDemo(path, 1u << 20);
  return bytes ? demo::demoMapName(*bytes) : std::string();
}

void debugParseDemo(const std::filesystem::path& path, Logger& log, std::ostream& out) {
  demo::DemoHistory h;
  if (auto r = parseDemoFile(path, log); r) {
    h = std::move(*r);
  } else {
    log.error("Erreur parse : {}", r.error().message());
  }
  out << demo::demoHistoryJson(h);
  out.flush();
}

}  // namespace brivo::demostats
