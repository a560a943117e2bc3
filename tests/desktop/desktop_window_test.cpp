// The desktop window for real: WebKitGTK under an Xvfb of the test's own, showing the front end of a real
// App, with a Shell that answers in the person's place. The page functions are called from the page.
// The real binary is also started in desktop mode, its close question answered through the X server.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "desktop/native.h"
#include "desktop/window.h"
#include "desktop/window_params.h"
#include "desktop/window_session.h"
#include "desktop/xvfb.h"
#include "integration/app_fixture.h"

// Xlib last: it defines Status as a macro, which would rewrite the project's Status type above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include "support/paths.h"
#undef Status

namespace hostdeck::desktop {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using desktoptest::xvfbDisplay;
using desktoptest::xvfbSkipReason;

// Runs the main loop until `done` holds or the time is up; gives `done()`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // A ticking source, so a loop with nothing else to do still looks at the clock.
  guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void pumpFor(std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  pumpUntil([&] { return Clock::now() >= until; }, d + 100ms);
}

// A JavaScript literal of `s` (JSON strings are valid JavaScript; NULs travel as \u0000).
std::string js(const std::string& s) {
  return Json(s).dump();
}

// Answers in the person's place and writes down what was asked.
struct StandInShell : Shell {
  std::vector<std::string> log;
  bool closeAnswer = false;
  int closeAsked = 0;
  std::optional<std::string> saveFolder;  // nothing: the person cancels
  std::vector<std::string> suggested;
  std::vector<std::string> opened;
  Shell* clipboard = nullptr;               // the real clipboard, when set
  std::function<void()> whileDialogIsOpen;  // runs inside the save "dialog"

  bool confirmClose() override {
    ++closeAsked;
    log.push_back("confirm");
    return closeAnswer;
  }
  std::optional<std::string> chooseSavePath(const std::string& name) override {
    suggested.push_back(name);
    log.push_back("dialog-open");
    if (whileDialogIsOpen) whileDialogIsOpen();
    log.push_back("dialog-close");
    if (!saveFolder) return std::nullopt;
    return *saveFolder + "/" + name;
  }
  Status copyText(const std::string& text) override {
    log.push_back("copy");
    return clipboard != nullptr ? clipboard->copyText(text) : Status();
  }
  Status openURI(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
};

// The outcome of a page promise.
struct Settled {
  bool ok = false;
  Json value;           // when ok
  std::string message;  // when rejected: the error's message
  std::string text;     // when rejected: String(error)
};

class DesktopWindowTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = xvfbSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // GLib reads these once, before the first window; the browser profile then stays out of $HOME.
    static test::TempDir profile("hostdeck-webkit-profile");
    ::setenv("XDG_DATA_HOME", (profile.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (profile.path() / "cache").c_str(), 1);
    ::setenv("DISPLAY", xvfbDisplay().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser remembers its settings; no dconf here
    ::unsetenv("WAYLAND_DISPLAY");
    start(true);
  }
  void TearDown() override {
    window_.reset();
    AppFixture::TearDown();
  }

  // Opens the window over the running App and waits for its first page. The window gets the launch secret
  // as main() gives it, unless `withSecret` is false.
  void open(bool withSecret = true) {
    WindowOptions o;
    o.baseURL = running_->baseURL;
    if (withSecret) {
      o.cookieName = api::App::kLaunchCookie;
      o.cookieValue = running_->launchSecret;
    }
    o.shell = &shell_;
    o.icon = embeddedIcon();
    auto w = Window::create(o);
    ASSERT_TRUE(w) << w.error().message();
    window_ = std::move(*w);
    shell_.clipboard = &window_->desktopShell();
    ASSERT_TRUE(waitLoaded()) << "the first page did not load";
  }

  bool waitLoaded() {
    WebKitWebView* view = nativeWebView(*window_);
    return pumpUntil(
        [&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; }, 30s);
  }

  // Runs `body` as an async function in the page and gives its value.
  Json page(const std::string& body) {
    struct State {
      bool done = false;
      std::string json;
      std::string error;
    };
    auto* state = new std::shared_ptr<State>(std::make_shared<State>());
    std::shared_ptr<State> s = *state;
    GCancellable* cancel = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        nativeWebView(*window_), body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
        [](GObject* o, GAsyncResult* r, gpointer data) {
          auto* st = static_cast<std::shared_ptr<State>*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &err);
          if (v != nullptr) {
            char* j = jsc_value_to_json(v, 0);
            (*st)->json = j != nullptr ? j : "null";
            g_free(j);
            g_object_unref(v);
          } else {
            (*st)->error = err != nullptr ? err->message : "no result";
            g_clear_error(&err);
          }
          (*st)->done = true;
          delete st;
        },
        state);
    if (!pumpUntil([&] { return s->done; }, 30s)) {
      g_cancellable_cancel(cancel);
      pumpUntil([&] { return s->done; }, 5s);
      ADD_FAILURE() << "the page did not answer: " << body;
    }
    g_object_unref(cancel);
    EXPECT_EQ(s->error, "") << body;
    auto j = parseJSON(s->json);
    return j ? *j : Json();
  }

  // Awaits the page expression `expr` and tells how its promise settled.
  Settled settle(const std::string& expr) {
    Json r = page("try { const v = await (" + expr +
                  "); return {ok: true, value: v === undefined ? null : v}; }"
                  " catch (e) { return {ok: false, message: e.message, text: String(e)}; }");
    Settled s;
    s.ok = r.value("ok", false);
    if (s.ok) {
      s.value = r["value"];
    } else {
      s.message = r.value("message", "");
      s.text = r.value("text", "");
    }
    return s;
  }

  StandInShell shell_;
  std::unique_ptr<Window> window_;
};

TEST_F(DesktopWindowTest, OpensTheWorkspaceWithTitleSizeAndIcon) {
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWindow* w = nativeWindow(*window_);
  EXPECT_STREQ(gtk_window_get_title(w), kWindowTitle);

  // Scale 1 on a 1920×1080 screen: 1280×800, centred.
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  gtk_window_get_position(w, &x, &y);
  EXPECT_EQ(x, (1920 - 1280) / 2);
  EXPECT_EQ(y, (1080 - 800) / 2);

  // Asked to shrink below the minimum, the window stops at 800×600.
  gtk_window_resize(w, 300, 200);
  pumpUntil(
      [&] {
        gtk_window_get_size(w, &width, &height);
        return width < 1280;
      },
      5s);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);

  GdkPixbuf* icon = nativeIcon(*window_);
  ASSERT_NE(icon, nullptr) << "the embedded favicon did not load";
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gtk_window_get_icon(w), icon);

  EXPECT_FALSE(
      webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(nativeWebView(*window_))));

  Json where = page("return {path: location.pathname, title: document.title, origin: location.origin};");
  EXPECT_EQ(where["path"], "/workspace");
  EXPECT_EQ(where["title"], kWindowTitle);
  EXPECT_EQ(where["origin"], running_->baseURL);

  // The page's own requests carry the launch secret, which the page itself cannot read.
  Json access =
      page("const r = await fetch('/api/servers'); return {status: r.status, cookie: document.cookie};");
  EXPECT_EQ(access["status"], 200);
  EXPECT_EQ(access["cookie"], "");

  Json kinds = page(
      "return [typeof openExternal, typeof nativeSftpDownloadAvailable, typeof saveSftpDownload,"
      " typeof nativeCopyText];");
  EXPECT_EQ(kinds, Json::parse(R"(["function","function","function","function"])"));
  Settled probe = settle("nativeSftpDownloadAvailable()");
  ASSERT_TRUE(probe.ok) << probe.message;
  EXPECT_EQ(probe.value, true);
}

TEST_F(DesktopWindowTest, AWindowWithoutTheLaunchSecretGetsNothing) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  Json got = page(
      "const r = await fetch('/api/servers'); return {status: r.status, text: document.body.innerText};");
  EXPECT_EQ(got["status"], 401);
  EXPECT_NE(got["text"].get<std::string>().find("在浏览器中打开"), std::string::npos) << got.dump();
}

TEST_F(DesktopWindowTest, SavesThroughTheDialog) {
  ASSERT_NO_FATAL_FAILURE(open());
  test::TempDir folder("hostdeck-saved");
  shell_.saveFolder = folder.path().string();

  Settled saved = settle("saveSftpDownload('../../evil.txt', " + js(base64Encode("hello\0world"s)) + ")");
  ASSERT_TRUE(saved.ok) << saved.message;
  EXPECT_EQ(saved.value, nullptr);
  EXPECT_EQ(shell_.suggested, std::vector<std::string>{"evil.txt"});
  EXPECT_EQ(test::readFile(folder.file("evil.txt")), "hello\0world"s);
  EXPECT_FALSE(std::filesystem::exists(folder.path().parent_path().parent_path() / "evil.txt"));

  // Refusals reach the page as the error's message, both as .message and as its text.
  Settled colon = settle("saveSftpDownload('a:b.txt', 'aGk=')");
  ASSERT_FALSE(colon.ok);
  EXPECT_EQ(colon.message, "文件名不合法: \"a:b.txt\"");
  EXPECT_EQ(colon.text, colon.message);
  // A NUL in the name comes through the bridge intact and is refused, not cut off.
  Settled nul = settle("saveSftpDownload('ok.txt\\u0000.sh', 'aGk=')");
  ASSERT_FALSE(nul.ok);
  EXPECT_EQ(nul.message, "文件名不合法: \"ok.txt\\x00.sh\"");
  Settled badData = settle("saveSftpDownload('ok.txt', 'not base64!')");
  ASSERT_FALSE(badData.ok);
  EXPECT_EQ(badData.message, "下载数据解码失败: illegal base64 data at input byte 3");
  EXPECT_EQ(shell_.suggested.size(), 1u) << "a refused save must not open the dialog";

  shell_.saveFolder.reset();
  Settled cancelled = settle("saveSftpDownload('kept.txt', 'aGk=')");
  ASSERT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.message, "已取消保存");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "only evil.txt";

  Settled wrongArgs = settle("window.webkit.messageHandlers.saveSftpDownload.postMessage(['x.txt', 42])");
  EXPECT_FALSE(wrongArgs.ok);
}

TEST_F(DesktopWindowTest, OpensOnlyWebAddresses) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char* bad :
       {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "ftp://example.com/x"}) {
    Settled r = settle(std::string("openExternal(") + js(bad) + ")");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_NE(r.message, "") << bad;
  }
  EXPECT_TRUE(shell_.opened.empty());

  Settled ok = settle("openExternal('HTTPS://example.com/release?v=1.6.1')");
  ASSERT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(shell_.opened, std::vector<std::string>{"HTTPS://example.com/release?v=1.6.1"});
}

// Reads the CLIPBOARD from another X client while this process keeps serving its selection.
std::optional<std::string> readClipboardElsewhere() {
  test::TempDir logs("hostdeck-clip");
  // GTK leaves its caches allocated at exit; the probe only reads, so its leak check is off.
  test::ChildProcess probe({HOSTDECK_CLIPBOARD_PROBE}, logs.path(), "probe", {"ASAN_OPTIONS=detect_leaks=0"});
  bool exited = pumpUntil([&] { return !probe.running(); }, 20s);
  EXPECT_TRUE(exited) << probe.describe();
  if (!exited || probe.exitCode() != 0) return std::nullopt;
  return probe.stdoutText();
}

TEST_F(DesktopWindowTest, CopiesToTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string text = "ssh root@10.0.0.1\n中文 ✓ \"quoted\"";
  Settled copied = settle("nativeCopyText(" + js(text) + ")");
  ASSERT_TRUE(copied.ok) << copied.message;
  EXPECT_EQ(readClipboardElsewhere(), text);

  // A text holding a NUL is refused and the clipboard keeps what it had.
  Settled nul = settle("nativeCopyText('cut\\u0000here')");
  ASSERT_FALSE(nul.ok);
  EXPECT_EQ(nul.message, "invalid argument");
  EXPECT_EQ(readClipboardElsewhere(), text);
}

TEST_F(DesktopWindowTest, PageCallsRunOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(open());
  test::TempDir folder("hostdeck-saved");
  shell_.saveFolder = folder.path().string();
  // A modal dialog runs a nested loop; the page's next call arrives during it.
  shell_.whileDialogIsOpen = [] { pumpFor(500ms); };
  Json both = page(
      "const a = saveSftpDownload('one.txt', 'MQ=='); const b = nativeCopyText('two');"
      " await Promise.all([a, b]); return 'done';");
  EXPECT_EQ(both, "done");
  EXPECT_EQ(shell_.log, (std::vector<std::string>{"dialog-open", "dialog-close", "copy"}));
  EXPECT_EQ(test::readFile(folder.file("one.txt")), "1");
}

TEST_F(DesktopWindowTest, PagesOfOtherOriginsGetNoFunctions) {
  ASSERT_NO_FATAL_FAILURE(open());
  webkit_web_view_load_html(nativeWebView(*window_), "<html><body>elsewhere</body></html>",
                            "http://127.0.0.2:9/page.html");
  ASSERT_TRUE(pumpUntil(
      [&] {
        const char* uri = webkit_web_view_get_uri(nativeWebView(*window_));
        return !webkit_web_view_is_loading(nativeWebView(*window_)) && uri != nullptr &&
               std::string(uri).find("127.0.0.2") != std::string::npos;
      },
      20s));
  EXPECT_EQ(page("return typeof openExternal;"), "undefined");
  Settled direct = settle("window.webkit.messageHandlers.openExternal.postMessage(['https://example.com/'])");
  EXPECT_FALSE(direct.ok);
  EXPECT_TRUE(shell_.opened.empty());
}

// A frame inside the program's own page (a plugin, sandboxed or not) reaches no handler: they live in a
// script world of their own that only the top frame has; the top frame's functions keep working.
TEST_F(DesktopWindowTest, FramesInsideThePageGetNoFunctions) {
  ASSERT_NO_FATAL_FAILURE(open());
  Json frames = page(R"JS(
    const probe = `<script>
      const seen = { functions: typeof window.openExternal, handler: 'none' };
      try {
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.openExternal;
        seen.handler = typeof h;
        h.postMessage(['https://example.com/from-frame']).then(
          () => parent.postMessage(Object.assign(seen, { call: 'answered' }), '*'),
          () => parent.postMessage(Object.assign(seen, { call: 'refused' }), '*'));
      } catch (e) {
        parent.postMessage(Object.assign(seen, { call: 'threw' }), '*');
      }
    </script>`;
    const results = [];
    for (const sandbox of ['allow-scripts', null]) {
      const f = document.createElement('iframe');
      if (sandbox) f.sandbox = sandbox;
      f.srcdoc = probe;
      const got = new Promise((resolve) =>
        addEventListener('message', function on(ev) {
          if (ev.source !== f.contentWindow) return;
          removeEventListener('message', on);
          resolve(ev.data);
        }));
      document.body.appendChild(f);
      results.push(await got);
      f.remove();
    }
    return results;)JS");
  Json none = Json{{"functions", "undefined"}, {"handler", "undefined"}, {"call", "threw"}};
  EXPECT_EQ(frames, Json::array({none, none}));
  // The top frame's own calls still work.
  Settled top = settle("openExternal('https://example.com/top')");
  EXPECT_TRUE(top.ok) << top.message;
  EXPECT_EQ(shell_.opened, (std::vector<std::string>{"https://example.com/top"}));
}

TEST_F(DesktopWindowTest, CloseAsksFirst) {
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWindow* w = nativeWindow(*window_);

  shell_.closeAnswer = false;
  gtk_window_close(w);
  pumpFor(200ms);
  EXPECT_EQ(shell_.closeAsked, 1);
  EXPECT_FALSE(window_->closed());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_EQ(page("return location.pathname;"), "/workspace") << "the page goes on after No";

  // Yes ends run(); a watchdog ends it anyway so a fault cannot hang the test.
  shell_.closeAnswer = true;
  g_idle_add(
      [](gpointer w) {
        gtk_window_close(GTK_WINDOW(w));
        return gboolean(G_SOURCE_REMOVE);
      },
      w);
  bool watchdog = false;
  struct Stop {
    Window* window;
    bool* fired;
  } stop{window_.get(), &watchdog};
  guint id = g_timeout_add_seconds(
      20,
      [](gpointer p) {
        auto* s = static_cast<Stop*>(p);
        *s->fired = true;
        s->window->quit();
        return gboolean(G_SOURCE_REMOVE);
      },
      &stop);
  window_->run();
  if (!watchdog) g_source_remove(id);
  EXPECT_FALSE(watchdog) << "run() did not end after Yes";
  EXPECT_EQ(shell_.closeAsked, 2);
  EXPECT_TRUE(window_->closed());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
  window_->destroy();
}

// The first visible top-level window titled `title`, or nullptr.
GtkWindow* findToplevel(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_title(w), title) == 0) found = w;
  }
  g_list_free(all);
  return found;
}

// Runs `act` on the dialog titled `title` once it shows, from inside the dialog's own loop. `act` answers
// the dialog; when the dialog is still there 5 s later (a failed check returned early), it is cancelled so
// nothing hangs. (A file chooser checks a chosen name before it answers, so the answer may come later.)
void whenDialogShows(const char* title, std::function<void(GtkWindow*)> act) {
  struct Pending {
    std::string title;
    std::function<void(GtkWindow*)> act;
    Clock::time_point deadline;
    GWeakRef dialog;
    bool acted = false;
  };
  auto* p = new Pending{title, std::move(act), Clock::now() + 20s, {}, false};
  g_weak_ref_init(&p->dialog, nullptr);
  g_timeout_add(
      20,
      [](gpointer data) {
        auto* p = static_cast<Pending*>(data);
        auto finish = [p] {
          g_weak_ref_clear(&p->dialog);
          delete p;
          return gboolean(G_SOURCE_REMOVE);
        };
        if (!p->acted) {
          GtkWindow* w = findToplevel(p->title.c_str());
          if (w == nullptr && Clock::now() < p->deadline) return gboolean(G_SOURCE_CONTINUE);
          if (w == nullptr) {
            ADD_FAILURE() << "no dialog titled " << p->title;
            return finish();
          }
          p->acted = true;
          p->deadline = Clock::now() + 5s;
          g_weak_ref_set(&p->dialog, w);
          p->act(w);
          return gboolean(G_SOURCE_CONTINUE);
        }
        auto* w = static_cast<GtkWidget*>(g_weak_ref_get(&p->dialog));
        if (w == nullptr) return finish();
        bool stillOpen = gtk_widget_get_visible(w);
        if (stillOpen && Clock::now() >= p->deadline) {
          ADD_FAILURE() << "the dialog " << p->title << " was not answered";
          gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        }
        g_object_unref(w);
        return stillOpen && Clock::now() < p->deadline ? gboolean(G_SOURCE_CONTINUE) : finish();
      },
      p);
}

TEST_F(DesktopWindowTest, DesktopDialogsAskAsDescribed) {
  ASSERT_NO_FATAL_FAILURE(open());
  Shell& real = window_->desktopShell();

  // The close question: its text, and No as the default answer (Enter activates the default).
  std::string text;
  whenDialogShows(kCloseTitle, [&](GtkWindow* d) {
    ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(d));
    gchar* t = nullptr;
    g_object_get(d, "text", &t, nullptr);
    text = t != nullptr ? t : "";
    g_free(t);
    EXPECT_EQ(gtk_window_get_transient_for(d), nativeWindow(*window_));
    EXPECT_TRUE(gtk_window_get_modal(d));
    GtkWidget* def = gtk_window_get_default_widget(d);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(gtk_dialog_get_response_for_widget(GTK_DIALOG(d), def), GTK_RESPONSE_NO);
    gtk_window_activate_default(d);
  });
  EXPECT_FALSE(real.confirmClose());
  EXPECT_EQ(text, kCloseText);
  whenDialogShows(kCloseTitle, [](GtkWindow* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES); });
  EXPECT_TRUE(real.confirmClose());

  // The save dialog: the suggested name, one filter for every file, no second question for an existing
  // file; the chosen folder plus the name comes back.
  test::TempDir folder("hostdeck-chosen");
  whenDialogShows("保存文件", [&](GtkWindow* d) {
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(d));
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    gchar* name = gtk_file_chooser_get_current_name(c);
    EXPECT_STREQ(name, "evil.txt");
    g_free(name);
    EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(c));
    GSList* filters = gtk_file_chooser_list_filters(c);
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "所有文件 (*.*)");
    g_slist_free(filters);
    // The folder changes once the chooser has loaded it; Save is clicked then, as a person would.
    gtk_file_chooser_set_current_folder(c, folder.path().c_str());
    g_timeout_add(
        20,
        [](gpointer d) {
          gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          bool ready = f != nullptr;
          g_free(f);
          if (!ready) return gboolean(G_SOURCE_CONTINUE);
          gtk_button_clicked(
              GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT)));
          return gboolean(G_SOURCE_REMOVE);
        },
        d);
  });
  EXPECT_EQ(real.chooseSavePath("evil.txt"), (folder.path() / "evil.txt").string());

  whenDialogShows("保存文件", [](GtkWindow* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
  EXPECT_EQ(real.chooseSavePath("x.txt"), std::nullopt);

  // quit() from inside an open dialog answers it as cancelled instead of waiting for the person.
  whenDialogShows("保存文件", [&](GtkWindow*) { window_->quit(); });
  EXPECT_EQ(real.chooseSavePath("y.txt"), std::nullopt);
  EXPECT_TRUE(window_->closed());
}

// --- The real binary in desktop mode -------------------------------------------------------------------

// The top-level window whose _NET_WM_NAME is `title`, or 0.
::Window findWindow(Display* d, ::Window w, const std::string& title) {
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* prop = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &prop) == Success &&
      prop != nullptr) {
    bool match = title == reinterpret_cast<char*>(prop);
    XFree(prop);
    if (match) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
  }
  ::Window root, parent, *kids = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = findWindow(d, kids[i], title);
  if (kids != nullptr) XFree(kids);
  return found;
}

// What a window manager sends when the close box is clicked.
void askToClose(Display* d, ::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

::Window waitForWindow(Display* d, const std::string& title, bool present,
                       std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ::Window w = findWindow(d, DefaultRootWindow(d), title);
    if ((w != 0) == present || Clock::now() >= deadline) return w;
    std::this_thread::sleep_for(50ms);
  }
}

class DesktopBinaryTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"hostdeck-desktop-bin"};
  std::vector<std::string> env() const {
    return {"HOSTDECK_DB=" + (dir_.path() / "hostdeck.db").string(), "HOME=" + dir_.path().string(),
            "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(), "HOSTDECK_SERVICE_URL=http://127.0.0.1:9",
            // The window's libraries keep caches to the end; the leak check would count them.
            "ASAN_OPTIONS=detect_leaks=0"};
  }
};

TEST_F(DesktopBinaryTest, WindowAsksBeforeClosingAndStopsOnSignal) {
  if (auto why = xvfbSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string& display = xvfbDisplay();
  auto e = env();
  e.push_back("DISPLAY=" + display);
  e.push_back("WAYLAND_DISPLAY=");
  test::ChildProcess app({hostdeck::test::hostdeckBinary()}, dir_.path(), "hostdeck", e);

  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> closeDisplay(d, XCloseDisplay);
  // The application's windows come and go while the tree is walked (a window listed by XQueryTree may be
  // gone when its property is read); Xlib's default handler would end this process over such a BadWindow.
  // A failed request then simply finds nothing, and the walk is tried again.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ::Window main = waitForWindow(d, kWindowTitle, true, 60s);
  ASSERT_NE(main, 0u) << app.describe();

  // The window's icon is the favicon's first image (32×32).
  Atom iconAtom = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* prop = nullptr;
  ASSERT_EQ(
      XGetWindowProperty(d, main, iconAtom, 0, 2, False, XA_CARDINAL, &type, &format, &n, &after, &prop),
      Success);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(reinterpret_cast<long*>(prop)[0], 32);
  XFree(prop);

  // Closing asks; closing the question (as Escape or its own close box would) answers No.
  askToClose(d, main);
  ::Window question = waitForWindow(d, kCloseTitle, true, 20s);
  ASSERT_NE(question, 0u) << "no close question appeared";
  askToClose(d, question);
  EXPECT_EQ(waitForWindow(d, kCloseTitle, false, 20s), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.running()) << app.describe();
  EXPECT_NE(findWindow(d, DefaultRootWindow(d), kWindowTitle), 0u);

  // A stop signal ends it without asking, in its shutdown order, within bounds.
  auto sent = Clock::now();
  ::kill(app.pid(), SIGTERM);
  while (app.running() && Clock::now() - sent < 30s) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(app.running()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(app.exitCode(), 0) << app.describe();
  EXPECT_EQ(app.stderrText().find("ERROR: AddressSanitizer"), std::string::npos) << app.stderrText();
}

}  // namespace
}  // namespace hostdeck::desktop
