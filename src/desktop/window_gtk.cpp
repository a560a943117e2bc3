// The window on GTK 3 with WebKitGTK 4.1. The page functions are script message handlers with replies,
// registered in a script world of their own whose one script runs in the top frame; a user script in the
// page's world defines the four globals, which reach that world through DOM events on the top document.
#include <glib-unix.h>
#include <signal.h>

#include <deque>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/gtk_shell.h"
#include "desktop/native.h"
#include "desktop/page_functions.h"
#include "desktop/window_params.h"

namespace hostdeck::desktop {

namespace {

// The script world that holds the page functions' message handlers. A page's own scripts, and every frame
// inside it, run in the main world and never see this one; its only script runs in the top frame.
constexpr const char* kNativeWorld = "hostdeck-native";

// Runs in kNativeWorld, in the top frame, on the front end's own origin: takes the calls the page makes
// (a "hostdeck-native-call" event on the top document, its detail a JSON text {id, name, args}), passes them
// to the handlers, and answers with a "hostdeck-native-reply" event. Texts cross between the worlds, so
// nothing of one world's objects reaches the other.
constexpr const char* kNativeWorldScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || location.origin !== ORIGIN || window.top !== window) return;
  const reply = (answer) =>
    document.dispatchEvent(new CustomEvent("hostdeck-native-reply", { detail: JSON.stringify(answer) }));
  document.addEventListener("hostdeck-native-call", (ev) => {
    let m;
    try {
      m = JSON.parse(ev.detail);
    } catch (e) {
      return;
    }
    if (!m || typeof m.id !== "number" || !NAMES.includes(m.name)) return;
    handlers[m.name].postMessage(m.args).then(
      (v) => reply({ id: m.id, ok: true, value: v === undefined ? null : v, given: v !== undefined }),
      (e) => reply({ id: m.id, ok: false, message: e && e.message !== undefined ? e.message : String(e) }));
  });
})();)JS";

// Defines the page functions in the page's own world on the front end's own origin; each call travels to
// kNativeWorld as a DOM event on the top document. A rejected promise carries an Error whose message, and
// whose text when the page turns it into a string, is the native side's message.
constexpr const char* kPageScript = R"JS((() => {
  if (location.origin !== ORIGIN || window.top !== window) return;
  let last = 0;
  const waiting = new Map();
  document.addEventListener("hostdeck-native-reply", (ev) => {
    let m;
    try {
      m = JSON.parse(ev.detail);
    } catch (e) {
      return;
    }
    const w = m && waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.ok) return w.resolve(m.given ? m.value : undefined);
    const err = new Error(m.message);
    err.toString = () => err.message;
    w.reject(err);
  });
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      const id = ++last;
      waiting.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("hostdeck-native-call", { detail: JSON.stringify({ id, name, args }) }));
    });
  window.openExternal = (url) => call("openExternal", [url]);
  window.nativeSftpDownloadAvailable = () => call("nativeSftpDownloadAvailable", []);
  window.saveSftpDownload = (name, base64) => call("saveSftpDownload", [name, base64]);
  window.nativeCopyText = (text) => call("nativeCopyText", [text]);
})();)JS";

// The image of the ICO file's first entry, or nullptr (the window then keeps the default icon).
GdkPixbuf* loadIcon(std::string_view ico) {
  auto image = icoFirstImage(ico);
  if (!image) return nullptr;
  GdkPixbufLoader* loader = nullptr;
  std::string bytes;
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (image->substr(0, kPNG.size()) == kPNG) {
    loader = gdk_pixbuf_loader_new();
    bytes = *image;
  } else {
    // A bitmap entry has no header of its own: wrap it as a one-entry ICO for the ICO loader.
    loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
    if (loader == nullptr) return nullptr;
    bytes.assign("\0\0\1\0\1\0", 6);
    bytes.append(ico.substr(6, 16));
    bytes[18] = 22, bytes[19] = 0, bytes[20] = 0, bytes[21] = 0;
    bytes.append(*image);
  }
  GdkPixbuf* pixbuf = nullptr;
  bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The page's arguments: an array of texts (a text may hold NUL characters).
std::optional<std::vector<std::string>> textArguments(JSCValue* value) {
  if (!jsc_value_is_array(value)) return std::nullopt;
  JSCValue* length = jsc_value_object_get_property(value, "length");
  int n = jsc_value_to_int32(length);
  g_object_unref(length);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    bool isText = jsc_value_is_string(item);
    if (isText) {
      GBytes* bytes = jsc_value_to_string_as_bytes(item);
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      args.emplace_back(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
    g_object_unref(item);
    if (!isText) return std::nullopt;
  }
  return args;
}

}  // namespace

struct Window::Impl {
  // A page call waiting for its turn; it holds a reference on the reply and on the value's context.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  struct Binding {
    Impl* impl;
    const char* name;
  };

  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkPixbuf* icon = nullptr;
  std::unique_ptr<GtkShell> gtkShell;
  Shell* shell = nullptr;
  std::unique_ptr<PageFunctions> functions;
  std::vector<Binding> bindings;
  std::vector<guint> signalSources;

  // Page calls run one at a time on the main thread. A dialog runs a nested loop in which the next call
  // may arrive; it waits here until the one before has answered.
  std::deque<Call> queue;
  bool busy = false;  // a page call or the close question is being handled
  bool closed = false;
  bool running = false;  // inside run()'s main loop
  bool destroyed = false;

  bool fromFrontEnd() const {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr) return false;
    std::string_view u(uri);
    const std::string& origin = options.baseURL;
    return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
  }

  void answer(Call& c) {
    auto result = functions->call(c.name, c.args);
    if (!result) {
      webkit_script_message_reply_return_error_message(c.reply, result.error().message().c_str());
    } else {
      JSCValue* v = result->has_value() ? jsc_value_new_boolean(c.context, **result)
                                        : jsc_value_new_undefined(c.context);
      webkit_script_message_reply_return_value(c.reply, v);
      g_object_unref(v);
    }
    release(c);
  }

  static void release(Call& c) {
    webkit_script_message_reply_unref(c.reply);
    g_object_unref(c.context);
  }

  void drain() {
    if (busy) return;
    busy = true;
    while (!queue.empty() && !destroyed) {
      Call c = std::move(queue.front());
      queue.pop_front();
      answer(c);
    }
    busy = false;
  }

  void closeNow() {
    closed = true;
    if (gtkShell) gtkShell->cancelOpenDialog();
    if (window != nullptr) gtk_widget_hide(window);
    if (running) {
      running = false;
      gtk_main_quit();
    }
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* b = static_cast<Binding*>(data);
    Impl* self = b->impl;
    if (!self->fromFrontEnd()) {
      webkit_script_message_reply_return_error_message(reply, "只有本程序的页面可以调用本机函数");
      return TRUE;
    }
    auto args = textArguments(value);
    if (!args) {
      webkit_script_message_reply_return_error_message(reply,
                                                       (std::string(b->name) + " 的参数应为文本").c_str());
      return TRUE;
    }
    self->queue.push_back(Call{b->name, std::move(*args), webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    self->drain();
    return TRUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // While one of our dialogs is open the window stays, as a window under a modal dialog does.
    if (self->closed || self->busy) return TRUE;
    self->busy = true;
    bool yes = self->shell->confirmClose();
    self->busy = false;
    if (yes) {
      self->closeNow();
    } else {
      self->drain();
    }
    return TRUE;  // the window is destroyed later, in shutdown order
  }

  static void onActive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (gtk_window_is_active(GTK_WINDOW(self->window))) gtk_widget_grab_focus(GTK_WIDGET(self->view));
  }

  static gboolean onStopSignal(gpointer data) {
    static_cast<Impl*>(data)->closeNow();
    return G_SOURCE_CONTINUE;
  }

  void applyGeometry() {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    int scale = 1;
    std::optional<Size> work;
    GdkRectangle area{};
    if (monitor != nullptr) {
      scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      gdk_monitor_get_workarea(monitor, &area);
      // GDK gives the work area in window units; the sizes are worked out in device pixels.
      if (area.width > 0 && area.height > 0) work = Size{area.width * scale, area.height * scale};
    }
    WindowSizes s = windowSizes(scale, work);
    Size initial{s.initial.width / scale, s.initial.height / scale};
    GdkGeometry hints{};
    hints.min_width = s.minimum.width / scale;
    hints.min_height = s.minimum.height / scale;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), initial.width, initial.height);
    if (work) {
      gtk_window_move(GTK_WINDOW(window), area.x + (area.width - initial.width) / 2,
                      area.y + (area.height - initial.height) / 2);
    } else {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
  }

  void build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
    applyGeometry();
    gtkShell = std::make_unique<GtkShell>(GTK_WINDOW(window));
    shell = options.shell != nullptr ? options.shell : gtkShell.get();
    functions = std::make_unique<PageFunctions>(*shell);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);

    icon = loadIcon(options.icon);
    if (icon != nullptr) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      gtk_window_set_default_icon(icon);  // also the dialogs' icon
    }

    content = webkit_user_content_manager_new();
    bindings.reserve(kPageFunctionNames.size());
    for (const char* name : kPageFunctionNames) {
      bindings.push_back({this, name});
      std::string signal = std::string("script-message-with-reply-received::") + name;
      g_signal_connect(content, signal.c_str(), G_CALLBACK(onMessage), &bindings.back());
      // Only scripts of kNativeWorld reach the handlers: never a frame's own script, whatever its origin.
      webkit_user_content_manager_register_script_message_handler_with_reply(content, name, kNativeWorld);
    }
    std::string origin = std::string("const ORIGIN = ") + Json(options.baseURL).dump() + ";\n";
    Json names = Json::array();
    for (const char* name : kPageFunctionNames) names.push_back(name);
    std::string world = origin + "const NAMES = " + names.dump() + ";\n" + kNativeWorldScript;
    std::string page = origin + kPageScript;
    // The world's script first, so that it listens before the page can call.
    WebKitUserScript* scripts[] = {
        webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kNativeWorld, nullptr,
                                         nullptr),
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
    };
    for (WebKitUserScript* us : scripts) {
      webkit_user_content_manager_add_script(content, us);
      webkit_user_script_unref(us);
    }

    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, options.debug);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "notify::is-active", G_CALLBACK(onActive), this);

    if (options.quitOnStopSignals) {
      signalSources.push_back(g_unix_signal_add(SIGINT, onStopSignal, this));
      signalSources.push_back(g_unix_signal_add(SIGTERM, onStopSignal, this));
    }

    if (options.cookieName.empty()) {
      loadFirstPage();
    } else {
      setCookieThenLoad();
    }
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  void loadFirstPage() { webkit_web_view_load_uri(view, (options.baseURL + options.firstPage).c_str()); }

  // The first page loads only once the cookie is in the store, so that its very first request carries it.
  // The cookie has no expiry: it lives in memory for this run and is never written to the cookie file.
  void setCookieThenLoad() {
    std::string host = options.baseURL.substr(options.baseURL.find("://") + 3);
    host = host.substr(0, host.find_first_of(":/"));
    SoupCookie* cookie =
        soup_cookie_new(options.cookieName.c_str(), options.cookieValue.c_str(), host.c_str(), "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
    webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, onCookieSet, this);
    soup_cookie_free(cookie);
  }

  static void onCookieSet(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (error != nullptr) {
      // Without the cookie every request is refused; the page says so instead of staying blank.
      g_warning("cannot set the launch cookie: %s", error->message);
      g_error_free(error);
    }
    auto* self = static_cast<Impl*>(data);
    if (!self->destroyed) self->loadFirstPage();
  }

  void destroy() {
    if (destroyed) return;
    destroyed = true;
    for (guint id : signalSources) g_source_remove(id);
    signalSources.clear();
    for (auto& c : queue) release(c);
    queue.clear();
    if (window != nullptr) {
      gtk_widget_destroy(window);
      window = nullptr;
      view = nullptr;
    }
    if (content != nullptr) {
      for (const char* name : kPageFunctionNames) {
        webkit_user_content_manager_unregister_script_message_handler_in_world(content, name, kNativeWorld);
      }
      g_object_unref(content);
      content = nullptr;
    }
    releaseIcon();
    // Let the destruction's own events run, a bounded number of them.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
      g_main_context_iteration(nullptr, FALSE);
  }

  void releaseIcon() {
    if (icon == nullptr) return;
    if (window != nullptr) gtk_window_set_icon(GTK_WINDOW(window), nullptr);
    gtk_window_set_default_icon_list(nullptr);
    g_object_unref(icon);
    icon = nullptr;
  }
};

Result<std::unique_ptr<Window>> Window::create(const WindowOptions& options) {
  if (g_get_prgname() == nullptr) g_set_prgname("hostdeck");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') display = g_getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
      return Error("没有图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置）");
    return Error(std::string("无法打开图形显示 ") + display);
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->build();
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  impl_->destroy();
}

void Window::run() {
  if (impl_->closed || impl_->destroyed) return;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

void Window::quit() {
  impl_->closeNow();
}

bool Window::closed() const {
  return impl_->closed;
}

void Window::releaseIcon() {
  impl_->releaseIcon();
}

void Window::destroy() {
  impl_->destroy();
}

Shell& Window::desktopShell() {
  return *impl_->gtkShell;
}

GtkWindow* nativeWindow(Window& w) {
  return GTK_WINDOW(w.impl().window);
}

WebKitWebView* nativeWebView(Window& w) {
  return w.impl().view;
}

GdkPixbuf* nativeIcon(Window& w) {
  return w.impl().icon;
}

}  // namespace hostdeck::desktop
