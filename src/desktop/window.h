#pragma once
// The desktop window: one top-level window showing the front end of the local API server, with the page
// functions bound into it. Everything here runs on the thread that created the window (the main thread).
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/shell.h"

namespace hostdeck::desktop {

struct WindowOptions {
  std::string baseURL;  // "http://127.0.0.1:18080"; the first page is this plus "/workspace"
  bool debug = false;   // the browser's developer tools
  // Answers in the person's place; nullptr uses the desktop's own dialogs, clipboard and browser.
  Shell* shell = nullptr;
  // SIGINT and SIGTERM end run() without asking; the caller unblocks them on this thread.
  bool quitOnStopSignals = false;
  // Where the first page is, for callers that show something else than the front end.
  std::string firstPage = "/workspace";
  // The ICO file whose first image becomes the window's icon; empty (or unreadable) keeps the default one.
  std::string icon;
  // A cookie for baseURL's host, set before the first page loads and for this run only (not kept on disk):
  // the launch secret that the local server asks of every request. Empty name: none.
  std::string cookieName, cookieValue;
};

class Window {
 public:
  // Fails when the build has no window or no display can be opened; the message says which.
  static Result<std::unique_ptr<Window>> create(const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the main loop until the close is confirmed or quit() is called. The window is hidden then, but
  // still exists until destroy().
  void run();
  // Ends run() without asking, also from inside an open dialog (which is answered as cancelled).
  void quit();
  // True once the window was closed or quit() was called.
  bool closed() const;
  // Releases the window icon; the window keeps the default one.
  void releaseIcon();
  // Destroys the browser and the window and lets their pending events run out. Safe to call twice.
  void destroy();

  // The desktop's own dialogs, clipboard and browser, also when options.shell stands in for them.
  Shell& desktopShell();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostdeck::desktop
