/*
 * Runs an RTMP server on a loopback port in a background thread and gives each connection a
 * handler that writes what it is told into one shared Recording. Handler callbacks and the test
 * can run on different threads, so the handler writes under the recording's mutex and then wakes
 * the waiters. Hooks let a test choose the answer to connect and publish, the accepted stream name
 * and the pacing. The server's destructor stops it first and joins the thread after.
 */
#include "server_support.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "support/testsupport.h"

namespace brivo::test {

// `pred` runs with `mu` held, so it reads the fields directly and must not lock `mu` again. On
// timeout the result is whatever `pred` says at that moment.
bool Recording::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, timeout, pred);
}

// Takes no lock itself: call it from a waitFor() predicate or while holding `mu`. The match is
// anchored at the start, so "publish:" finds "publish:key:live".
bool Recording::hasEvent(const std::string& prefix) {
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

namespace {

class RecordingHandler : public rtmp::SessionHandler {
 public:
  RecordingHandler(std::shared_ptr<Recording> rec, HandlerHooks hooks)
      : rec_(std::move(rec)), hooks_(std::move(hooks)) {}

  void event(std::string e) {
    std::lock_guard lk(rec_->mu);
    rec_->events.push_back(std::move(e));
    rec_->cv.notify_all();
  }
  void media(std::uint8_t type, std::uint32_t ts, SharedBytes p) {
    std::lock_guard lk(rec_->mu);
    rec_->media.push_back({type, ts, std::move(p)});
    rec_->cv.notify_all();
  }

  rtmp::StreamNameCheck checkStreamName(const std::string& name) override {
    // With no name set the answer is `free`, not `allowed`, and asksStreamName() agrees by
    // returning false.
    if (hooks_.streamName.empty()) return rtmp::StreamNameCheck::free;
    return name == hooks_.streamName ? rtmp::StreamNameCheck::allowed
                                     : rtmp::StreamNameCheck::refused;
  }
  bool asksStreamName() override { return !hooks_.streamName.empty(); }
  Status onConnect(std::uint32_t, const rtmp::ConnectRequest& req) override {
    // Recorded before the hook answers, so a refused connect still shows up in the events.
    // onPublish follows the same order.
    event("connect:" + req.app + ":" + req.tcUrl + ":" + req.flashVer + ":" + req.type);
    return hooks_.onConnect ? hooks_.onConnect(req) : okStatus();
  }
  Status onReleaseStream(std::uint32_t, const std::string& n) override {
    event("releaseStream:" + n);
    return okStatus();
  }
  Status onFCPublish(std::uint32_t, const std::string& n) override {
    event("FCPublish:" + n);
    return okStatus();
  }
  Status onCreateStream(std::uint32_t) override {
    event("createStream");
    return okStatus();
  }
  Status onPublish(std::uint32_t, const std::string& name, const std::string& type) override {
    event("publish:" + name + ":" + type);
    return hooks_.onPublish ? hooks_.onPublish(name) : okStatus();
  }
  Status onSetDataFrame(std::uint32_t ts, SharedBytes p) override {
    media(18, ts, std::move(p));
    return okStatus();
  }
  Status onAudio(std::uint32_t ts, SharedBytes p) override {
    media(8, ts, std::move(p));
    return okStatus();
  }
  Status onVideo(std::uint32_t ts, SharedBytes p) override {
    // Runs before media() takes the lock: a hook that blocks here leaves the recording readable by
    // the test.
    if (hooks_.onVideo) hooks_.onVideo();
    media(9, ts, std::move(p));
    return okStatus();
  }
  Status onFCUnpublish(std::uint32_t, const std::string& n) override {
    event("FCUnpublish:" + n);
    return okStatus();
  }
  Status onDeleteStream(std::uint32_t, std::uint32_t id) override {
    event(fmt::format("deleteStream:{}", id));
    return okStatus();
  }
  Status onPlay(std::uint32_t, const std::string& n) override {
    event("play:" + n);
    return okStatus();
  }
  Status onUnknownCommandMessage(std::uint32_t, const std::string& name,
                                 const std::vector<rtmp::amf0::Value>&) override {
    event("unknownCommand:" + name);
    return okStatus();
  }
  Status onUnknownDataMessage(std::uint32_t, const std::string& name, SharedBytes) override {
    event("unknownData:" + name);
    return okStatus();
  }
  std::chrono::milliseconds inputPacing() override { return hooks_.inputPacing; }
  void onReadHandled() override {
    std::lock_guard lk(rec_->mu);
    rec_->reads++;
    auto& ends = rec_->mediaAtReadEnd;
    // Adds an entry only when media grew since the last one. Sizes of 0, 2, 2 and 5 after four
    // reads leave {2, 5}, while `reads` becomes 4.
    if (rec_->media.size() != (ends.empty() ? 0 : ends.back())) ends.push_back(rec_->media.size());
    rec_->cv.notify_all();
  }
  void onClose(const Status& reason) override {
    std::lock_guard lk(rec_->mu);
    rec_->events.push_back("close:" + (reason ? std::string("ok") : reason.error().message()));
    rec_->closed++;
    rec_->cv.notify_all();
  }

 private:
  std::shared_ptr<Recording> rec_;
  HandlerHooks hooks_;
};

}  // namespace

std::unique_ptr<rtmp::SessionHandler> makeRecordingHandler(std::shared_ptr<Recording> rec,
                                                           HandlerHooks hooks) {
  return std::make_unique<RecordingHandler>(std::move(rec), std::move(hooks));
}

TestServer::TestServer(HandlerHooks hooks, rtmp::ServerOptions opt)
    : rec_(std::make_shared<Recording>()), log_(std::make_shared<MemoryLogger>()) {
  // Captured by value, so the factory and its handlers share ownership of the recording and need
  // no pointer to this object.
  auto rec = rec_;
  server_ = std::make_unique<rtmp::Server>(
      [rec, hooks](const rtmp::ConnInfo&) {
        return std::make_unique<RecordingHandler>(rec, hooks);
      },
      log_, opt);
  // Port 0 lets the system choose; reading it back here makes port_ known before the thread
  // starts.
  boost::asio::ip::tcp::acceptor acc(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  port_ = acc.local_endpoint().port();
  thread_ = std::thread([this, a = std::move(acc)]() mutable {
    serveStatus_ = server_->serve(std::move(a));
    // Raised after the status is stored. It also ends the constructor's wait early when serve()
    // returns at once.
    serveEnded_ = true;
  });
  // On Windows serve() closes the listening socket and binds the port again:
  // a peer that dialled in between would be reset. Let it listen first.
  eventually([this] { return server_->port() != 0 || serveEnded_.load(); },
             std::chrono::seconds(10));
}

TestServer::~TestServer() {
  // serve() has to return before the join can finish, so the stop comes first.
  server_->stop();
  thread_.join();
}

std::string TestServer::url(const std::string& stream) const {
  return fmt::format("rtmp://127.0.0.1:{}/live/{}", port_, stream);
}

}  // namespace brivo::test
