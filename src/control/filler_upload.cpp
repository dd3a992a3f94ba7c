// POST /filler-upload: a new filler source, streamed to disk (never held in
// memory), rendered into the filler clip and published.
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "control/answers.h"
#include "control/core_state.h"

namespace brivo::control {
namespace fs = std::filesystem;

namespace {

std::string errnoText() {
  int e = errno;
  return e ? std::error_code(e, std::generic_category()).message() : "erreur d'écriture";
}

fs::path tempUploadPath(const fs::path& dir) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return dir / ("filler_source.upload-" + std::to_string(rd()) + "-" +
                std::to_string(counter.fetch_add(1)) + ".tmp");
}

// The multipart body as it streams in: the first part named "file" that
// carries a file name goes to a temporary file, the rest is only counted.
struct UploadSink {
  fs::path dir;
  fs::path tmp;
  std::ofstream out;
  std::string uploadName;
  bool haveFile = false;
  bool inFile = false;
  bool tooBig = false;
  uint64_t total = 0;
  std::optional<std::string> createErr, copyErr;

  bool header(const httplib::MultipartFormData& part) {
    inFile = false;
    if (haveFile || part.name != "file" || part.filename.empty()) return true;
    haveFile = true;
    uploadName = part.filename;
    tmp = tempUploadPath(dir);
    errno = 0;
    out.open(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      createErr = errnoText();
      return false;
    }
    inFile = true;
    return true;
  }
  bool content(const char* data, size_t n) {
    total += n;
    if (total > kMaxFillerUpload) {
      tooBig = true;
      return false;
    }
    if (!inFile) return true;
    errno = 0;
    out.write(data, std::streamsize(n));
    if (!out) {
      copyErr = errnoText();
      return false;
    }
    return true;
  }
  ~UploadSink() {
    if (out.is_open()) out.close();
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
  }
};

void routeUpload(CoreState& s, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
  auto missing = [&] {
    res.set_header("Connection", "close");  // the rest of the body stays unread
    answerText(res, 400, "fichier manquant");
  };
  if (req.has_header("Content-Length")) {
    const std::string v = req.get_header_value("Content-Length");
    char* end = nullptr;
    errno = 0;
    unsigned long long len = std::strtoull(v.c_str(), &end, 10);
    if (errno == ERANGE || len > kMaxFillerUpload) return missing();
  }
  if (!req.is_multipart_form_data()) return missing();

  UploadSink sink;
  sink.dir = s.d.baseDir;
  bool read = reader([&](const httplib::MultipartFormData& part) { return sink.header(part); },
                     [&](const char* data, size_t n) { return sink.content(data, n); });
  if (sink.createErr) {
    res.set_header("Connection", "close");
    return answerText(res, 500, "création fichier : " + *sink.createErr);
  }
  if (sink.copyErr) {
    res.set_header("Connection", "close");
    return answerText(res, 500, "copie : " + *sink.copyErr);
  }
  if (!read || sink.tooBig || !sink.haveFile) return missing();
  sink.out.close();
  if (!sink.out) return answerText(res, 500, "copie : " + errnoText());

  const std::string stored = fillerStoredName(sink.uploadName);
  std::error_code ec;
  fs::rename(sink.tmp, s.d.baseDir / stored, ec);
  if (ec) return answerText(res, 500, "copie : " + ec.message());
  sink.tmp.clear();

  if (!s.d.filler.build) return answerText(res, 500, "FFmpeg : génération du filler indisponible");
  relay::BuiltClip built = s.d.filler.build(s.d.baseDir / stored);
  if (built.failed == relay::BuiltClip::Stage::generate || (!built.ok() && built.failed == relay::BuiltClip::Stage::none))
    return answerText(res, 500, "FFmpeg : " + built.error.message());
  if (!built.ok()) return answerText(res, 500, "lecture du clip : " + built.error.message());

  relay::FillerPtr filler = built.clip;
  size_t frames = filler ? filler->frames.size() : 0;
  s.d.status->activeFiller.store(filler);
  s.d.status->stFillerEnabled.store(true);
  {
    std::lock_guard lk(s.saveMu);
    Config next = s.d.config->get();
    next.fillerFile = stored;
    if (auto st = s.saveAndPublish(next); !st) s.d.config->set(next);  // a save error is ignored
  }
  s.d.log->info(">>> [web] Filler remplacé : {} ({} frames)", sink.uploadName, frames);
  int64_t delayNs = s.d.status->delayNs.load();
  if (delayNs >= 1'000'000'000 && s.d.filler.regenForDelay)
    s.d.filler.regenForDelay(static_cast<int>(delayNs / 1'000'000'000));
  answerJson(res, {{"name", sink.uploadName}, {"file", stored}, {"frames", frames}});
}

}  // namespace

void registerFillerUpload(Routes& routes, std::shared_ptr<CoreState> s) {
  routes.handleStream("/filler-upload", Methods::Post,
                      [s](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { routeUpload(*s, req, res, reader); });
}

}  // namespace brivo::control
