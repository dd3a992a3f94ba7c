/*
 * Finds an ffmpeg program, runs it as a child process and reads figures out of the text it prints.
 * Runs go through exec, which asks ffmpegPath for the program; the first such call does the search
 * under a lock and later ones reuse the answer. runFFmpeg folds the status and output of a run
 * into one error, while the two probes hand the output to the parse functions. One stop source is
 * shared by the runs of a tool and is not renewed, so cancelAll is final for that object.
 */
#include "relay/ffmpeg.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>

#include "common/files.h"
#include "common/strings.h"
#include "platform/crypto.h"
#include "platform/fileio.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace brivo::relay {
namespace fs = std::filesystem;

namespace {

// The comparison is strict: a file of this size or less is passed over, so a stub or a badly cut
// copy does not end the search.
constexpr std::uintmax_t kMinCachedSize = 1000000;

// The time limit is tested first, so a run stopped for it is reported that way whatever exit code
// came with it.
std::string runError(const platform::ProcessResult& r) {
  if (r.timedOut) return "délai dépassé";
  if (r.exitCode < 0) return "arrêté par un signal";
  return fmt::format("code de sortie {}", r.exitCode);
}

}  // namespace

// The leading comma and the two-digit minimum keep hexadecimal tags such as "0x31637661" from
// being taken for a size. Five digits at most also keep std::stoi in range.
MediaSize parseMediaResolution(std::string_view text) {
  static const std::regex re(R"(, (\d{2,5})x(\d{2,5}))");
  std::match_results<std::string_view::const_iterator> m;
  MediaSize s;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return s;
  s.width = std::stoi(m[1].str());
  s.height = std::stoi(m[2].str());
  s.found = s.width > 0 && s.height > 0;
  // "00" matches the pattern too; both sides are cleared so that a caller never gets half a size.
  if (!s.found) s.width = s.height = 0;
  return s;
}

// "29.97 fps" gives 30, "15 fps" is raised to 24 and "240 fps" is lowered to 120.
MediaRate parseMediaFPS(std::string_view text) {
  static const std::regex re(R"((\d+(?:\.\d+)?) fps)");
  std::match_results<std::string_view::const_iterator> m;
  MediaRate r;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return r;
  double v = std::strtod(m[1].str().c_str(), nullptr);
  // Without this test the clamp would turn a rate of 0 into a believable 24.
  if (!(v > 0)) return r;
  double rounded = std::floor(v + 0.5);
  r.fps = int(std::clamp(rounded, 24.0, 120.0));
  r.found = true;
  return r;
}

Result<std::string> sha256File(const fs::path& p) { return platform::sha256FileHex(p); }

Status downloadFile(const std::string& url, const fs::path& dest, Logger& log,
                    const std::string& expectedSha256) {
  if (dest.has_parent_path())
    if (auto s = makeDirs(dest.parent_path()); !s) return s;
  log.info("Téléchargement de FFmpeg depuis {} (cela peut prendre un moment au 1er lancement)...",
           url);
  // No practical time limit: the program is large and links can be slow.
  http::Limits lim;
  lim.timeout = std::chrono::hours(2);
  // The response is held in memory before it is written, hence a cap, here 1 GiB.
  lim.maxBody = size_t(1) << 30;
  auto resp = http::Client(lim).get(url, {}, lim);
  if (!resp) return resp.error();
  if (resp->status != 200) return errorf("HTTP {}", resp->status);
  fs::path part = dest;
  part += ".part";
  if (auto s = writeFileAtomic(part, resp->body, 0755); !s) {
    std::error_code ec;
    fs::remove(part, ec);
    return s;
  }
  // The digest is taken from the file on disk and before the rename, so a mismatch leaves an
  // existing `dest` untouched.
  if (!expectedSha256.empty()) {
    auto sum = sha256File(part);
    if (!sum || *sum != toLower(expectedSha256)) {
      std::error_code ec;
      fs::remove(part, ec);
      if (!sum) return sum.error();
      return errorf("empreinte SHA-256 inattendue ({})", *sum);
    }
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) {
    fs::remove(part, ec);
    return errorf("rename {} : {}", platform::pathText(dest), ec.message());
  }
  log.info("FFmpeg installé dans {}", platform::pathText(dest));
  return {};
}

FFmpegTool::FFmpegTool(FFmpegOptions opt, LoggerPtr log)
    : opt_(std::move(opt)), log_(std::move(log)) {
  if (!log_) log_ = makeNullLogger();
}

// The lock is held during the search, download included, so two first callers cannot both fetch.
// The answer is kept for the life of the object, even the bare "ffmpeg" fallback.
std::string FFmpegTool::ffmpegPath() {
  std::lock_guard lk(resolveMu_);
  if (!resolved_) resolved_ = resolveFFmpeg();
  return *resolved_;
}

std::string FFmpegTool::resolveFFmpeg() {
  std::error_code ec;
  if (!opt_.programDir.empty()) {
    fs::path shipped = opt_.programDir / opt_.bundledName;
    // On error file_size returns the largest uintmax_t, which would pass the size test; the final
    // !ec rejects that case.
    if (fs::is_regular_file(shipped, ec) && fs::file_size(shipped, ec) > kMinCachedSize && !ec) {
      log_->info("FFmpeg livré avec Brivo : {}", platform::pathText(shipped));
      return platform::pathText(shipped);
    }
  }
  fs::path cached = opt_.dataDir / opt_.bundledName;
  if (fs::is_regular_file(cached, ec) && fs::file_size(cached, ec) > kMinCachedSize && !ec) {
    if (opt_.pinnedSha256.empty()) return platform::pathText(cached);
    // A mismatch or a failed read drops this candidate only: the search goes on to PATH, and a
    // successful download would replace the file.
    auto sum = sha256File(cached);
    if (sum && *sum == toLower(opt_.pinnedSha256)) return platform::pathText(cached);
    log_->warn("FFmpeg en cache ignoré ({}) : empreinte SHA-256 inattendue.",
               platform::pathText(cached));
  }
  if (std::string p = platform::findInPath("ffmpeg"); !p.empty()) {
    log_->info("FFmpeg trouvé dans le PATH : {}", p);
    return p;
  }
  if (opt_.allowDownload) {
    // Missing settings become a Status like a failed download, so the three cases share the error
    // line below.
    Status st =
        opt_.pinnedSha256.empty()
            ? Status(Error(
                  "aucune empreinte SHA-256 de référence configurée : téléchargement désactivé"))
        : opt_.downloadUrl.empty()
            ? Status(Error("adresse de téléchargement inconnue"))
            : downloadFile(opt_.downloadUrl, cached, *log_, opt_.pinnedSha256);
    if (st) return platform::pathText(cached);
    log_->error("Téléchargement de FFmpeg échoué : {}", st.error().message());
  }
  log_->warn(
      "FFmpeg introuvable (cache / PATH / téléchargement) : la génération du filler échouera tant "
      "qu'il n'est pas disponible.");
  return "ffmpeg";
}

FFmpegRun FFmpegTool::exec(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                           FFmpegPriority priority) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(ffmpegPath());
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions po;
  po.timeout = timeout;
  po.background = priority == FFmpegPriority::background;
  po.cancel = cancel_.get_token();
  // Tested after ffmpegPath, which can take long: a stop requested meanwhile prevents the start.
  if (po.cancel.stop_requested()) return {Error("arrêt en cours"), {}};
  auto r = platform::runProcess(argv, po);
  if (!r) return {r.error(), {}};
  // Must come before the exit code test, or a run killed by cancelAll would be reported as an
  // ffmpeg failure.
  if (r->cancelled) return {Error("arrêt en cours"), {}};  // its output says nothing useful
  if (r->exitCode != 0 || r->timedOut) return {Error(runError(*r)), std::move(r->output)};
  return {okStatus(), std::move(r->output)};
}

void FFmpegTool::cancelAll() { cancel_.request_stop(); }

Status FFmpegTool::runFFmpeg(const std::vector<std::string>& args, FFmpegPriority priority) {
  auto r = exec(args, std::chrono::milliseconds(0), priority);
  if (!r.status) return errorf("ffmpeg : {}\n{}", r.status.error().message(), r.output);
  return {};
}

// The status is dropped. If ffmpeg cannot start, the text is empty and the parsers answer with
// found left false.
std::string FFmpegTool::probe(const fs::path& path) {
  // Without an output file ffmpeg always fails; only its report is read.
  return exec({"-hide_banner", "-i", platform::pathText(path)}, std::chrono::seconds(60)).output;
}

// Each probe is a run of its own: asking for both size and rate of a file starts ffmpeg twice.
MediaSize FFmpegTool::mediaResolution(const fs::path& path) {
  return parseMediaResolution(probe(path));
}

MediaRate FFmpegTool::mediaFPS(const fs::path& path) { return parseMediaFPS(probe(path)); }

}  // namespace brivo::relay
