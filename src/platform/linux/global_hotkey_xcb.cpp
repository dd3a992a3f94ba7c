// The desktop's hot key under X11: a passive grab of the chord's key on the
// root window, once per state of Num Lock and Caps Lock (a grab matches the
// modifiers exactly). XCB rather than Xlib: a refused grab comes back as the
// request's own error, with no process-wide error handler involved.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a member "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/global_hotkey.h"

namespace brivo::platform {

namespace {

constexpr unsigned kNumLock = 0xff7f;
constexpr unsigned kAltL = 0xffe9, kAltR = 0xffea, kMetaL = 0xffe7, kMetaR = 0xffe8;
constexpr unsigned kSuperL = 0xffeb, kSuperR = 0xffec;
constexpr uint8_t kBadAccess = 10;

struct Keyboard {
  std::vector<xcb_keycode_t> codes;  // the keys carrying the chord's keysym
  uint16_t alt = XCB_MOD_MASK_1;
  uint16_t super = XCB_MOD_MASK_4;
  uint16_t numLock = XCB_MOD_MASK_2;
};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The keyboard map: which keys carry `keysym` (in their first two levels),
// and which modifier bits Alt, Super and Num Lock are on.
Keyboard readKeyboard(xcb_connection_t* c, unsigned keysym) {
  Keyboard kb;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr),
      &std::free);
  if (!map) return kb;
  const int per = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  auto symsOf = [&](int code) { return syms + (code - first) * per; };
  auto carries = [&](int code, unsigned sym) {
    for (int i = 0; i < per && i < 2; ++i)
      if (symsOf(code)[i] == sym) return true;
    return false;
  };
  for (int code = first; code < first + count; ++code)
    if (carries(code, keysym)) kb.codes.push_back(xcb_keycode_t(code));

  Reply<xcb_get_modifier_mapping_reply_t> mods(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &std::free);
  if (!mods) return kb;
  const int perMod = mods->keycodes_per_modifier;
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mods.get());
  // Modifiers 3..7 are Mod1..Mod5; the first key carrying the symbol wins.
  auto bitOf = [&](std::initializer_list<unsigned> wanted, uint16_t fallback) {
    for (int m = 3; m < 8; ++m)
      for (int i = 0; i < perMod; ++i) {
        int code = keys[m * perMod + i];
        if (code < first || code >= first + count) continue;
        for (unsigned sym : wanted)
          if (carries(code, sym)) return uint16_t(1u << m);
      }
    return fallback;
  };
  kb.alt = bitOf({kAltL, kAltR, kMetaL, kMetaR}, kb.alt);
  kb.super = bitOf({kSuperL, kSuperR}, kb.super);
  kb.numLock = bitOf({kNumLock}, kb.numLock);
  return kb;
}

// Holding the keys down repeats the press: with XKB's detectable auto
// repeat the repeats come as presses only, which the watcher skips until
// the release.
bool detectableAutoRepeat(xcb_connection_t* c) {
  Reply<xcb_xkb_use_extension_reply_t> use(
      xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr), &std::free);
  if (!use || !use->supported) return false;
  const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  Reply<xcb_xkb_per_client_flags_reply_t> r(
      xcb_xkb_per_client_flags_reply(
          c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr),
      &std::free);
  return r && (r->value & flag);
}

class XcbGlobalHotkey : public GlobalHotkey {
 public:
  Status watch(const HotkeyChord& chord, std::stop_token stop, const Calls& calls) override {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, nullptr),
                                                                      &xcb_disconnect);
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c)) return Error("pas d'affichage X (DISPLAY)");
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const Keyboard kb = readKeyboard(c, chord.keysym);
    if (kb.codes.empty()) return Error("la touche " + chord.key + " n'est pas sur ce clavier");
    uint16_t mods = 0;
    if (chord.ctrl) mods |= XCB_MOD_MASK_CONTROL;
    if (chord.shift) mods |= XCB_MOD_MASK_SHIFT;
    if (chord.alt) mods |= kb.alt;
    if (chord.win) mods |= kb.super;
    const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, kb.numLock,
                              uint16_t(XCB_MOD_MASK_LOCK | kb.numLock)};

    std::vector<xcb_void_cookie_t> grabs;
    for (xcb_keycode_t code : kb.codes)
      for (uint16_t lock : locks)
        grabs.push_back(xcb_grab_key_checked(c, 1, root, uint16_t(mods | lock), code,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    int failed = 0;
    for (auto cookie : grabs)
      if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        if (failed == 0) failed = e->error_code;
        std::free(e);
      }
    auto ungrab = [&] {
      for (xcb_keycode_t code : kb.codes)
        for (uint16_t lock : locks) xcb_ungrab_key(c, code, root, uint16_t(mods | lock));
      xcb_flush(c);
    };
    if (failed) {
      ungrab();
      if (failed == kBadAccess) return Error("déjà pris par un autre programme");
      return Error("refusé par le serveur X (erreur " + std::to_string(failed) + ")");
    }
    const bool detectable = detectableAutoRepeat(c);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ungrab();
      return Error("pipe : échec");
    }
    Status result = okStatus();
    {
      std::stop_callback onStop(stop, [w = wake[1]] { (void)!::write(w, "x", 1); });
      if (calls.ready) calls.ready();
      result = loop(c, kb.codes, detectable, wake[0], calls);
    }
    if (!xcb_connection_has_error(c)) ungrab();
    ::close(wake[0]);
    ::close(wake[1]);
    return result;
  }

 private:
  // Hands out the presses until `wake` is readable or the connection fails.
  static Status loop(xcb_connection_t* c, const std::vector<xcb_keycode_t>& codes, bool detectable,
                     int wake, const Calls& calls) {
    bool down = false;
    xcb_timestamp_t releasedAt = 0;
    auto ours = [&](xcb_keycode_t code) {
      for (xcb_keycode_t k : codes)
        if (k == code) return true;
      return false;
    };
    // Events read before the wake are handed out first: a press the
    // server sent before the stop is never lost.
    bool stopping = false;
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          // Without detectable repeats, a repeat is a release and a press
          // at the same instant.
          bool repeat = down || (!detectable && releasedAt != 0 && k->time == releasedAt);
          if (ours(k->detail)) {
            down = true;
            if (!repeat && calls.pressed) calls.pressed();
          }
        } else if (type == XCB_KEY_RELEASE) {
          auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
          if (ours(k->detail)) {
            down = false;
            releasedAt = k->time;
          }
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(c)) return Error("affichage X perdu");
      if (stopping) return okStatus();
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error("poll : échec");
      stopping = fds[1].revents != 0;
    }
  }
};

}  // namespace

std::unique_ptr<GlobalHotkey> makeGlobalHotkey() { return std::make_unique<XcbGlobalHotkey>(); }

}  // namespace brivo::platform
