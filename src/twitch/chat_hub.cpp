#include "twitch/chat_hub.h"

namespace brivo::twitch {

chatHubT::chatHubT(ChatHubDeps deps) : d_(std::move(deps)) {}

chatHubT::~chatHubT() {
  {
    std::lock_guard lk(mu);
    stopping_ = true;
  }
  stopCv_.notify_all();
  std::thread keeperTask;
  {
    std::lock_guard lk(mu);
    keeperTask = std::move(keeperTask_);
  }
  if (keeperTask.joinable()) keeperTask.join();
  { std::lock_guard attempts(connectMu_); }  // an attempt in progress finishes first
  std::shared_ptr<chatClient> current;
  {
    std::lock_guard lk(mu);
    current = client;
  }
  if (current) {
    current->close();
    current->wait();  // its end callback takes `mu`: not held here
  }
  std::vector<std::shared_ptr<chatClient>> old;
  {
    std::lock_guard lk(mu);
    client.reset();
    old.swap(retired_);
  }
  for (auto& c : old) c->wait();
}

void chatHubT::subscribe(MsgFn onMsg, EventFn onEvent) {
  std::lock_guard lk(mu);
  if (onMsg) msgSubs.push_back(std::move(onMsg));
  if (onEvent) eventSubs.push_back(std::move(onEvent));
}

Status chatHubT::Start() {
  bool hadKeeper;
  {
    std::lock_guard lk(mu);
    want = true;
    hadKeeper = keeper;
    keeper = true;
  }
  Status st = connect();
  if (!hadKeeper) {
    std::lock_guard lk(mu);
    if (!stopping_) keeperTask_ = std::thread([this] { keepAlive(); });
  }
  return st;
}

Status chatHubT::connect() {
  std::lock_guard attempt(connectMu_);
  std::vector<std::shared_ptr<chatClient>> old;
  std::uint64_t gen;
  {
    std::lock_guard lk(mu);
    if (client) return okStatus();
    if (stopping_) return Error("chat arrêté");
    old.swap(retired_);
    gen = ++lastGen_;
  }
  old.clear();  // waits for read tasks that are past their end callback

  const std::string login = d_.twitchLogin ? d_.twitchLogin() : std::string();
  if (login.empty()) return Error(kNoTwitchLogin);

  auto c = connectChat(
      d_.server, d_.clock, d_.log, login, [this](chatMsg m) { dispatchMsg(m); },
      [this](chatEvent e) { dispatchEvent(e); }, [this, gen] { clientEnded(gen); });
  if (!c) return c.error();

  std::lock_guard lk(mu);
  if (c.value()->ended()) {
    // Dropped before it could be recorded: its end callback found nothing
    // to clear, so the keep-alive task will try again.
    retired_.push_back(std::move(c.value()));
  } else {
    client = std::move(c.value());
    clientGen_ = gen;
  }
  return okStatus();
}

void chatHubT::clientEnded(std::uint64_t gen) {
  std::lock_guard lk(mu);
  // Only the recorded connection clears the hub; an older one that ends
  // late must not forget its successor.
  if (client && clientGen_ == gen) {
    retired_.push_back(std::move(client));
    client.reset();
  }
}

void chatHubT::keepAlive() {
  std::unique_lock lk(mu);
  while (true) {
    if (stopCv_.wait_for(lk, d_.keepAliveEvery, [this] { return stopping_; })) return;
    const bool needed = want && !client;
    lk.unlock();
    if (needed) {
      if (auto st = connect(); !st)
        d_.log.warn("Chat : reconnexion impossible : {}", st.error().message());
    }
    lk.lock();
  }
}

void chatHubT::dispatchMsg(const chatMsg& m) {
  std::vector<MsgFn> subs;
  {
    std::lock_guard lk(mu);
    subs = msgSubs;
  }
  for (auto& f : subs) f(m);
}

void chatHubT::dispatchEvent(const chatEvent& e) {
  std::vector<EventFn> subs;
  {
    std::lock_guard lk(mu);
    subs = eventSubs;
  }
  for (auto& f : subs) f(e);
}

bool chatHubT::connected() const {
  std::lock_guard lk(mu);
  return client != nullptr;
}

}  // namespace brivo::twitch
