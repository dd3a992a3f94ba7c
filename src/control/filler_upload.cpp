// POST /filler-upload: a new filler source, streamed to disk (never held in
// memory), rendered into the filler clip and published.
#include <variant>

#include "control/answers.h"
#include "control/core_state.h"
#include "web/upload.h"

namespace brivo::control {
namespace fs = std::filesystem;

namespace {

void routeUpload(CoreState& s, const web::Request& req, web::Response& res, web::BodyReader& body) {
  web::UploadForm form;
  form.maxBytes = kMaxFillerUpload;
  form.place = [&](const std::string& sent) -> std::variant<fs::path, web::UploadRefusal> {
    return s.d.baseDir / fillerStoredName(sent);
  };
  auto received = web::receiveUpload(req, body, form);
  if (auto* r = std::get_if<web::UploadRefusal>(&received)) return web::answerRefusal(res, *r);
  auto& up = std::get<web::ReceivedUpload>(received);
  const std::string stored = fillerStoredName(up.sentName);
  if (auto st = up.file.commit(); !st)
    return answerText(res, 500, "copie : " + st.error().message());
  const std::string& uploadName = up.sentName;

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
  s.d.log->info(">>> [web] Filler remplacé : {} ({} frames)", uploadName, frames);
  if (!saved)
    return answerText(res, 500, "filler actif, mais écriture échouée : " + saved.error().message());
  int64_t delayNs = s.d.status->delayNs.load();
  if (delayNs >= 1'000'000'000 && s.d.filler.regenForDelay)
    s.d.filler.regenForDelay(static_cast<int>(delayNs / 1'000'000'000));
  answerJson(res, {{"name", uploadName}, {"file", stored}, {"frames", frames}});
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
