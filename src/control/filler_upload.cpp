// POST /filler-upload: a new filler source, streamed to disk (never held in
// memory), rendered into the filler clip and published.
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "control/answers.h"
#include "control/core_state.h"
#include "web/multipart.h"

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
// carries a file name goes to a temporary file, the rest is only read.
struct UploadSink {
  fs::path dir;
  fs::path tmp;
  std::ofstream out;
  std::string uploadName;
  bool haveFile = false;
  bool inFile = false;
  std::optional<std::string> createErr, copyErr;

  Status begin(const web::PartHeader& part) {
    inFile = false;
    if (haveFile || part.name != "file" || part.filename.empty()) return okStatus();
    haveFile = true;
    uploadName = part.filename;
    tmp = tempUploadPath(dir);
    errno = 0;
    out.open(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      createErr = errnoText();
      return Error(*createErr);
    }
    inFile = true;
    return okStatus();
  }
  Status content(std::string_view data) {
    if (!inFile) return okStatus();
    errno = 0;
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) {
      copyErr = errnoText();
      return Error(*copyErr);
    }
    return okStatus();
  }
  Status end() {
    inFile = false;
    return okStatus();
  }
  ~UploadSink() {
    if (out.is_open()) out.close();
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
  }
};

// Reads the whole body through `body` into the multipart parser. False when
// the body cannot be read (too large, connection lost) or is malformed.
bool readUpload(web::BodyReader& body, web::MultipartParser& parser, UploadSink& sink) {
  web::MultipartSink calls;
  calls.begin = [&](const web::PartHeader& h) { return sink.begin(h); };
  calls.data = [&](std::string_view d) { return sink.content(d); };
  calls.end = [&] { return sink.end(); };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) return parser.done();
    if (!parser.feed(std::string_view(buf.data(), *n), calls)) return false;
  }
}

void routeUpload(CoreState& s, const web::Request& req, web::Response& res, web::BodyReader& body) {
  auto missing = [&] {
    res.setHeader("Connection", "close");  // the rest of the body stays unread
    answerText(res, 400, "fichier manquant");
  };
  if (req.hasHeader("Content-Length")) {
    const std::string v = req.header("Content-Length");
    char* end = nullptr;
    errno = 0;
    unsigned long long len = std::strtoull(v.c_str(), &end, 10);
    if (errno == ERANGE || len > kMaxFillerUpload) return missing();
  }
  auto boundary = web::multipartBoundary(req.header("Content-Type"));
  if (!boundary) return missing();

  UploadSink sink;
  sink.dir = s.d.baseDir;
  web::MultipartParser parser(*boundary);
  bool read = readUpload(body, parser, sink);
  if (sink.createErr) {
    res.setHeader("Connection", "close");
    return answerText(res, 500, "création fichier : " + *sink.createErr);
  }
  if (sink.copyErr) {
    res.setHeader("Connection", "close");
    return answerText(res, 500, "copie : " + *sink.copyErr);
  }
  if (!read || !sink.haveFile) return missing();
  sink.out.close();
  if (!sink.out) return answerText(res, 500, "copie : " + errnoText());

  const std::string stored = fillerStoredName(sink.uploadName);
  std::error_code ec;
  fs::rename(sink.tmp, s.d.baseDir / stored, ec);
  if (ec) return answerText(res, 500, "copie : " + ec.message());
  sink.tmp.clear();

  if (!s.d.filler.build) return answerText(res, 500, "FFmpeg : génération du filler indisponible");
  relay::BuiltClip built = s.d.filler.build(s.d.baseDir / stored);
  if (built.failed == relay::BuiltClip::Stage::generate ||
      (!built.ok() && built.failed == relay::BuiltClip::Stage::none))
    return answerText(res, 500, "FFmpeg : " + built.error.message());
  if (!built.ok()) return answerText(res, 500, "lecture du clip : " + built.error.message());

  relay::FillerPtr filler = built.clip;
  size_t frames = filler ? filler->frames.size() : 0;
  s.d.status->activeFiller.store(filler);
  s.d.status->stFillerEnabled.store(true);
  // The clip plays from now on; the setting that brings it back at the next
  // start is saved, and a failed save is said as such.
  Status saved = s.modifyConfig([&](Config& next) {
    next.fillerFile = stored;
    return okStatus();
  });
  s.d.log->info(">>> [web] Filler remplacé : {} ({} frames)", sink.uploadName, frames);
  if (!saved)
    return answerText(res, 500, "filler actif, mais écriture échouée : " + saved.error().message());
  int64_t delayNs = s.d.status->delayNs.load();
  if (delayNs >= 1'000'000'000 && s.d.filler.regenForDelay)
    s.d.filler.regenForDelay(static_cast<int>(delayNs / 1'000'000'000));
  answerJson(res, {{"name", sink.uploadName}, {"file", stored}, {"frames", frames}});
}

}  // namespace

void registerFillerUpload(web::Routes& routes, std::shared_ptr<CoreState> s) {
  routes.handleStream(
      "/filler-upload", web::Methods::Post,
      [s](const web::Request& req, web::Response& res, web::BodyReader& body) {
        routeUpload(*s, req, res, body);
      },
      kMaxFillerUpload);
}

}  // namespace brivo::control
