#pragma once
// The answer to one request. Like a buffered response writer of a classic HTTP server: the body is collected
// and sent with a Content-Length when the handler returns; once it grows past 64 KiB, or the handler calls
// flush() (event streams, downloads), the head goes out and the body follows in chunks.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace hostdeck::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Fields& header() = 0;
  // Sets the status; only the first call counts. Writing without it sends 200.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  virtual void flush() = 0;

  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;
  // True once the client is gone: further writes are dropped.
  virtual bool failed() const = 0;
  // Bounds each later write: one the client does not take within `timeout` (it stopped reading) fails
  // the response as a client that left does. Zero, the default, leaves writes unbounded.
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace hostdeck::http
