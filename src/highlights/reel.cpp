#include "highlights/reel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/files.h"
#include "common/strings.h"
#include "platform/fileio.h"

namespace brivo::highlights {

namespace fs = std::filesystem;

// --- progress and command slot ---------------------------------------------

bool Progress::tryBegin() {
  std::lock_guard lk(mu_);
  if (s_.running) return false;
  s_ = Snapshot{true, 0, 0, "Préparation…"};
  return true;
}
void Progress::restart() {
  std::lock_guard lk(mu_);
  s_ = Snapshot{true, 0, 0, "Préparation…"};
}
void Progress::set(int total) {
  std::lock_guard lk(mu_);
  s_.total = total;
}
void Progress::step(const std::string& label) {
  std::lock_guard lk(mu_);
  ++s_.cur;
  if (!label.empty()) s_.label = label;
}
void Progress::end() {
  std::lock_guard lk(mu_);
  s_.running = false;
  s_.label = "Terminé";
}
bool Progress::busy() const {
  std::lock_guard lk(mu_);
  return s_.running;
}
Progress::Snapshot Progress::snapshot() const {
  std::lock_guard lk(mu_);
  return s_;
}

int progressPercent(const Progress::Snapshot& s) {
  if (s.total <= 0) return 0;
  return std::min(100, static_cast<int>(static_cast<long long>(s.cur) * 100 / s.total));
}

void CastSlot::push(std::string cmd, std::string url) {
  std::lock_guard lk(mu_);
  ++c_.id;
  c_.cmd = std::move(cmd);
  c_.url = std::move(url);
}
CastSlot::Command CastSlot::get() const {
  std::lock_guard lk(mu_);
  return c_;
}

// --- names and paths -------------------------------------------------------

std::string dayName(std::chrono::system_clock::time_point t) {
  const auto lt = platform::localTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
}

fs::path dayDir(const fs::path& hlDir, std::chrono::system_clock::time_point t) {
  return hlDir / dayName(t);
}

std::string concatList(const std::vector<fs::path>& clips) {
  std::string out;
  for (const auto& c : clips) {
    std::string p = platform::pathText(c);
    std::replace(p.begin(), p.end(), '\\', '/');
    out += "file '";
    for (char ch : p) {
      if (ch == '\'')
        out += "'\\''";
      else
        out += ch;
    }
    out += "'\n";
  }
  return out;
}

std::optional<fs::path> safeVideoPath(const fs::path& hlDir, std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Cleaned as a rooted path: ".." at the root stays at the root.
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      // A drive, a stream name or a NUL has no place in a file name here.
      if (cur.find(':') != std::string::npos || cur.find('\0') != std::string::npos) return false;
      parts.push_back(cur);
    }
    cur.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  if (!flush() || parts.empty()) return std::nullopt;
  fs::path p = hlDir;
  for (const auto& s : parts) p /= platform::pathFromUtf8(s);
  if (toLower(platform::pathText(p.extension())) != ".mp4") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  // A link inside the folder must not lead out of it.
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::weakly_canonical(hlDir, ec);
  if (ec) return std::nullopt;
  const std::string rel = platform::pathText(real.lexically_relative(root));
  if (rel.empty() || rel == "." || rel.starts_with("..")) return std::nullopt;
  return p;
}

std::string relPath(const fs::path& hlDir, const fs::path& p) {
  std::string rel =
      platform::pathText(p.lexically_normal().lexically_relative(hlDir.lexically_normal()));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.empty() || rel == "." || rel.starts_with("..")) return {};
  return rel;
}

// --- generation ------------------------------------------------------------

ReelMaker::ReelMaker(ReelDeps d) : d_(std::move(d)) {
  if (!d_.log) d_.log = makeNullLogger();
}

Status ReelMaker::requestGeneration() {
  if (!d_.tracker || d_.tracker->count() == 0) return Error("aucun temps fort capturé");
  if (!progress_.tryBegin()) return Error("génération déjà en cours");
  startTask(d_.tracker->plays());
  return okStatus();
}

void ReelMaker::onGameOver() {
  {
    std::lock_guard lk(mu_);
    if (generated_ || !d_.tracker || d_.tracker->count() == 0) return;
    if (!progress_.tryBegin()) {
      // Started by the running generation once it ends.
      autoPending_ = true;
      return;
    }
    generated_ = true;
    autoPending_ = false;
  }
  startTask(d_.tracker->plays());
}

void ReelMaker::onMatchReset() {
  std::lock_guard lk(mu_);
  generated_ = false;
  autoPending_ = false;
}

void ReelMaker::startTask(std::vector<Play> plays) {
  auto run = [this, p = std::move(plays)]() mutable { runGenerations(std::move(p)); };
  if (!d_.tasks || !d_.tasks->spawn(std::function<void()>(std::move(run)))) progress_.end();
}

void ReelMaker::runGenerations(std::vector<Play> plays) {
  for (;;) {
    generate(std::move(plays));
    std::lock_guard lk(mu_);
    if (!autoPending_ || generated_ || d_.tracker->count() == 0) {
      autoPending_ = false;
      progress_.end();
      return;
    }
    // The match ended while this one ran: its own generation follows.
    generated_ = true;
    autoPending_ = false;
    plays = d_.tracker->plays();
    progress_.restart();
  }
}

std::string ReelMaker::formatTag(int w, int h, FrameRate fps, const std::string& quality) const {
  return fmt::format("brivo-reel {}x{}@{} q={}", w, h, fps.text(),
                     quality.empty() ? "haute" : quality);
}

void ReelMaker::generate(std::vector<Play> plays) {
  if (plays.empty()) return;
  std::stable_sort(plays.begin(), plays.end(),
                   [](const Play& a, const Play& b) { return a.round < b.round; });
  const Config cfg = d_.config->get();
  const OutputFormat of = outputFormat(*d_.ff, plays, cfg);
  const int w = of.width, h = of.height;
  const int n = static_cast<int>(plays.size());
  progress_.set(2 * n + 1);
  const std::int64_t stamp =
      std::chrono::duration_cast<std::chrono::seconds>(d_.clock->wallNow().time_since_epoch())
          .count();

  // A match reset meanwhile leaves what this generation reads and writes.
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) {
    files.push_back(plays[i].segment);
    files.push_back(d_.hlDir / fmt::format("badge_{}.png", i));
    files.push_back(d_.hlDir / fmt::format("play_{}.mp4", i));
    files.push_back(d_.hlDir / fmt::format("raw_{}.mp4", i));
  }
  files.push_back(d_.hlDir / "reel_list.txt");
  Tracker::Hold hold = d_.tracker ? d_.tracker->hold(files) : Tracker::Hold();

  RenderStyle st = renderStyleFrom(cfg, of.fps);
  st.hudDir = d_.hudDir;  // the user's frame, avatar and logo
  st.workDir = d_.hlDir;
  const fs::path montage = buildMontageReel(plays, w, h, stamp, st);
  // Raw clips are the stream as it was: copied when nothing needs changing.
  const fs::path raw =
      buildRawReel(plays, w, h, stamp, st, of.sourceSize && sameStreamSetup(plays));
  progress_.step("Compilation du jour");
  if (montage.empty() && raw.empty()) {
    d_.log->warn("Highlight : aucun récap généré.");
    return;
  }
  if (!montage.empty())
    d_.log->info(">>> Récap MONTAGE généré : {} ({} séquence(s)).", platform::pathText(montage), n);
  if (!raw.empty())
    d_.log->info(">>> Récap BRUT (séquences sans habillage) généré : {}.", platform::pathText(raw));
  if (auto day = buildDayReel(); day)
    d_.log->info(">>> Compil du jour mise à jour : {}.", platform::pathText(*day));
}

fs::path ReelMaker::buildMontageReel(const std::vector<Play>& plays, int w, int h,
                                     std::int64_t stamp, const RenderStyle& st) {
  Renderer r(*d_.ff, st);
  const int n = static_cast<int>(plays.size());
  std::vector<fs::path> clips;
  for (int i = 0; i < n; ++i) {
    progress_.step(fmt::format("Montage {}/{}", i + 1, n));
    const fs::path badge = d_.hlDir / fmt::format("badge_{}.png", i);
    if (auto s = r.makeCardFor(badge, plays[i], *d_.log); !s) {
      d_.log->warn("Highlight : badge de la séquence {} échoué : {}", i, s.error().message());
      continue;
    }
    const fs::path clip = d_.hlDir / fmt::format("play_{}.mp4", i);
    if (auto s = r.renderPlay(w, h, badge, clip, plays[i]); !s) {
      d_.log->warn("Highlight : rendu de la séquence {} échoué : {}", i, s.error().message());
      continue;
    }
    clips.push_back(clip);
  }
  if (clips.empty()) return {};
  const fs::path out =
      dayDir(d_.hlDir, d_.clock->wallNow()) / fmt::format("highlights_montage_{}.mp4", stamp);
  if (auto s = concat(clips, out, formatTag(w, h, st.fps, st.quality)); !s) {
    d_.log->error("Highlight : concat montage échouée : {}", s.error().message());
    return {};
  }
  return out;
}

fs::path ReelMaker::buildRawReel(const std::vector<Play>& plays, int w, int h, std::int64_t stamp,
                                 const RenderStyle& st, bool copy) {
  Renderer r(*d_.ff, st);
  const int n = static_cast<int>(plays.size());
  std::vector<fs::path> clips;
  for (int i = 0; i < n; ++i) {
    progress_.step(fmt::format("Brut {}/{}", i + 1, n));
    const fs::path clip = d_.hlDir / fmt::format("raw_{}.mp4", i);
    if (auto s =
            copy ? r.copyRaw(plays[i].segment, clip) : r.renderRaw(plays[i].segment, w, h, clip);
        !s) {
      d_.log->warn("Highlight : séquence brute {} échouée : {}", i, s.error().message());
      continue;
    }
    clips.push_back(clip);
  }
  if (clips.empty()) return {};
  const fs::path out =
      dayDir(d_.hlDir, d_.clock->wallNow()) / fmt::format("highlights_bruts_{}.mp4", stamp);
  if (auto s = concat(clips, out); !s) {
    d_.log->error("Highlight : concat bruts échouée : {}", s.error().message());
    return {};
  }
  return out;
}

Status ReelMaker::concat(const std::vector<fs::path>& clips, const fs::path& out,
                         const std::string& tag) {
  if (auto s = makeDirs(d_.hlDir); !s) return s;
  if (auto s = makeDirs(out.parent_path()); !s) return s;
  const fs::path list = d_.hlDir / "reel_list.txt";
  if (auto s = writeFileAtomic(list, concatList(clips)); !s) return s;
  // Written beside the target under a name no listing takes for a reel.
  fs::path part =
      out.parent_path() / platform::pathFromUtf8(".part-" + platform::pathText(out.filename()));
  std::vector<std::string> args = {
      "-y", "-f",   "concat",    "-safe",     "0", "-i", platform::pathText(list),
      "-c", "copy", "-movflags", "+faststart"};
  if (!tag.empty()) args.insert(args.end(), {"-metadata", "comment=" + tag});
  args.insert(args.end(), {"-f", "mp4", platform::pathText(part)});
  Status st = d_.ff->runFFmpeg(args, relay::FFmpegPriority::background);
  if (st) st = platform::replaceFile(part, out);
  if (!st) {
    std::error_code ec;
    fs::remove(part, ec);
  }
  return st;
}

namespace {

// The format tag a montage carries in its comment, empty when none.
std::string readTag(relay::FFmpegTool& ff, const fs::path& p) {
  const std::string out =
      ff.exec({"-hide_banner", "-i", platform::pathText(p)}, std::chrono::seconds(60)).output;
  const auto at = out.find("brivo-reel ");
  if (at == std::string::npos) return {};
  const auto end = out.find_first_of("\r\n", at);
  std::string tag = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  return tag;
}

struct ReelFormat {
  int w = 0, h = 0;
  FrameRate fps;
  std::string quality;
};
std::optional<ReelFormat> parseTag(const std::string& tag) {
  ReelFormat f;
  char rate[32] = {0}, q[32] = {0};
  if (std::sscanf(tag.c_str(), "brivo-reel %dx%d@%31s q=%31s", &f.w, &f.h, rate, q) != 4)
    return std::nullopt;
  auto r = parseFrameRate(rate);
  if (!r || f.w < 2 || f.h < 2 || f.w > 8192 || f.h > 8192) return std::nullopt;
  f.fps = *r;
  f.quality = q;
  return f;
}

}  // namespace

Result<fs::path> ReelMaker::buildDayReel() {
  const auto now = d_.clock->wallNow();
  const fs::path dir = dayDir(d_.hlDir, now);
  std::vector<fs::path> montages;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    std::error_code fe;
    if (it->is_regular_file(fe) && name.starts_with("highlights_montage_") &&
        name.ends_with(".mp4"))
      montages.push_back(it->path());
  }
  if (montages.empty()) return Error("aucun récap du jour");
  std::sort(montages.begin(), montages.end());

  // Stream copy needs one encoder configuration throughout: montages made
  // with other settings (size, frame rate, quality) are all re-encoded to
  // the newest one's format first.
  std::vector<std::string> tags;
  for (const auto& m : montages) tags.push_back(readTag(*d_.ff, m));
  std::vector<fs::path> clips = montages;
  std::vector<fs::path> parts;
  const bool same = std::all_of(tags.begin(), tags.end(),
                                [&](const std::string& t) { return !t.empty() && t == tags[0]; });
  if (!same) {
    const Config cfg = d_.config->get();
    ReelFormat target;
    if (auto f = parseTag(tags.back()); f) {
      target = *f;
    } else {
      const std::string probe =
          d_.ff
              ->exec({"-hide_banner", "-i", platform::pathText(montages.back())},
                     std::chrono::seconds(60))
              .output;
      auto sz = relay::parseMediaResolution(probe);
      target.w = sz.found ? sz.width & ~1 : 1920;
      target.h = sz.found ? sz.height & ~1 : 1080;
      target.fps = probeFrameRate(probe).value_or(FrameRate{});
      target.quality = cfg.hlQuality;
    }
    Config style = cfg;
    style.hlQuality = target.quality;
    const auto enc = encoderArgs(renderStyleFrom(style, target.fps));
    const std::string vf = fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1",
        target.w, target.h);
    clips.clear();
    Status done;
    for (std::size_t i = 0; i < montages.size() && done; ++i) {
      const fs::path part = d_.hlDir / fmt::format("day_part_{}.mp4", i);
      std::vector<std::string> a = {"-y", "-i", platform::pathText(montages[i]), "-vf", vf};
      a.insert(a.end(), enc.begin(), enc.end());
      a.push_back(platform::pathText(part));
      parts.push_back(part);
      done = d_.ff->runFFmpeg(a, relay::FFmpegPriority::background);
      clips.push_back(part);
    }
    if (!done) {
      for (const auto& p : parts) fs::remove(p, ec);
      return done.error().wrap("mise au format");
    }
  }
  const fs::path out = dir / platform::pathFromUtf8("journee_" + dayName(now) + ".mp4");
  Status st = concat(clips, out);
  for (const auto& p : parts) fs::remove(p, ec);
  if (!st) return st.error();
  return out;
}

fs::path ReelMaker::latestDayReel() const {
  const fs::path dir = dayDir(d_.hlDir, d_.clock->wallNow());
  fs::path best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    std::error_code fe;
    if (it->is_regular_file(fe) && name.starts_with("journee_") && name.ends_with(".mp4") &&
        (best.empty() || it->path().filename() > best.filename()))
      best = it->path();
  }
  return best;
}

}  // namespace brivo::highlights
