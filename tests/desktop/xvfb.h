#pragma once
// An X server of the test process's own: Xvfb picks a free display number itself and says which through
// -displayfd. GTK connects to one display for the life of a process, so it is started once and kept until
// the process ends.
#include <memory>
#include <string>

#include "support/peers.h"

namespace hostdeck::desktoptest {

// Why the window tests cannot run here, or "" when they can.
inline std::string xvfbSkipReason() {
  if (test::findExecutable("Xvfb").empty()) return "Xvfb is not installed (package xvfb)";
  return {};
}

// ":N" of the running Xvfb (1920×1080, 24-bit); throws when it does not start.
inline const std::string& xvfbDisplay() {
  struct Server {
    test::TempDir dir{"hostdeck-xvfb"};
    std::unique_ptr<test::ChildProcess> process;
    std::string display;
    Server() {
      process = std::make_unique<test::ChildProcess>(
          std::vector<std::string>{test::findExecutable("Xvfb"), "-displayfd", "1", "-screen", "0",
                                   "1920x1080x24", "-nolisten", "tcp", "-noreset"},
          dir.path(), "xvfb");
      std::string number = process->waitForFirstStdoutLine(std::chrono::seconds(20));
      display.push_back(':');
      display.append(number);
    }
  };
  static Server server;
  return server.display;
}

}  // namespace hostdeck::desktoptest
