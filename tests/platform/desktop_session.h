#pragma once
// A desktop for the tests of the tray and the web-view windows: an Xvfb
// display, a session bus of its own (dbus-daemon) and, on that bus, a tray
// host standing in for the panel's (org.kde.StatusNotifierWatcher) that
// records the icons that register. Also small X helpers: windows by title,
// xprop's answer, a close request as a window manager sends it.
//
// Header-only: the tests of platform, app and ingame include it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

#undef Status
#undef None
#undef Bool

namespace brivo::test {

inline bool desktopToolsInstalled() {
  return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         ::access("/usr/bin/xprop", X_OK) == 0 && ::access("/usr/bin/xwininfo", X_OK) == 0;
}

// Runs a program and gives what it printed; "" when it failed.
inline std::string output(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                          const std::string& display) {
  auto out = dir / "cmd.out";
  std::filesystem::remove(out);
  Child c(argv, out, {"DISPLAY=" + display});
  if (c.wait(std::chrono::seconds(20)) != 0) return {};
  return readText(out);
}

class DesktopSession {
 public:
  explicit DesktopSession(const std::filesystem::path& dir)
      : dir_(dir), xvfb_(dir / "xvfb.log", "1280x720x24"), display_(xvfb_.name()) {
    if (!xvfb_.ready()) return;
    auto addr = dir / "bus.txt";
    bus_ = Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, addr);
    if (!eventually([&] { return readText(addr).find('\n') != std::string::npos; },
                    std::chrono::seconds(20)))
      return;
    busAddress_ = readText(addr);
    busAddress_.erase(busAddress_.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    ready_ = true;
  }
  ~DesktopSession() {
    if (loop_) g_main_loop_quit(loop_);
    if (watcher_.joinable()) watcher_.join();
  }

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
  }

  // Owns org.kde.StatusNotifierWatcher on the bus; true once it does.
  bool startTrayHost() {
    std::promise<bool> owned;
    auto f = owned.get_future();
    watcher_ = std::thread([this, &owned] { hostLoop(owned); });
    return f.get();
  }

  // The items registered so far: (bus name, object path).
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  GDBusConnection* bus() { return conn_; }

  // Every window whose _NET_WM_NAME is `title`. Windows may go while the
  // tree is walked: the errors of this connection are ignored (Xlib's own
  // handler would end the test's process).
  std::vector<unsigned long> windowsTitled(const std::string& title) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return out;
    static Display* walking = nullptr;
    static XErrorHandler previous = nullptr;
    walking = d;
    previous = XSetErrorHandler(+[](Display* dpy, XErrorEvent* e) {
      return dpy == walking || !previous ? 0 : previous(dpy, e);
    });
    Atom name = XInternAtom(d, "_NET_WM_NAME", 0);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", 0);
    std::vector<Window> todo{DefaultRootWindow(d)};
    while (!todo.empty()) {
      Window w = todo.back();
      todo.pop_back();
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) todo.push_back(kids[i]);
        if (kids) XFree(kids);
      }
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, w, name, 0, 1024, 0, utf8, &type, &format, &count, &after, &data) ==
              0 &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), count) == title) {
          XWindowAttributes a;
          if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) out.push_back(w);
        }
        XFree(data);
      }
    }
    XSync(d, 0);
    XSetErrorHandler(previous);
    walking = nullptr;
    XCloseDisplay(d);
    return out;
  }

  // What the window manager sends when the user closes a window.
  void requestClose(unsigned long w) {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", 0);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", 0));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, 0, NoEventMask, &e);
    XSync(d, 0);
    XCloseDisplay(d);
  }

  std::string xprop(unsigned long w, const std::string& prop) {
    return output({"xprop", "-id", std::to_string(w), prop}, dir_, display_);
  }

 private:
  void hostLoop(std::promise<bool>& owned) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      owned.set_value(false);
      return;
    }
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          auto* s = static_cast<DesktopSession*>(self);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            std::string a = arg ? arg : "";
            std::lock_guard lk(s->mu_);
            // An object path, or a bus name at the usual path.
            if (!a.empty() && a[0] == '/')
              s->items_.emplace_back(sender, a);
            else
              s->items_.emplace_back(a, "/StatusNotifierItem");
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
            gpointer self) -> GVariant* {
          std::string p = prop;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          auto* s = static_cast<DesktopSession*>(self);
          std::lock_guard lk(s->mu_);
          for (auto& [name, path] : s->items_) g_variant_builder_add(&b, "s", name.c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vt,
                                      this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 code = 0;
    if (r) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    owned.set_value(code == 1);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::filesystem::path dir_;
  VirtualDisplay xvfb_;
  std::string display_;
  std::string busAddress_;
  Child bus_;
  bool ready_ = false;
  std::thread watcher_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mu_;  // guards items_
  std::vector<std::pair<std::string, std::string>> items_;
};

// The labels of a D-Bus menu's top level ("-" for a separator) and their ids.
struct MenuEntry {
  int id;
  std::string label;
};
inline std::vector<MenuEntry> menuEntries(GDBusConnection* c, const std::string& name,
                                          const std::string& path) {
  std::vector<MenuEntry> out;
  const char* props[] = {nullptr};
  GVariant* r =
      g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* kids = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* p = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &p, &sub);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(p, "label", "&s", &label);
    g_variant_lookup(p, "type", "&s", &type);
    out.push_back({id, type && std::string(type) == "separator" ? "-" : (label ? label : "")});
    g_variant_unref(p);
    g_variant_unref(sub);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(kids);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

inline bool clickMenu(GDBusConnection* c, const std::string& name, const std::string& path,
                      int id) {
  GVariant* r = g_dbus_connection_call_sync(
      c, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

// A string property of a tray item.
inline std::string itemProperty(GDBusConnection* c, const std::string& name,
                                const std::string& path, const char* prop) {
  GVariant* r = g_dbus_connection_call_sync(
      c, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

}  // namespace brivo::test
