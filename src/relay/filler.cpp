/*
 * Turns a still image or a video into a short FLV clip, loads it into memory and publishes it for
 * the relay to loop. The free functions build the ffmpeg filter and arguments, and generateFiller
 * runs them; FillerService adds the read-back, the background tasks and the publishing. Its builds
 * share one output file, so regenMu_ covers both the render and the read. regenGen_ numbers the
 * regeneration requests: a task that finds a newer number does not publish its clip.
 */
#include "relay/filler.h"

#include <system_error>
#include <thread>

#include "common/assets.h"
#include "common/files.h"
#include "common/strings.h"

namespace brivo::relay {
namespace fs = std::filesystem;

bool isImageFile(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "shots.png/clip" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  std::string ext = toLower(path.substr(dot));
  return ext == ".bmp" || ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" ||
         ext == ".webp";
}

// Two parsers read the value in turn: the graph parser removes the quotes, then the option parser
// removes the backslashes. The escapes are therefore applied innermost first. For example, it's
// becomes it\'s after the first loop and 'it\'\''s' after the second.
std::string quoteFilterValue(std::string_view value) {
  // Option level: backslash, quote and the ':' separator are escaped.
  std::string opt;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == ':') opt += '\\';
    opt += c;
  }
  // Graph level: everything inside quotes is literal except the quote
  // itself, which is written as '\'' (close, escaped quote, reopen).
  std::string out = "'";
  for (char c : opt) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// This third level is the innermost, so it is applied before the other two: 50% becomes 50\% here
// and '50\\%' once quoted.
std::string quoteDrawtext(std::string_view text) {
  // drawtext expands "%{…}" and takes "\x" as x.
  std::string lit;
  for (char c : text) {
    if (c == '\\' || c == '%') lit += '\\';
    lit += c;
  }
  return quoteFilterValue(lit);
}

// A 1000x1000 source in a 1920x1080 frame is scaled to 1080x1080, then padded by (1920-1080)/2 =
// 420 pixels on each side.
std::string fillerScaleFilter(int width, int height, int fps) {
  return fmt::format(
      "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,fps={},"
      "format=yuv420p",
      width, height, width, height, fps);
}

std::string fillerTextFilter(const fs::path& font, std::string_view text, int height) {
  return fmt::format(
      ",drawtext=fontfile={}:text={}:fontcolor=white:fontsize={}:box=1:boxcolor=0x12141a@0.7:"
      "boxborderw=18:x=(w-text_w)/2:y=h*0.86",
      quoteFilterValue(font.generic_string()), quoteDrawtext(text), height / 20);
}

std::vector<std::string> fillerArgs(const fs::path& source, const fs::path& output, int fps,
                                    const std::string& filter) {
  // Renders reuse the same output name, and nobody is there to answer ffmpeg's overwrite question.
  std::vector<std::string> a{"-y"};
  const char* silence = "anullsrc=channel_layout=stereo:sample_rate=48000";
  // A looped image and the generated silence both have no end, so -t sets the length of the clip:
  // 4 s. A video is cut at 30 s, and -shortest ends the clip sooner when the video does, since the
  // silence would otherwise run on.
  if (isImageFile(source.string())) {
    a.insert(a.end(),
             {"-loop", "1", "-i", source.string(), "-f", "lavfi", "-i", silence, "-t", "4"});
  } else {
    a.insert(a.end(),
             {"-i", source.string(), "-f", "lavfi", "-i", silence, "-t", "30", "-shortest"});
  }
  // Sound is mapped from input 1, the silence, so a video's own sound is left out. With -g equal
  // to the rate, keyframes are at most one second apart.
  a.insert(
      a.end(),
      {"-map",    "0:v:0",   "-map",     "1:a:0",        "-vf",     filter,  "-c:v",
       "libx264", "-preset", "veryfast", "-pix_fmt",     "yuv420p", "-g",    std::to_string(fps),
       "-c:a",    "aac",     "-b:a",     "128k",         "-ar",     "48000", "-ac",
       "2",       "-f",      "flv",      output.string()});
  return a;
}

namespace {

// Comparing with std::errc matches each platform's own codes, so these two causes read the same
// everywhere.
std::string statCause(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "fichier ou dossier introuvable";
  if (ec == std::errc::permission_denied) return "accès refusé";
  return ec.message();
}

}  // namespace

Status generateFiller(FFmpegTool& ff, Logger& log, const FillerRender& r) {
  std::error_code ec;
  auto stt = fs::status(r.source, ec);
  // A missing file can come back as a "not found" status with no error code; giving it one sends
  // both forms to the same message.
  if (!ec && !fs::exists(stt)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return errorf("source du filler introuvable ({}) : {}", r.source.string(), statCause(ec));

  std::string filter = fillerScaleFilter(r.width, r.height, r.fps);
  if (!r.text.empty()) {
    const fs::path* font = nullptr;
    for (const auto& f : r.fonts)
      if (fileExists(f)) {
        font = &f;
        break;
      }
    if (font) {
      filter += fillerTextFilter(*font, r.text, r.height);
    } else {
      std::string wanted = r.fonts.empty() ? std::string("(aucune)") : r.fonts.front().string();
      log.warn("Police {} introuvable : texte du délai non incrusté.", wanted);
    }
  }
  log.info("Génération du filler : {} -> {} ({}x{} @ {} fps)...", r.source.string(),
           r.output.string(), r.width, r.height, r.fps);
  auto run = ff.exec(fillerArgs(r.source, r.output, r.fps, filter), r.timeout);
  if (!run.status)
    return errorf("ffmpeg a échoué : {}\n{}", run.status.error().message(), run.output);
  return {};
}

// Each figure falls back by itself: width 1280 with height and rate at 0 gives 1280x1080 at 60.
FillerFormat fillerFormat(const Config& c) {
  FillerFormat f;
  if (c.fillerWidth != 0) f.width = c.fillerWidth;
  if (c.fillerHeight != 0) f.height = c.fillerHeight;
  if (c.fillerFps != 0) f.fps = c.fillerFps;
  return f;
}

// ---------------------------------------------------------------------------

FillerService::FillerService(RelayStatus& st, const ConfigStore& cfg, FFmpegTool& ff, LoggerPtr log,
                             FillerServiceOptions opt)
    : st_(st), cfg_(cfg), ff_(ff), log_(std::move(log)), opt_(std::move(opt)) {
  if (!log_) log_ = makeNullLogger();
}

// The tasks capture `this`, so they must finish before the members go. The status, configuration
// and ffmpeg objects are held by reference and must outlive the service.
FillerService::~FillerService() { waitIdle(); }

// When the group refuses the task, `fn` is not run and the request ends with this warning.
void FillerService::startTask(std::function<void()> fn) {
  if (!tasks_.spawn(std::move(fn))) log_->warn("Filler : rendu ignoré, arrêt en cours.");
}

void FillerService::waitIdle() { tasks_.waitIdle(); }

Status FillerService::writeDefaultImage() {
  auto png = asset(kDefaultFillerName);
  if (!png) return Error("image par défaut absente du programme");
  return writeFileAtomic(defaultImagePath(), *png, 0644);
}

fs::path FillerService::fillerSource() {
  std::string file = cfg_.get().fillerFile;
  if (!file.empty()) {
    fs::path p = opt_.dataDir / file;  // an absolute fillerFile stays as it is
    // A configured file that is missing is passed over without a log line here; startupFiller is
    // the one that warns about it.
    if (fileExists(p)) return p;
  }
  if (!writeDefaultImage()) return {};
  return defaultImagePath();
}

// Takes the lock, so it must not be called by code already holding regenMu_: std::mutex is not
// recursive. regenTask calls buildClipLocked for that reason.
BuiltClip FillerService::buildClip(const fs::path& source, const FillerFormat& f,
                                   const std::string& text) {
  std::lock_guard lk(regenMu_);
  return buildClipLocked(source, f, text);
}

BuiltClip FillerService::buildClipLocked(const fs::path& source, const FillerFormat& f,
                                         const std::string& text) {
  BuiltClip out;
  FillerRender r;
  r.source = source;
  r.output = generatedPath();
  r.width = f.width;
  r.height = f.height;
  r.fps = f.fps;
  r.text = text;
  r.fonts = opt_.fonts;
  r.timeout = opt_.renderTimeout;
  if (auto s = generateFiller(ff_, *log_, r); !s) {
    out.failed = BuiltClip::Stage::generate;
    out.error = s.error();
    return out;
  }
  auto clip = parseFLVFile(r.output);
  if (!clip) {
    out.failed = BuiltClip::Stage::read;
    out.error = clip.error();
    return out;
  }
  // The clip is a shared const object in memory, so a later render can overwrite the file while
  // readers still hold this one.
  out.clip = std::make_shared<const Filler>(std::move(*clip));
  return out;
}

BuiltClip FillerService::buildClip(const fs::path& source, const std::string& text) {
  return buildClip(source, fillerFormat(cfg_.get()), text);
}

void FillerService::regenFillerForDelay(int seconds) {
  // The number is taken in the caller, before the task starts, so requests rank by order of call
  // and not by which task gets the lock first.
  std::uint64_t g = ++regenGen_;
  startTask([this, g, seconds] { regenTask(g, seconds); });
}

void FillerService::regenTask(std::uint64_t g, int seconds) {
  // The lock is held for the whole run: a newer request waits here and the
  // superseded ones stop at once.
  std::lock_guard lk(regenMu_);
  // Say delays 10, 20 and 30 are requested while the first renders, as numbers 1, 2 and 3. Task 1
  // finishes its render but does not publish, task 2 stops here, and task 3 renders and publishes.
  if (regenGen_.load() != g) return;
  fs::path source = fillerSource();
  if (source.empty()) return;
  std::string text = seconds > 0 ? fmt::format("Différé de {} s", seconds) : std::string();

  BuiltClip b = buildClipLocked(source, fillerFormat(cfg_.get()), text);
  // On failure activeFiller is not touched, so the clip published before stays in use.
  if (!b.ok()) {
    if (b.failed == BuiltClip::Stage::generate)
      log_->error("Régénération du filler (texte délai) échouée : {}", b.error.message());
    else
      log_->error("Lecture du filler régénéré échouée : {}", b.error.message());
    return;
  }
  // The lock is still held: a request arriving between this test and the store can only publish
  // after it.
  if (regenGen_.load() != g) return;  // a newer request will publish
  st_.activeFiller.store(b.clip);
  log_->info("Filler régénéré (texte : \"{}\").", text);
}

void FillerService::startupFiller() {
  std::string file = cfg_.get().fillerFile;
  fs::path source;
  if (!file.empty() && fileExists(opt_.dataDir / file)) {
    source = opt_.dataDir / file;
  } else {
    if (!file.empty())
      log_->warn("Image de filler introuvable ({}) : utilisation de l'image par défaut.", file);
    else
      log_->info("Aucune image de filler configurée : utilisation de l'image par défaut.");
    if (auto s = writeDefaultImage(); !s)
      log_->error("Image de filler par défaut indisponible : {}", s.error().message());
    else
      source = defaultImagePath();
  }
  // No task is started in this case, so the filler is not switched on here.
  if (source.empty()) {
    log_->info("Aucun filler disponible (gel/spinner pendant la montée en différé).");
    return;
  }
  // A delay change made while this first clip renders asks for a newer clip
  // (with its text): that one must not be overwritten by this one.
  std::uint64_t g0 = regenGen_.load();
  // g0 has to be read outside the task. Read inside, it could already include a newer request, and
  // the textless clip would then replace that request's clip.
  startTask([this, source, g0] {
    BuiltClip b = buildClip(source, std::string());
    if (!b.ok()) {
      if (b.failed == BuiltClip::Stage::generate)
        log_->error("Filler indisponible : {}", b.error.message());
      else
        log_->error("Lecture du filler échouée : {}", b.error.message());
      return;
    }
    // The clip is stored before the flag is raised, so on the normal path the filler is not
    // switched on ahead of its clip.
    if (regenGen_.load() == g0) st_.activeFiller.store(b.clip);
    st_.stFillerEnabled.store(true);
    log_->info("Filler prêt : {} frames, boucle de {} ms.", b.clip->frames.size(),
               b.clip->durationMs);
  });
}

// Runs in the caller's thread and publishes nothing. Size and rate come from the arguments, not
// from the configuration, and there is no fallback to the built-in image: an empty fillerFile is
// an error.
int runGenFillerMode(FillerService& svc, const Config& cfg, int width, int height, int fps,
                     Logger& log) {
  if (cfg.fillerFile.empty()) {
    log.error("Renseigne le chemin de ton image dans config.json (champ fillerFile).");
    return 1;
  }
  BuiltClip b =
      svc.buildClip(svc.dataPath(cfg.fillerFile), FillerFormat{width, height, fps}, std::string());
  if (!b.ok()) {
    if (b.failed == BuiltClip::Stage::generate)
      log.error("Génération échouée : {}", b.error.message());
    else
      log.error("Parsing échoué : {}", b.error.message());
    return 1;
  }
  const Filler& f = *b.clip;
  // A sequence header pointer may be null; it then counts as 0 bytes and is logged as absent.
  auto size = [](const SharedBytes& s) { return s ? s->size() : size_t(0); };
  log.info("OK ! Clip généré : {}", kFillerGeneratedName);
  log.info("  Durée d'une boucle : {} ms", f.durationMs);
  log.info("  Frames (hors en-têtes) : {}", f.frames.size());
  log.info("  En-tête vidéo H.264 présent : {} ({} octets)", size(f.videoSeqHeader) > 0,
           size(f.videoSeqHeader));
  log.info("  En-tête audio AAC présent  : {} ({} octets)", size(f.audioSeqHeader) > 0,
           size(f.audioSeqHeader));
  return 0;
}

}  // namespace brivo::relay
