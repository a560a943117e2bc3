// How long the desktop window takes from process start to its first painted "/workspace", beside references
// measured in the same run: the same window showing about:blank (the floor that GTK, WebKit and its web
// process set), and headless chromium painting the same "/workspace" into a screenshot.
//
// Each run is a new process, as a start is: this program starts itself again with --child, passing the
// moment it forked (CLOCK_MONOTONIC, the same clock in every process). The child starts like the binary
// does in desktop mode (bootstrap on a fresh database, the API server, the window) and reports, counted
// from that moment: the server listening, the window created, the page's load finished, and the first frame
// painted after the front end has mounted (two animation frames after #app has content). Xvfb of its own;
// the browser profile is shared by the runs and warmed by one run that is not counted, as a user's would be.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "bench_util.h"
#include "desktop/native.h"
#include "desktop/window.h"
#include "desktop/window_session.h"
#include "desktop/xvfb.h"

using namespace hostdeck;
using bench::Clock;

namespace {

long long monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Waits for the front end to mount (when the page has an #app), then for two animation frames: the second
// callback runs after the frame holding the first one was painted.
constexpr const char* kPaintedScript = R"JS(
  const app = () => document.querySelector('#app');
  while (app() !== null && app().children.length === 0) await new Promise((r) => setTimeout(r, 2));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return location.pathname;)JS";

struct ChildState {
  long long spawnNs = 0;
  double loaded = -1, painted = -1;
  std::string error;
  bool done = false;
  desktop::Window* window = nullptr;
};

double since(long long spawnNs) {
  return static_cast<double>(monotonicNs() - spawnNs) / 1e6;
}

void onPainted(GObject* o, GAsyncResult* r, gpointer data) {
  auto* s = static_cast<ChildState*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &err);
  if (v != nullptr) {
    s->painted = since(s->spawnNs);
    g_object_unref(v);
  } else {
    s->error = err != nullptr ? err->message : "no result";
    g_clear_error(&err);
  }
  s->done = true;
  s->window->quit();
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<ChildState*>(data);
  if (event != WEBKIT_LOAD_FINISHED || s->loaded >= 0) return;
  s->loaded = since(s->spawnNs);
  webkit_web_view_call_async_javascript_function(view, kPaintedScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 onPainted, s);
}

int child(const std::string& mode, long long spawnNs) {
  ChildState state;
  state.spawnNs = spawnNs;
  std::optional<test::TempDir> dir;
  std::optional<app::Bootstrap> boot;
  std::unique_ptr<app::Running> running;
  double serverAt = 0;
  desktop::WindowOptions options;
  options.icon = desktop::embeddedIcon();
  if (mode == "workspace") {
    dir.emplace("hostdeck-window-start");
    auto b = app::New((dir->path() / "hostdeck.db").string());
    if (!b) return std::fprintf(stderr, "bootstrap: %s\n", b.error().message().c_str()), 1;
    boot.emplace(std::move(*b));
    auto r = app::startServer(*boot, dir->path().string(), true);
    if (!r) return std::fprintf(stderr, "server: %s\n", r.error().message().c_str()), 1;
    running = std::move(*r);
    serverAt = since(spawnNs);
    options.baseURL = running->baseURL;
    options.cookieName = api::App::kLaunchCookie;
    options.cookieValue = running->launchSecret;
  } else {
    options.baseURL = "about:blank";
    options.firstPage = "";
  }
  auto w = desktop::Window::create(options);
  if (!w) return std::fprintf(stderr, "window: %s\n", w.error().message().c_str()), 1;
  double windowAt = since(spawnNs);
  state.window = w->get();
  g_signal_connect(desktop::nativeWebView(**w), "load-changed", G_CALLBACK(onLoadChanged), &state);
  g_timeout_add_seconds(
      60, [](gpointer p) { return static_cast<desktop::Window*>(p)->quit(), gboolean(G_SOURCE_REMOVE); },
      w->get());
  (*w)->run();
  if (!state.done) state.error = "no paint within 60 s";
  if (!state.error.empty()) return std::fprintf(stderr, "%s\n", state.error.c_str()), 1;
  std::printf("server=%.1f window=%.1f loaded=%.1f painted=%.1f\n", serverAt, windowAt, state.loaded,
              state.painted);
  std::fflush(stdout);
  (*w)->destroy();
  if (running) running->stop(std::chrono::milliseconds(0));
  if (boot) boot->Store->Close();
  return 0;
}

// One start of this program in --child mode; its figures, or nothing when it failed.
std::optional<std::map<std::string, double>> startWindow(const std::string& self, const std::string& mode) {
  long long at = monotonicNs();
  bench::Piped p({self, "--child", mode, std::to_string(at)});
  std::string line;
  char buf[256];
  auto end = Clock::now() + std::chrono::seconds(90);
  // The first start of a database prints a line of its own before the figures.
  while (line.find("painted=") == std::string::npos && Clock::now() < end) {
    pollfd fd{p.out, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (auto at = line.find("server="); at != std::string::npos) line.erase(0, at);
  std::map<std::string, double> out;
  for (const char* key : {"server", "window", "loaded", "painted"}) {
    auto pos = line.find(std::string(key) + "=");
    if (pos == std::string::npos) return std::nullopt;
    out[key] = std::atof(line.c_str() + pos + std::string(key).size() + 1);
  }
  return out;
}

// Headless chromium from its start to its exit after it painted `url` into a screenshot.
std::optional<double> chromiumScreenshot(const std::string& chromium, const std::string& url,
                                         const std::filesystem::path& dir) {
  auto start = Clock::now();
  auto r = test::runCommand({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + (dir / "chromium").string(), "--window-size=1280,800",
                             "--screenshot=" + (dir / "shot.png").string(), url},
                            {}, {}, std::chrono::seconds(60));
  double took = bench::ms(Clock::now() - start);
  if (r.exitCode != 0 || !std::filesystem::exists(dir / "shot.png")) return std::nullopt;
  std::filesystem::remove(dir / "shot.png");
  return took;
}

void row(const char* name, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-44s %s\n", name, "no successful run");
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-44s median %7.1f ms   min %7.1f   max %7.1f   (n=%zu)\n", name, v[v.size() / 2], v.front(),
              v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], std::atoll(argv[3]));

  if (auto why = desktoptest::xvfbSkipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  int runs = std::getenv("WINDOW_START_RUNS") != nullptr ? std::atoi(std::getenv("WINDOW_START_RUNS")) : 10;
  test::TempDir home("hostdeck-window-bench");
  ::setenv("DISPLAY", desktoptest::xvfbDisplay().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("HOSTDECK_SERVICE_URL", "http://127.0.0.1:9", 1);  // no update check leaves the machine
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // The chromium reference loads the same front end from a server that stays up for all its runs.
  std::string chromium = test::findExecutable("chromium");
  std::optional<app::Bootstrap> boot;
  std::unique_ptr<app::Running> running;
  if (!chromium.empty()) {
    auto b = app::New((home.path() / "ref.db").string());
    if (b) {
      boot.emplace(std::move(*b));
      // -serve: the static front end needs no secret there, and chromium carries none.
      if (auto r = app::startServer(*boot, home.path().string(), false, "127.0.0.1:0"); r)
        running = std::move(*r);
    }
  }

  std::map<std::string, std::vector<double>> fig;
  int failed = 0;
  // One uncounted run of each warms the profile, the font cache and the page cache; then interleaved runs.
  for (int i = -1; i < runs; ++i) {
    for (const char* mode : {"workspace", "blank"}) {
      auto r = startWindow(self, mode);
      if (!r) {
        ++failed;
        continue;
      }
      if (i < 0) continue;
      for (auto& [k, v] : *r) fig[std::string(mode) + "." + k].push_back(v);
    }
    if (running) {
      auto c = chromiumScreenshot(chromium, running->baseURL + "/workspace", home.path());
      if (!c) ++failed;
      if (c && i >= 0) fig["chromium"].push_back(*c);
    }
  }

  std::printf("Window start to first paint under Xvfb, %d runs each (from the fork of a new process)\n",
              runs);
  row("window /workspace: server listening", fig["workspace.server"]);
  row("window /workspace: window created", fig["workspace.window"]);
  row("window /workspace: load finished", fig["workspace.loaded"]);
  row("window /workspace: first paint (front end mounted)", fig["workspace.painted"]);
  std::printf("reference:\n");
  row("window about:blank: window created", fig["blank.window"]);
  row("window about:blank: first paint", fig["blank.painted"]);
  if (running) {
    row("chromium --headless --screenshot /workspace (to exit)", fig["chromium"]);
  } else {
    std::printf("  chromium reference skipped (chromium not installed or no server)\n");
  }
  if (failed > 0) std::printf("failed runs: %d\n", failed);
  if (running) running->stop(std::chrono::milliseconds(0));
  if (boot) boot->Store->Close();
  return failed > 0 ? 1 : 0;
}
