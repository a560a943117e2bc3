#pragma once
// Server-sent events on a response: the event-stream headers go out first, then each event as
// "event: <name>\ndata: <compact JSON>\n\n", flushed at once so it reaches the browser as it happens.
#include <chrono>
#include <string_view>

#include "base/json.h"
#include "http/response.h"

namespace hostdeck::http {

class eventStream {
 public:
  // A write the browser does not take within this time ends the stream (never what feeds it).
  static constexpr std::chrono::seconds kWriteTimeout{10};

  explicit eventStream(ResponseWriter& w, std::string_view contentType = "text/event-stream");
  // Write failures (the browser gone) are dropped; the request's context tells the caller to stop.
  void send(std::string_view event, const OrderedJson& data);
  // A comment line (": text"), which browsers ignore: keeps an idle stream from being cut by proxies.
  void comment(std::string_view text);
  // True once the browser is gone.
  bool failed() const { return w_.failed(); }

 private:
  ResponseWriter& w_;
};

}  // namespace hostdeck::http
