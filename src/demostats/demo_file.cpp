#include "demostats/demo_file.h"

#include <fstream>

#include "platform/fileio.h"

namespace brivo::demostats {

namespace {

// A demo file read in pieces as the reader asks: a match's demo of hundreds
// of megabytes needs no more memory than its largest frame.
class FileInput : public demo::DemoInput {
 public:
  explicit FileInput(const std::filesystem::path& path) : f_(path, std::ios::binary) {}
  bool isOpen() const { return bool(f_); }
  Result<size_t> read(std::span<uint8_t> out) override {
    f_.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    if (f_.bad()) return Error("lecture impossible");
    return size_t(f_.gcount());
  }

 private:
  std::ifstream f_;
};

Result<std::unique_ptr<FileInput>> open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return Error(ec ? ec.message() : "pas un fichier")
        .wrap("ouverture de " + platform::pathText(path.filename()));
  auto in = std::make_unique<FileInput>(path);
  if (!in->isOpen()) return Error("ouverture impossible").wrap(platform::pathText(path.filename()));
  return in;
}

// The history of a demo file, and how its parse ended.
Result<demo::DemoHistory> parse(const std::filesystem::path& path, Logger& log, Status& ended) {
  auto in = open(path);
  if (!in) return in.error();
  demo::DemoHistory h;
  ended = demo::parseDemoHistory(**in, h);
  if (!ended)
    log.warn("Parse démo incomplet ({}) : {}", platform::pathText(path.filename()),
             ended.error().message());
  return h;
}

}  // namespace

Result<demo::DemoHistory> parseDemoFile(const std::filesystem::path& path, Logger& log) {
  Status ended;
  return parse(path, log, ended);
}

std::string demoFileMapName(const std::filesystem::path& path) {
  // The header is the first frame: the reader stops once it has it.
  auto in = open(path);
  return in ? demo::demoMapName(**in) : std::string();
}

Status debugParseDemo(const std::filesystem::path& path, Logger& log, std::ostream& out) {
  demo::DemoHistory h;
  Status ended;
  if (auto r = parse(path, log, ended); r) {
    h = std::move(*r);
  } else {
    log.error("Erreur parse : {}", r.error().message());
    ended = r.error();
  }
  out << demo::demoHistoryJson(h);
  out.flush();
  return ended;
}

}  // namespace brivo::demostats
