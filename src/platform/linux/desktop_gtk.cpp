// The desktop under Linux: GTK 3 owns the main thread, AppIndicator shows
// the tray icon (StatusNotifierItem with a D-Bus menu), WebKitGTK 4.1 draws
// the control window and the in-game overlay.
//
// Every GTK call happens on the loop's thread. Other threads hand work to it
// through post(): each job is told whether the loop is alive, so a job
// queued while the loop ends still answers its waiter.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib names a type Status; Brivo has its own.
#undef Status

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "platform/desktop.h"
#include "platform/platform.h"

namespace brivo::platform {
namespace fs = std::filesystem;

Result<fs::path> writePrivateFile(const std::string& name, std::string_view bytes) {
  std::string tmpl = (tempDir() / "brivo-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return errorf("dossier privé : {}", std::strerror(errno));
  fs::path dir = tmpl;
  fs::path file = dir / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  int err = errno;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return errorf("écriture de {} : {}", file.string(), std::strerror(err));
  }
  return file;
}

namespace {

// A virtual root (swm, tvtwm, some desktops) stands for the root window:
// it holds every window of the desktop and must keep taking clicks.
bool isVirtualRoot(Display* d, ::Window root, ::Window w) {
  const Atom swmRoot = XInternAtom(d, "__SWM_VROOT", True);
  if (swmRoot != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, swmRoot, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success) {
      if (data) XFree(data);
      if (type != None) return true;
    }
  }
  const Atom roots = XInternAtom(d, "_NET_VIRTUAL_ROOTS", True);
  if (roots == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, roots, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success ||
      !data)
    return false;
  bool found = false;
  if (format == 32) {
    const auto* list = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = list[i] == w;
  }
  XFree(data);
  return found;
}

// Clicks pass through the window and through the frames a window manager
// put around it (openbox reparents the overlay into a frame of the same
// size, which would take the clicks): an empty input shape on each, up to
// the root or a virtual root, never on those.
void passClicksThrough(GtkWidget* win) {
  GdkWindow* gw = gtk_widget_get_window(win);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(win, none);
  gdk_window_input_shape_combine_region(gw, none, 0, 0);
  cairo_region_destroy(none);
  Display* d = GDK_WINDOW_XDISPLAY(gw);
  gdk_x11_display_error_trap_push(gdk_window_get_display(gw));
  // A window manager nests a client at most a few frames deep.
  constexpr int kMaxFrames = 4;
  ::Window w = GDK_WINDOW_XID(gw);
  for (int depth = 0; depth < kMaxFrames; ++depth) {
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    if (parent == 0 || parent == root || isVirtualRoot(d, root, parent)) break;
    XShapeCombineRectangles(d, parent, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    w = parent;
  }
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gw));
}

// Without a compositor nothing is transparent: the overlay would be an
// opaque screen over the game.
constexpr const char* kNoCompositor =
    "aucun compositeur d'affichage (transparence impossible) : l'overlay cacherait le jeu";

using Job = std::function<void(bool live)>;

// WebKit starts its helper processes keeping the descriptors that are not
// close-on-exec: every one still open (connections, files) is marked before
// a web view is made, so none lives on in them.
void keepDescriptorsFromChildren() {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* stop = nullptr;
    const long fd = std::strtol(name.c_str(), &stop, 10);
    if (stop == name.c_str() || *stop != '\0' || fd < 3) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

class GtkDesktop;

// The overlay's window, its state read from any thread.
class GtkOverlay : public OverlayWindow, public std::enable_shared_from_this<GtkOverlay> {
 public:
  explicit GtkOverlay(GtkDesktop& d) : desktop_(d) {}
  Status show() override;
  void hide() override;
  bool visible() const override { return visible_.load(); }
  bool alive() const override { return alive_.load(); }
  std::uint64_t nativeId() const override { return xid_.load(); }

  // Loop thread only.
  void mapped() {
    visible_ = true;
    if (onMapped_) onMapped_->set_value(okStatus());
    onMapped_.reset();
  }
  void destroyed() {
    alive_ = false;
    visible_ = false;
    window_ = nullptr;
    if (onMapped_) onMapped_->set_value(Error("fenêtre fermée"));
    onMapped_.reset();
  }

  GtkDesktop& desktop_;
  GtkWidget* window_ = nullptr;  // loop thread only
  // Answered by the window's next map, or its end (loop thread only).
  std::shared_ptr<std::promise<Status>> onMapped_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> alive_{true};
  std::atomic<std::uint64_t> xid_{0};
};

constexpr auto kShowLimit = std::chrono::seconds(15);

class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(LoggerPtr log) : log_(std::move(log)) {}
  ~GtkDesktop() override {
    failPending();
    if (!iconDir_.empty()) {
      std::error_code ec;
      fs::remove_all(iconDir_, ec);
    }
  }

  Status run(const TrayMenu& menu, std::function<void()> onReady) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      failPending();
      return Error("affichage indisponible (gtk_init)");
    }
    menu_ = menu;
    makeTray();
    {
      std::lock_guard lk(mu_);
      running_ = true;
      if (!jobs_.empty()) g_idle_add(&GtkDesktop::drain, this);
    }
    if (onReady)
      post([f = std::move(onReady)](bool live) {
        if (live) f();
      });
    gtk_main();
    // Windows still open are closed; their waiters return.
    for (GtkWidget* w : std::set<GtkWidget*>(windows_)) gtk_widget_destroy(w);
    windows_.clear();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (indicator_) g_object_unref(indicator_);
    indicator_ = nullptr;
    failPending();
    return okStatus();
  }

  void quit() override {
    if (quitRequested_.exchange(true)) return;
    post([](bool live) {
      if (live) gtk_main_quit();
    });
  }

  bool running() const override {
    std::lock_guard lk(mu_);
    return running_;
  }

  Status runWindow(const WindowOptions& opts) override {
    auto created = std::make_shared<std::promise<Status>>();
    auto closed = std::make_shared<std::promise<void>>();
    auto createdF = created->get_future();
    auto closedF = closed->get_future();
    post([this, opts, created, closed](bool live) {
      if (!live) {
        created->set_value(Error("boucle de l'interface arrêtée"));
        return;
      }
      created->set_value(makeControlWindow(opts, closed));
    });
    Status st = createdF.get();
    if (!st) return st;
    closedF.wait();
    return okStatus();
  }

  Result<std::shared_ptr<OverlayWindow>> createOverlay(const OverlayOptions& opts) override {
    std::error_code ec;
    fs::create_directories(opts.profileDir, ec);
    if (ec) return Error(ec.message()).wrap("dossier du profil " + opts.profileDir.string());
    auto ov = std::make_shared<GtkOverlay>(*this);
    auto created = std::make_shared<std::promise<Status>>();
    auto f = created->get_future();
    post([this, opts, ov, created](bool live) {
      if (!live) {
        created->set_value(Error("boucle de l'interface arrêtée"));
        return;
      }
      if (!gdk_screen_is_composited(gdk_screen_get_default())) {
        created->set_value(Error(kNoCompositor));
        return;
      }
      ov->onMapped_ = created;
      makeOverlay(opts, ov);
    });
    if (f.wait_for(kShowLimit) != std::future_status::ready) {
      post([ov](bool live) {
        if (live && ov->window_) gtk_widget_destroy(ov->window_);
      });
      return Error("fenêtre jamais affichée");
    }
    if (Status st = f.get(); !st) return st.error();
    return std::shared_ptr<OverlayWindow>(ov);
  }

  // Hands `job` to the loop: at once when it turns, at its start when run()
  // is coming, or with live=false once it has ended.
  void post(Job job) {
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) {
        now = true;
      } else {
        jobs_.push_back(std::move(job));
        if (running_ && jobs_.size() == 1) g_idle_add(&GtkDesktop::drain, this);
        return;
      }
    }
    if (now) job(false);
  }

  LoggerPtr log_;

 private:
  static gboolean drain(gpointer self) {
    auto* d = static_cast<GtkDesktop*>(self);
    std::deque<Job> jobs;
    {
      std::lock_guard lk(d->mu_);
      jobs.swap(d->jobs_);
    }
    for (auto& j : jobs) j(true);
    return G_SOURCE_REMOVE;
  }

  // Every job still queued learns the loop is gone; later ones too.
  void failPending() {
    std::deque<Job> jobs;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      running_ = false;
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j(false);
  }

  // The icon, written once in a folder private to the user.
  std::string iconPath() {
    if (!iconFile_.empty() || menu_.icon.empty()) return iconFile_;
    auto p = writePrivateFile("brivo.png", menu_.icon);
    if (!p) {
      log_->error("Écriture de l'icône échouée : {}", p.error().message());
      return {};
    }
    iconFile_ = p->string();
    iconDir_ = p->parent_path();
    return iconFile_;
  }

  void makeTray() {
    std::string icon = iconPath();
    indicator_ = app_indicator_new("brivo", icon.empty() ? "applications-internet" : "brivo",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_title(indicator_, menu_.tooltip.c_str());
    GtkWidget* m = gtk_menu_new();
    for (size_t i = 0; i < menu_.items.size(); ++i) {
      const TrayItem& it = menu_.items[i];
      GtkWidget* item = it.label.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(it.label.c_str());
      if (!it.tooltip.empty()) gtk_widget_set_tooltip_text(item, it.tooltip.c_str());
      if (!it.label.empty()) {
        g_object_set_data(G_OBJECT(item), "brivo-index", GSIZE_TO_POINTER(i));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* d = static_cast<GtkDesktop*>(self);
                           size_t idx =
                               GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "brivo-index"));
                           if (idx < d->menu_.items.size() && d->menu_.items[idx].onClick)
                             d->menu_.items[idx].onClick();
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
    }
    gtk_widget_show_all(m);
    app_indicator_set_menu(indicator_, GTK_MENU(m));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  Status makeControlWindow(const WindowOptions& opts, std::shared_ptr<std::promise<void>> closed) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), opts.width, opts.height);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    // The window's own icon, else the tray's.
    const std::string_view icon = opts.icon.empty() ? menu_.icon : opts.icon;
    if (!icon.empty()) {
      // The window's icon straight from its bytes: no file needed.
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* err = nullptr;
      bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()),
                                        icon.size(), &err) &&
                gdk_pixbuf_loader_close(loader, &err);
      if (GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        // The sizes window managers and task bars pick from; a 512-pixel
        // icon alone is a megabyte of window property, which GTK may drop.
        GList* sizes = nullptr;
        for (int side : {16, 32, 48, 64, 128, 256})
          if (GdkPixbuf* s = gdk_pixbuf_scale_simple(pix, side, side, GDK_INTERP_BILINEAR))
            sizes = g_list_append(sizes, s);
        gtk_window_set_icon_list(GTK_WINDOW(w), sizes);
        g_list_free_full(sizes, g_object_unref);
      } else
        log_->error("Icône de la fenêtre illisible : {}", err ? err->message : "?");
      if (err) g_error_free(err);
      g_object_unref(loader);
    }
    keepDescriptorsFromChildren();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    // No context menu: the panel is an application, not a page.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(w), view);
    auto* holder = new std::shared_ptr<std::promise<void>>(std::move(closed));
    g_object_set_data(G_OBJECT(w), "brivo-desktop", this);
    g_signal_connect_data(
        w, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer p) {
          auto* d = static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(win), "brivo-desktop"));
          d->windows_.erase(win);
          (*static_cast<std::shared_ptr<std::promise<void>>*>(p))->set_value();
        }),
        holder,
        +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::promise<void>>*>(p); },
        GConnectFlags(0));
    windows_.insert(w);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), opts.url.c_str());
    gtk_widget_show_all(w);
    gtk_window_present(GTK_WINDOW(w));
    if (opts.onOpen) opts.onOpen();
    return okStatus();
  }

  void makeOverlay(const OverlayOptions& opts, const std::shared_ptr<GtkOverlay>& ov) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ov->window_ = w;
    gtk_window_set_title(GTK_WINDOW(w), opts.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    gtk_widget_set_app_paintable(w, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
    // The primary monitor; 1920x1080 when it cannot be read.
    GdkRectangle area{0, 0, 1920, 1080};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!mon && display) mon = gdk_display_get_monitor(display, 0);
    if (mon) gdk_monitor_get_geometry(mon, &area);
    if (area.width <= 0 || area.height <= 0) area = GdkRectangle{0, 0, 1920, 1080};
    gtk_window_move(GTK_WINDOW(w), area.x, area.y);
    gtk_window_set_default_size(GTK_WINDOW(w), area.width, area.height);

    keepDescriptorsFromChildren();
    // The overlay's own storage, and its options given at creation: no GPU,
    // no developer tools, a transparent page.
    fs::path cache = opts.profileDir / "cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", opts.profileDir.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserStyleSheet* css = webkit_user_style_sheet_new(
        "html, body { background: transparent !important; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, css);
    webkit_user_style_sheet_unref(css);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(settings);
    g_object_unref(content);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    gtk_container_add(GTK_CONTAINER(w), view);

    // Clicks pass through: an empty input shape, set again whenever GTK
    // makes the native window, and on the window manager's frame once the
    // window is mapped in it.
    g_signal_connect(w, "realize",
                     G_CALLBACK(+[](GtkWidget* win, gpointer) { passClicksThrough(win); }),
                     nullptr);
    auto* keep = new std::shared_ptr<GtkOverlay>(ov);
    g_signal_connect(w, "map-event",
                     G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                       auto& o = *static_cast<std::shared_ptr<GtkOverlay>*>(p);
                       passClicksThrough(win);
                       o->xid_ = GDK_WINDOW_XID(gtk_widget_get_window(win));
                       o->mapped();
                       return FALSE;
                     }),
                     keep);
    g_signal_connect(w, "unmap-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       (*static_cast<std::shared_ptr<GtkOverlay>*>(p))->visible_ = false;
                       return FALSE;
                     }),
                     keep);
    g_object_set_data(G_OBJECT(w), "brivo-desktop", this);
    g_signal_connect_data(
        w, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer p) {
          auto* d = static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(win), "brivo-desktop"));
          d->windows_.erase(win);
          (*static_cast<std::shared_ptr<GtkOverlay>*>(p))->destroyed();
        }),
        keep, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<GtkOverlay>*>(p); },
        GConnectFlags(0));
    windows_.insert(w);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), opts.url.c_str());
    gtk_widget_show_all(w);
  }

  friend class GtkOverlay;

  mutable std::mutex mu_;  // guards jobs_, running_, ended_
  std::deque<Job> jobs_;
  bool running_ = false;
  bool ended_ = false;
  std::atomic<bool> quitRequested_{false};
  // Loop thread only.
  TrayMenu menu_;
  AppIndicator* indicator_ = nullptr;
  std::set<GtkWidget*> windows_;
  std::string iconFile_;
  fs::path iconDir_;
};

Status GtkOverlay::show() {
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  desktop_.post([self = shared_from_this(), p](bool live) {
    if (!live || !self->window_) {
      p->set_value(Error("fenêtre fermée"));
      return;
    }
    if (gtk_widget_get_mapped(self->window_)) {
      self->visible_ = true;
      p->set_value(okStatus());
      return;
    }
    if (!gdk_screen_is_composited(gtk_widget_get_screen(self->window_))) {
      p->set_value(Error(kNoCompositor));
      return;
    }
    if (self->onMapped_) self->onMapped_->set_value(Error("affichage remplacé"));
    self->onMapped_ = p;
    gtk_window_set_keep_above(GTK_WINDOW(self->window_), TRUE);
    gtk_widget_show(self->window_);
  });
  if (f.wait_for(kShowLimit) != std::future_status::ready) return Error("fenêtre jamais affichée");
  return f.get();
}

void GtkOverlay::hide() {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  desktop_.post([self = shared_from_this(), p](bool live) {
    if (live && self->window_) gtk_widget_hide(self->window_);
    self->visible_ = false;
    p->set_value();
  });
  f.wait();
}

}  // namespace

std::unique_ptr<Desktop> makeDesktop(LoggerPtr log) {
  return std::make_unique<GtkDesktop>(log ? std::move(log) : makeNullLogger());
}

}  // namespace brivo::platform
