#pragma once
// The launch cookie of the desktop-mode instance a test runs, which the WebSocket test client sends as the
// window would (set by AppFixture::start, cleared at its end).
#include <string>

namespace hostdeck::apptest {

struct WsClientCookie {
  static inline std::string value;
};

}  // namespace hostdeck::apptest
