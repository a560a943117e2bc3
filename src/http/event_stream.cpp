/*
 * Sends the response head as soon as a stream is constructed, then assembles every event or
 * comment into one complete frame, writes it and flushes it, so frames leave in call order.
 */
#include "http/event_stream.h"

#include <string>

namespace hostdeck::http {

eventStream::eventStream(ResponseWriter& w, std::string_view contentType) : w_(w) {
  auto& h = w_.header();
  h.set("Content-Type", contentType);
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  // Asks nginx-style proxies to pass frames on unbuffered.
  h.set("X-Accel-Buffering", "no");
  w_.setWriteTimeout(kWriteTimeout);
  w_.writeHeader(200);
  w_.flush();
}

void eventStream::send(std::string_view event, const OrderedJson& data) {
  std::string frame = "event: ";
  frame.append(event);
  frame += "\ndata: ";
  frame += encodeJSON(data);
  frame += "\n\n";
  w_.write(frame);
  w_.flush();
}

void eventStream::comment(std::string_view text) {
  std::string frame = ": ";
  frame.append(text);
  frame += "\n\n";
  w_.write(frame);
  w_.flush();
}

}  // namespace hostdeck::http
