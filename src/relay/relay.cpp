/*
 * Carries an OBS publish to Twitch through a delay buffer. On publish, a Handler picks the stream
 * key, dials Twitch and starts a thread that runs the buffer; media callbacks then gather packets,
 * which reach the buffer together when the read is over. On close, the buffer and its thread pass
 * to Drains, shared by the handlers of one factory, so the queued tail can air without the
 * connection. A later publish ends such a tail before it dials.
 */
#include "relay/relay.h"

#include "common/strings.h"
#include "platform/memory.h"
#include "relay/ingest_key.h"

namespace brivo::relay {

TwitchTarget parseTwitchAddr(const std::string& addr) {
  TwitchTarget t;
  std::string rest = std::string(trimSpace(addr));
  const std::string lower = toLower(rest);
  if (lower.rfind("rtmps://", 0) == 0) {
    t.tls = true;
    t.scheme = "rtmps";
    rest = rest.substr(8);
  } else {
    t.scheme = "rtmp";
    if (lower.rfind("rtmp://", 0) == 0) rest = rest.substr(7);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  t.address = rest;
  // An IPv6 address has colons of its own: "[::1]:1935" must give "[::1]", brackets kept, where a
  // cut at the first colon would leave "[".
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    t.host = close == std::string::npos ? rest : rest.substr(0, close + 1);
  } else {
    t.host = rest.substr(0, rest.find(':'));
  }
  return t;
}

void setRelayErr(StatusValues& st, const std::string& text) {
  if (text.empty()) {
    st.clearRelayErr();
  } else {
    st.setRelayErr(text);
  }
}

Status TwitchOutput::send(media::PacketKind kind, std::uint32_t timestamp,
                          const SharedBytes& payload) {
  switch (kind) {
    case media::PacketKind::audio:
      return conn_->writeAudio(stream_, timestamp, payload);
    case media::PacketKind::video:
      return conn_->writeVideo(stream_, timestamp, payload);
    case media::PacketKind::metadata:
      return conn_->writeDataFrame(stream_, timestamp, payload);
  }
  return Error("type de paquet inconnu");
}

// Translates the batch into msgs_ and writes it with one call. Clearing a vector keeps its
// capacity, so a later batch of the same size does not make it grow again.
Status TwitchOutput::sendBatch(std::span<const OutMessage> batch, bool wait) {
  msgs_.clear();
  for (const auto& m : batch) {
    rtmp::MediaKind k = rtmp::MediaKind::audio;
    if (m.kind == media::PacketKind::video) k = rtmp::MediaKind::video;
    if (m.kind == media::PacketKind::metadata) k = rtmp::MediaKind::dataFrame;
    msgs_.push_back({k, m.timestamp, m.payload});
  }
  Status st = conn_->writeMedia(stream_, msgs_, wait);
  // Lets go of the payload handles now instead of keeping them until the next batch.
  msgs_.clear();
  return st;
}

bool TwitchOutput::pending() const { return conn_->writePending(); }

Status TwitchOutput::finish() { return conn_->finishWrite(); }

// The lock is held while the configuration is read, so callers arriving together cause one refresh
// and the others wait for it. For the same reason config_ must not call get() on this cache.
BufferSettings SettingsCache::get() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (!have_ || now >= next_) {
    cur_ = bufferSettingsFrom(config_ ? config_() : defaultConfig());
    next_ = now + refresh_;
    have_ = true;
  }
  return cur_;
}

BufferSettings bufferSettingsFrom(const Config& c) {
  BufferSettings s;
  s.transitionUp = c.transitionUp;
  s.transitionDown = c.transitionDown;
  s.progressivePercent = c.progressivePercent;
  s.replayWindowSec = c.replayWindowSec;
  return s;
}

// A non-empty refresh token makes the account's key come first. If fetching it fails, a manual key
// that is not blank takes over with a warning; a blank one makes the failure the result. Without a
// token only the manual key counts.
Result<std::string> streamKeyFor(const RelayDeps& deps, const Config& cfg) {
  Logger& log = *deps.log;
  std::string key = cfg.streamKey;
  if (!cfg.oauthRefreshToken.empty()) {
    Result<std::string> k = deps.fetchStreamKey
                                ? deps.fetchStreamKey()
                                : Result<std::string>(Error("compte Twitch non connecté"));
    if (k) {
      log.info("Clé de stream récupérée via l'API Twitch.");
      key = *k;
    } else if (trimSpace(cfg.streamKey).empty()) {
      return errorf(
          "clé de stream indisponible via l'API Twitch ({}) — reconnecte ton compte Twitch dans "
          "Paramètres",
          k.error().message());
    } else {
      log.warn("Récupération de la clé via l'API échouée ({}) ; repli sur la clé manuelle.",
               k.error().message());
    }
  }
  // Also catches a blank key from the API, which has replaced the manual one by now. Trimming
  // serves the test only: the key is returned as it was given.
  if (trimSpace(key).empty()) {
    return Error(
        "aucune clé de stream Twitch — connecte ton compte Twitch (ou saisis ta clé) dans "
        "Paramètres");
  }
  return key;
}

// Reads the configuration afresh on each call, so a redial takes up a key or address changed since
// the publish began.
Result<std::shared_ptr<TwitchOutput>> dialTwitch(const RelayDeps& deps) {
  const Config cfg = deps.config ? deps.config() : defaultConfig();
  auto key = streamKeyFor(deps, cfg);
  if (!key) return key.error();
  return dialTwitchWith(deps, cfg, *key);
}

// Goes through dial, connect, createStream and publish in that order, each needing the one before.
// A failure after the dial closes the client, and the error is wrapped with the name of the step
// that failed.
Result<std::shared_ptr<TwitchOutput>> dialTwitchWith(const RelayDeps& deps, const Config& cfg,
                                                     const std::string& key) {
  const TwitchTarget target = parseTwitchAddr(cfg.twitchAddr);
  rtmp::DialOptions opt = deps.dial;
  opt.tls = target.tls;
  auto conn = rtmp::Client::dial(target.address, opt, deps.log);
  if (!conn) return conn.error().wrap("dial");
  std::unique_ptr<rtmp::Client> c = std::move(*conn);

  rtmp::ConnectRequest req;
  req.app = cfg.twitchApp;
  req.type = "nonprivate";
  req.flashVer = kFlashVer;
  req.tcUrl = target.scheme + "://" + target.host + "/" + cfg.twitchApp;
  if (auto st = c->connect(req); !st) {
    c->close();
    return st.error().wrap("connect");
  }
  auto stream = c->createStream(kTwitchChunkSize);
  if (!stream) {
    c->close();
    return stream.error().wrap("createStream");
  }
  if (auto st = c->publish(*stream, key, "live"); !st) {
    c->close();
    return st.error().wrap("publish");
  }
  return std::make_shared<TwitchOutput>(std::move(c), *stream);
}

namespace {

// A Twitch stream key pasted into OBS by habit must not end up in the log.
std::string publishNameForLog(const std::string& name) {
  if (name.rfind("live_", 0) == 0) return "live_…";
  return name;
}

}  // namespace

namespace {
// Fills the members used without a null test. An empty config or fetchStreamKey is handled where
// it is called, but status has no default: the caller must set it, as onPublish dereferences it.
std::shared_ptr<const RelayDeps> withDefaults(RelayDeps deps) {
  if (!deps.log) deps.log = makeNullLogger();
  if (!deps.clock) deps.clock = std::make_shared<SystemClock>();
  if (!deps.ring) deps.ring = std::make_shared<NoopHighlightRing>();
  if (!deps.releaseMemory) deps.releaseMemory = platform::releaseFreedMemory;
  if (!deps.drains) deps.drains = std::make_shared<Drains>();
  return std::make_shared<const RelayDeps>(std::move(deps));
}
}  // namespace

// Complete deps are shared as they are, which keeps handlers on the same Drains. If one of these
// members is missing, the handler works on a filled copy instead.
Handler::Handler(std::shared_ptr<const RelayDeps> deps)
    : d_(deps->log && deps->clock && deps->ring && deps->releaseMemory && deps->drains
             ? std::move(deps)
             : withDefaults(*deps)) {}

// Joins the writer thread if it is still here: destroying a joinable std::thread would terminate
// the process.
Handler::~Handler() { teardown(); }

void Handler::onServe(const rtmp::ConnInfo& info) { conn_ = info; }

Status Handler::onConnect(std::uint32_t, const rtmp::ConnectRequest& req) {
  app_ = req.app;
  return okStatus();
}

// Uses the application name stored by onConnect, which must therefore have run for a key given
// there to be found. keyed_ is set only when a key was asked and matched, and tells onPublish to
// keep the name out of the log.
rtmp::StreamNameCheck Handler::checkStreamName(const std::string& streamName) {
  const Config cfg = d_->config ? d_->config() : defaultConfig();
  auto check = checkIngestKey(cfg.ingestKey, app_, streamName);
  if (check == rtmp::StreamNameCheck::allowed) keyed_ = true;
  if (check == rtmp::StreamNameCheck::refused && !refused_) {
    refused_ = true;
    // Neither name is logged: a key typed wrong is still most of the key.
    d_->log->warn(
        "Publication refusée (connexion {}, {}) : clé de flux différente de la clé d'ingest de "
        "Brivo.",
        conn_.id, conn_.remote);
  }
  return check;
}

bool Handler::asksStreamName() { return d_->config && !d_->config().ingestKey.empty(); }

Status Handler::onPublish(std::uint32_t, const std::string& publishingName, const std::string&) {
  Logger& log = *d_->log;
  StatusValues& st = *d_->status;
  // buf_ is set only once a publish has been accepted, so it marks one in progress; a failed
  // attempt leaves it null and may be followed by another.
  if (buf_) return Error("Brivo : publication déjà en cours sur cette connexion");
  if (keyed_)
    log.info("OBS connecté (publish avec la clé d'ingest).");
  else
    log.info("OBS connecté (publish '{}').", publishNameForLog(publishingName));
  // A publish still airing its tail goes to the same channel: the new one wins.
  if (d_->drains->active() > 0) {
    log.warn("Nouvelle publication d'OBS : la fin du différé précédent n'est pas diffusée.");
    d_->drains->endAll();
  }
  log.info("Ouverture du flux vers Twitch...");
  const Config cfg = d_->config ? d_->config() : defaultConfig();
  auto key = streamKeyFor(*d_, cfg);
  auto o =
      key ? dialTwitchWith(*d_, cfg, *key) : Result<std::shared_ptr<TwitchOutput>>(key.error());
  if (!o) {
    setRelayErr(st, o.error().message());
    log.error("Relais Twitch impossible : {}", o.error().message());
    // Without a key there is nothing to dial with; an unreachable Twitch
    // may come back: the stream is kept and dialled for meanwhile.
    if (!key || !d_->reconnect) return o.error().wrap("Brivo : relais Twitch impossible");
    log.info("Flux d'OBS accepté : Brivo le garde et se reconnecte à Twitch dès que possible.");
  } else {
    setRelayErr(st, "");
    out_ = *o;
  }

  BufferDeps bd;
  // Null when the dial failed but reconnecting is on; the buffer then starts without an output and
  // has redial to get one.
  bd.out = out_;
  bd.clock = d_->clock.get();
  bd.status = d_->status;
  // Taken up within 50 ms of a change, like the delay.
  bd.settings = [cache = std::make_shared<SettingsCache>(
                     d_->config, std::chrono::milliseconds(50))] { return cache->get(); };
  bd.ring = d_->ring;
  bd.log = d_->log;
  bd.limits = d_->limits;
  bd.onLiveWritten = d_->onLiveWritten;
  bd.releaseMemory = d_->releaseMemory;
  if (d_->reconnect) {
    // Holds the deps by shared pointer, not through the handler, because a draining buffer can
    // outlive the handler that made it.
    bd.redial = [d = d_]() -> Result<MediaOutputPtr> {
      auto r = dialTwitch(*d);
      if (!r) return r.error();
      return MediaOutputPtr(*r);
    };
  }
  // Reset before the writer thread starts, so frames of the new publish are not wiped from the
  // counts.
  st.framesReceived.store(0);
  st.framesAired.store(0);
  buf_ = std::make_shared<DelayBuffer>(std::move(bd));
  st.stMode.store(0);
  st.stOBSConnected.store(true);
  // The thread owns a reference to the buffer, so it stays valid after the handler has given up
  // its own.
  runner_ = std::thread([b = buf_] {
    b->run();
    b->close();  // after a drain: the Twitch side ends with the tail
  });
  log.info("Flux Twitch ouvert. Délai courant : {:.1f} s.",
           static_cast<double>(st.delayNs.load()) / 1e9);
  return okStatus();
}

Status Handler::queue(media::PacketKind kind, std::uint32_t timestamp, SharedBytes payload) {
  if (!buf_) return okStatus();  // before a publish: dropped
  auto p = std::make_shared<media::Packet>();
  p->kind = kind;
  p->timestamp = timestamp;
  p->payload = std::move(payload);
  // The messages of one read arrived together: one clock reading for them all.
  if (read_.empty()) readAt_ = d_->clock->now();
  p->recvAt = readAt_;
  read_.push_back(std::move(p));
  return okStatus();
}

// The messages OBS sent together go to the buffer together: one lock, and
// at delay 0 one write to Twitch for them all.
void Handler::onReadHandled() {
  if (read_.empty()) return;
  if (buf_) buf_->push(std::span<const media::PacketPtr>(read_));
  read_.clear();
}

// The server hands each message body over as a buffer of its own, so the
// packet keeps it without a copy.
Status Handler::onSetDataFrame(std::uint32_t ts, SharedBytes payload) {
  return queue(media::PacketKind::metadata, ts, std::move(payload));
}
Status Handler::onAudio(std::uint32_t ts, SharedBytes payload) {
  return queue(media::PacketKind::audio, ts, std::move(payload));
}
Status Handler::onVideo(std::uint32_t ts, SharedBytes payload) {
  return queue(media::PacketKind::video, ts, std::move(payload));
}

std::chrono::milliseconds Handler::inputPacing() {
  return buf_ ? buf_->inputPacing() : std::chrono::milliseconds(0);
}

void Handler::onClose(const Status&) {
  // Only a connection that published is OBS: a probe or a player closing
  // must not mark OBS as gone while it still streams.
  if (buf_) {
    d_->log->info("OBS déconnecté. Fermeture du flux Twitch.");
    d_->status->stOBSConnected.store(false);
    // What is still queued airs as it would have, then Twitch is closed.
    read_.clear();
    buf_->drain();
    d_->drains->add(std::move(buf_), std::move(runner_));
    out_.reset();  // the buffer closes it when done
  }
  // After a publish, the moves and the reset above have left buf_, runner_ and out_ empty, so this
  // does not cut the tail short. For other connections there is nothing to close.
  teardown();
}

// Call with mu_ held. Closed entries are moved to `done` rather than joined here, so the caller
// can wait for their threads after unlocking.
void Drains::reapLocked(std::vector<Entry>& done) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->buf->closed()) {
      done.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Drains::add(std::shared_ptr<DelayBuffer> buf, std::thread writer) {
  std::vector<Entry> done;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    entries_.push_back({std::move(buf), std::move(writer)});
  }
  // Joined outside the lock, so that a thread still finishing does not hold up active() or another
  // add().
  for (auto& e : done)
    if (e.writer.joinable()) e.writer.join();
}

// Takes the whole list under the lock, then works without it. All buffers are closed before the
// first join, so they wind down side by side instead of one after another.
void Drains::endAll() {
  std::vector<Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  for (auto& e : all) e.buf->close();
  for (auto& e : all)
    if (e.writer.joinable()) e.writer.join();
}

// A closed buffer may stay listed until the next add() or endAll(), so entries are tested, not
// just counted: three entries with one closed give 2.
std::size_t Drains::active() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += !e.buf->closed();
  return n;
}

// The buffer is closed before the join, which would otherwise wait for a loop nobody has told to
// stop. Each member is tested and left empty, so onClose and the destructor can both call this.
void Handler::teardown() {
  read_.clear();
  if (buf_) buf_->close();  // wakes run() and closes its current Twitch connection
  if (runner_.joinable()) runner_.join();
  buf_.reset();
  if (out_) {
    out_->close();
    out_.reset();
  }
}

rtmp::SessionHandlerFactory makeHandlerFactory(RelayDeps deps) {
  // Defaults are filled once for the factory, not per connection: the handlers share one Drains,
  // which is how a new connection's publish finds and ends the tail of an earlier one.
  auto shared = withDefaults(std::move(deps));
  return [shared](const rtmp::ConnInfo&) -> std::unique_ptr<rtmp::SessionHandler> {
    return std::make_unique<Handler>(shared);
  };
}

}  // namespace brivo::relay
