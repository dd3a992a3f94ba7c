// The dump's hot key over a stand-in for the desktop's: what a press dumps
// and logs, how a new setting moves the chord, a chord held elsewhere.
#include "dumpkey/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "support/testsupport.h"

namespace brivo::dumpkey {
namespace {
using namespace std::chrono_literals;

// Holds one chord at a time; the test presses it. Chords in `taken` are
// refused as another program's, `refusals` times each.
class StandInHotkey : public platform::GlobalHotkey {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::string held;                  // the chord of the watch in progress
    std::vector<std::string> watched;  // every chord taken, in order
    int pendingPresses = 0;
    std::set<std::string> taken;
    int refusals = 0;
  };
  explicit StandInHotkey(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Status watch(const HotkeyChord& chord, std::stop_token stop, const Calls& calls) override {
    const std::string text = hotkeyText(chord);
    {
      std::lock_guard lk(s_->mu);
      if (s_->taken.count(text) && s_->refusals > 0) {
        --s_->refusals;
        return Error("déjà pris par un autre programme");
      }
      s_->held = text;
      s_->watched.push_back(text);
    }
    calls.ready();
    std::unique_lock lk(s_->mu);
    for (;;) {
      s_->cv.wait(lk, stop, [&] { return s_->pendingPresses > 0; });
      if (stop.stop_requested()) break;
      --s_->pendingPresses;
      lk.unlock();
      calls.pressed();
      lk.lock();
    }
    s_->held.clear();
    s_->cv.notify_all();
    return okStatus();
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct Fixture {
  std::shared_ptr<StandInHotkey::Shared> hk = std::make_shared<StandInHotkey::Shared>();
  StatusValues status;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::vector<std::int64_t> dumps;  // what the buffer was asked to erase
  std::mutex dumpsMu;
  std::unique_ptr<DumpHotkey> watcher;
  std::jthread runner;

  Fixture() {
    status.dumpTargets.add([this](std::int64_t ms) {
      std::lock_guard lk(dumpsMu);
      dumps.push_back(ms);
      return ms;
    });
    watcher = std::make_unique<DumpHotkey>(
        DumpHotkeyDeps{std::make_unique<StandInHotkey>(hk), status, log, 20ms});
  }
  void start() {
    runner = std::jthread([this](std::stop_token stop) { watcher->run(stop); });
  }
  std::string held() {
    std::lock_guard lk(hk->mu);
    return hk->held;
  }
  void press() {
    std::lock_guard lk(hk->mu);
    ++hk->pendingPresses;
    hk->cv.notify_all();
  }
  size_t dumpCount() {
    std::lock_guard lk(dumpsMu);
    return dumps.size();
  }
};

TEST(DumpHotkey, APressDumpsTheDefaultSecondsAsThePanelButtonDoes) {
  Fixture f;
  requestDelay(f.status, 20);
  f.watcher->setChord("Ctrl+Alt+D");
  f.start();
  ASSERT_TRUE(test::eventually([&] { return f.held() == "Ctrl+Alt+D"; }, 10s));
  EXPECT_TRUE(f.log->contains("Raccourci d'effacement Ctrl+Alt+D actif."));

  f.press();
  ASSERT_TRUE(test::eventually([&] { return f.dumpCount() == 1; }, 10s));
  EXPECT_EQ(f.dumps[0], 10000);
  EXPECT_EQ(f.status.lastDumpMs.load(), 10000);
  EXPECT_TRUE(test::eventually(
      [&] { return f.log->contains(">>> Effacement : 10 s retirées du différé."); }, 10s));

  // A delay shorter than the default: the whole delay.
  requestDelay(f.status, 4);
  f.press();
  ASSERT_TRUE(test::eventually([&] { return f.dumpCount() == 2; }, 10s));
  EXPECT_EQ(f.dumps[1], 4000);
  EXPECT_EQ(f.status.dumpedTotalMs.load(), 14000);

  // Nothing held at delay 0: refused, the buffer never asked.
  requestDelay(f.status, 0);
  f.press();
  ASSERT_TRUE(test::eventually(
      [&] { return f.log->contains("Effacement impossible : rien à effacer : pas de différé"); },
      10s));
  EXPECT_EQ(f.dumpCount(), 2u);
  EXPECT_EQ(f.status.dumpedTotalMs.load(), 14000);
}

TEST(DumpHotkey, ANewSettingGivesTheChordBackAndTakesTheNewOne) {
  Fixture f;
  f.start();  // empty setting: nothing held
  f.watcher->setChord("Ctrl+Alt+D");
  ASSERT_TRUE(test::eventually([&] { return f.held() == "Ctrl+Alt+D"; }, 10s));
  f.watcher->setChord("Ctrl+Alt+D");  // the same: kept as it is
  f.watcher->setChord("Win+F10");
  ASSERT_TRUE(test::eventually([&] { return f.held() == "Win+F10"; }, 10s));
  f.watcher->setChord("");
  ASSERT_TRUE(test::eventually([&] { return f.held().empty(); }, 10s));
  f.watcher->setChord("Ctrl+Alt+D");
  ASSERT_TRUE(test::eventually([&] { return f.held() == "Ctrl+Alt+D"; }, 10s));
  {
    std::lock_guard lk(f.hk->mu);
    EXPECT_EQ(f.hk->watched, (std::vector<std::string>{"Ctrl+Alt+D", "Win+F10", "Ctrl+Alt+D"}));
  }
  // The stop ends the watch in progress and the watcher.
  f.runner.request_stop();
  f.runner.join();
  EXPECT_TRUE(f.held().empty());
}

TEST(DumpHotkey, AChordHeldElsewhereIsLoggedOnceAndTakenWhenItIsFree) {
  Fixture f;
  {
    std::lock_guard lk(f.hk->mu);
    f.hk->taken = {"Ctrl+Alt+D"};
    f.hk->refusals = 5;
  }
  f.watcher->setChord("Ctrl+Alt+D");
  f.start();
  ASSERT_TRUE(test::eventually([&] { return f.held() == "Ctrl+Alt+D"; }, 10s));
  EXPECT_EQ(f.log->count("Raccourci d'effacement Ctrl+Alt+D indisponible : déjà pris par un autre "
                         "programme"),
            1u);
  EXPECT_TRUE(f.log->contains("Raccourci d'effacement Ctrl+Alt+D actif."));
  // A setting that does not parse (a file written by hand) is logged too.
  f.watcher->setChord("Ctrl+Alt+Entrée");
  ASSERT_TRUE(test::eventually(
      [&] {
        return f.log->contains(
            "Raccourci d'effacement Ctrl+Alt+Entrée indisponible : raccourci invalide");
      },
      10s));
  EXPECT_TRUE(f.held().empty());
}

}  // namespace
}  // namespace brivo::dumpkey
