#include "twitch/chat_hub.h"

namespace brivo::twitch {

ChatHub::ChatHub(ChatHubDeps deps) : d_(std::move(deps)) {}

ChatHub::~ChatHub() { stop(); }

void ChatHub::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopCv_.notify_all();
  std::thread keeperTask;
  {
    std::lock_guard lk(mu_);
    keeperTask = std::move(keeperTask_);
  }
  if (keeperTask.joinable()) keeperTask.join();
  { std::lock_guard attempts(connectMu_); }  // an attempt in progress finishes first
  std::shared_ptr<ChatClient> current;
  {
    std::lock_guard lk(mu_);
    current = client_;
  }
  if (current) {
    current->close();
    current->wait();  // its end callback takes `mu_`: not held here
  }
  std::vector<std::shared_ptr<ChatClient>> old;
  {
    std::lock_guard lk(mu_);
    client_.reset();
    old.swap(retired_);
  }
  for (auto& c : old) c->wait();
}

void ChatHub::subscribe(MsgFn onMsg, EventFn onEvent) {
  std::lock_guard lk(mu_);
  if (onMsg) msgSubs_.push_back(std::move(onMsg));
  if (onEvent) eventSubs_.push_back(std::move(onEvent));
}

Status ChatHub::start() {
  bool hadKeeper;
  {
    std::lock_guard lk(mu_);
    want_ = true;
    hadKeeper = keeper_;
    keeper_ = true;
  }
  Status st = connect();
  if (!hadKeeper) {
    std::lock_guard lk(mu_);
    if (!stopping_) keeperTask_ = std::thread([this] { keepAlive(); });
  }
  return st;
}

Status ChatHub::connect() {
  std::lock_guard attempt(connectMu_);
  std::vector<std::shared_ptr<ChatClient>> old;
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (client_) return okStatus();
    if (stopping_) return Error("chat arrêté");
    old.swap(retired_);
    gen = ++lastGen_;
  }
  old.clear();  // waits for read tasks that are past their end callback

  const std::string login = d_.twitchLogin ? d_.twitchLogin() : std::string();
  if (login.empty()) return Error(kNoTwitchLogin);

  auto c = connectChat(
      d_.server, d_.clock, d_.log, login, [this](ChatMsg m) { dispatchMsg(m); },
      [this](ChatEvent e) { dispatchEvent(e); }, [this, gen] { clientEnded(gen); });
  if (!c) return c.error();

  std::lock_guard lk(mu_);
  if (c.value()->ended()) {
    // Dropped before it could be recorded: its end callback found nothing
    // to clear, so the keep-alive task will try again.
    retired_.push_back(std::move(c.value()));
  } else {
    client_ = std::move(c.value());
    clientGen_ = gen;
  }
  return okStatus();
}

void ChatHub::clientEnded(std::uint64_t gen) {
  std::lock_guard lk(mu_);
  // Only the recorded connection clears the hub; an older one that ends
  // late must not forget its successor.
  if (client_ && clientGen_ == gen) {
    retired_.push_back(std::move(client_));
    client_.reset();
  }
}

Status ChatHub::restart() {
  std::shared_ptr<ChatClient> current;
  {
    std::lock_guard lk(mu_);
    if (!want_ || stopping_) return okStatus();
    current = client_;
  }
  if (current) {
    current->close();
    current->wait();  // its end callback has cleared it from the hub
  }
  return connect();
}

void ChatHub::keepAlive() {
  // Each distinct failure is logged once, until an attempt succeeds or
  // fails otherwise.
  std::string lastError;
  std::unique_lock lk(mu_);
  while (true) {
    if (stopCv_.wait_for(lk, d_.keepAliveEvery, [this] { return stopping_; })) return;
    const bool needed = want_ && !client_;
    lk.unlock();
    if (needed) {
      if (auto st = connect(); !st) {
        if (st.error().message() != lastError) {
          lastError = st.error().message();
          d_.log.warn("Chat : reconnexion impossible : {}", lastError);
        }
      } else if (!lastError.empty()) {
        lastError.clear();
        d_.log.info("Chat : reconnecté.");
      }
    }
    lk.lock();
  }
}

void ChatHub::dispatchMsg(const ChatMsg& m) {
  std::vector<MsgFn> subs;
  {
    std::lock_guard lk(mu_);
    subs = msgSubs_;
  }
  for (auto& f : subs) f(m);
}

void ChatHub::dispatchEvent(const ChatEvent& e) {
  std::vector<EventFn> subs;
  {
    std::lock_guard lk(mu_);
    subs = eventSubs_;
  }
  for (auto& f : subs) f(e);
}

bool ChatHub::connected() const {
  std::lock_guard lk(mu_);
  return client_ != nullptr;
}

}  // namespace brivo::twitch
