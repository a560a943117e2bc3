#pragma once
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "integration/client_cookie.h"

namespace hostdeck::apptest {

namespace ws_detail {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A browser-like WebSocket client for the tests: binary messages are terminal output gathered in `screen`,
// text messages are handed back one at a time.
struct WsClient {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::string screen;  // every byte of output received

  beast::error_code connect(uint16_t port, const std::string& target, const std::string& cookie = {}) {
    tcp::resolver resolver(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    std::string all = cookie;
    if (!apptest::WsClientCookie::value.empty() &&
        cookie.find(apptest::WsClientCookie::value) == std::string::npos)
      all = all.empty() ? apptest::WsClientCookie::value : apptest::WsClientCookie::value + "; " + all;
    ws.set_option(websocket::stream_base::decorator([all](websocket::request_type& req) {
      if (!all.empty()) req.set(beast::http::field::cookie, all);
    }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return ec;
  }
  // The next text message, or nullopt once the connection has ended (see closed) or `limit` has passed.
  std::optional<std::string> nextText(std::chrono::milliseconds limit = 10s) {
    auto r = readUntil(std::string(1, '\0') + "never", limit);
    if (!r || *r == "timeout" || r->rfind("closed:", 0) == 0) return std::nullopt;
    return r;
  }
  bool isClosed() const { return closed; }
  void type(const std::string& s) { send(s, true); }
  void text(const std::string& s) { send(s, false); }
  // Writes asynchronously too, so a write never races the armed read on the stream's state.
  void send(const std::string& s, bool binary) {
    ws.binary(binary);
    bool done = false;
    ws.async_write(boost::asio::buffer(s), [&](beast::error_code, size_t) { done = true; });
    while (!done) {
      ioc.restart();
      ioc.run_one_for(1s);
    }
  }
  // Reads until `want` appears in the output (nullopt), a text message arrives (returned), the connection
  // ends ("closed:..."), or the time is up ("timeout"). One asynchronous read stays armed between calls.
  // Each replay marker as it came, with the length of the screen when it arrived.
  std::vector<std::pair<std::string, size_t>> replayMarks;
  // Notices for the page (the host key trusted on first contact), kept aside likewise.
  std::vector<std::string> notices;
  std::optional<std::string> readUntil(const std::string& want, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    size_t from = 0;  // only new output is searched, so a flood stays linear
    for (;;) {
      while (!inbox.empty()) {
        auto [binary, data] = std::move(inbox.front());
        inbox.pop_front();
        if (!binary && data.rfind("{\"type\":\"replay\"", 0) == 0) {
          // The history that follows: kept aside, so a test can check what was marked as replayed.
          replayMarks.push_back({data, screen.size()});
          continue;
        }
        if (!binary && data.find("\"type\":\"notice\"") != std::string::npos) {
          notices.push_back(data);
          continue;
        }
        if (!binary) return data;
        screen += data;
      }
      if (screen.find(want, from) != std::string::npos) return std::nullopt;
      from = screen.size() > want.size() ? screen.size() - want.size() : 0;
      if (closed) return "closed:" + closeReason;
      if (Clock::now() >= deadline) return "timeout";
      arm();
      ioc.restart();
      ioc.run_for(20ms);
    }
  }

 private:
  void arm() {
    if (reading || closed) return;
    reading = true;
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        closed = true;
        closeReason = ec.message();
        return;
      }
      inbox.emplace_back(ws.got_binary(), beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      arm();
    });
  }
  beast::flat_buffer buf;
  bool reading = false;
  bool closed = false;
  std::string closeReason;
  std::deque<std::pair<bool, std::string>> inbox;
};

}  // namespace ws_detail

using ws_detail::WsClient;

}  // namespace hostdeck::apptest
