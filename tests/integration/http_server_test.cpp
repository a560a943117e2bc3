// The HTTP server against real sockets: bad and hostile input, streaming, keep-alive, shutdown and the
// WebSocket session.
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/respond.h"
#include "http/router.h"
#include "http/server.h"
#include "http/websocket.h"
#include "support/peers.h"

using namespace hostdeck;
using namespace hostdeck::http;
using namespace std::chrono_literals;
using hostdeck::test::TcpStream;

namespace {

struct Creds {
  std::string password;
  int64_t port = 0;
  void readJSON(JsonReader& r) { r.field("password", password).field("port", port); }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.handle("/json", [](Request& req, ResponseWriter& w) {
      if (!allowMethods(req, w, {"POST"})) return;
      Creds c;
      if (!decodeBody(req, w, c)) return;
      writeJSON(w, 200, OrderedJson{{"password", c.password}, {"port", c.port}});
    });
    r.handle("/echo", [](Request& req, ResponseWriter& w) {
      auto body = req.readBody(1 << 20);
      if (!body) {
        writeErr(w, 400, body.error().message());
        return;
      }
      w.write(*body);
    });
    r.handle("/stream", [this](Request&, ResponseWriter& w) {
      w.header().set("Content-Type", "text/event-stream");
      w.write("first\n");
      w.flush();
      // The second piece waits until the test has seen the first, which proves flush() sent it.
      release_.get_future().wait_for(5s);
      w.write("second\n");
    });
    r.handle("/big", [](Request&, ResponseWriter& w) {
      std::string block(64 * 1024, 'x');
      for (int i = 0; i < 160 && !w.failed(); ++i) w.write(block);  // 10 MiB
    });
    r.handle("/stalled", [this](Request&, ResponseWriter& w) {
      // Writes until the client's buffers are full and one write cannot finish within the bound.
      w.setWriteTimeout(300ms);
      w.flush();
      std::string block(64 * 1024, 'x');
      auto t0 = std::chrono::steady_clock::now();
      size_t sent = 0;
      while (!w.failed() && sent < (1u << 30)) {
        w.write(block);
        sent += block.size();
      }
      stalled_.set_value({w.failed(), std::chrono::steady_clock::now() - t0});
    });
    r.handle("/wait", [this](Request& req, ResponseWriter& w) {
      // Waits for the client to hang up (or 5 s), and says which came first.
      bool hungUp = req.context().waitFor(5s);
      hangups_.set_value(hungUp);
      w.write(hungUp ? "hung up" : "timed out");
    });
    r.handle("/slow", [](Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(600ms);
      w.write("done");
    });
    r.handle("/ws/echo", [](Request& req, ResponseWriter& w) {
      auto ws = WebSocket::upgrade(req, w);
      if (!ws) return;
      auto conn = *ws;
      conn->start(
          [conn](WebSocketMessage m) {
            // Replies come from another thread as well as from the read loop: send() must be safe for both.
            std::thread([conn, m] { conn->send("thread:" + m.data, m.binary); }).detach();
            conn->send("echo:" + m.data, m.binary);
          },
          [] {});
    });
    ServerOptions opts;
    opts.headerTimeout = 500ms;
    opts.bodyIdleTimeout = 500ms;
    router_ = std::make_shared<Router>(std::move(r));
    server_ =
        std::make_unique<Server>([rt = router_](Request& q, ResponseWriter& w) { rt->serve(q, w); }, opts);
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    port_ = l->port();
    server_->serve(std::move(*l));
  }
  void TearDown() override { server_.reset(); }

  TcpStream connect() { return TcpStream::connect("127.0.0.1", port_); }
  std::string roundTrip(const std::string& raw) {
    auto s = connect();
    s.sendAll(raw);
    return s.readToEnd(5s);
  }
  // Another client is answered at once while something else misbehaves.
  void expectOthersServed() {
    auto t0 = std::chrono::steady_clock::now();
    auto r = test::httpRequest("127.0.0.1", port_, "POST", "/echo", "ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ping");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  }

  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::promise<void> release_;
  std::promise<bool> hangups_;
  std::promise<std::pair<bool, std::chrono::steady_clock::duration>> stalled_;
};

}  // namespace

TEST_F(HttpServerTest, JSONBodiesDecodeIntoFixedRecords) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"password":"<pw>","port":22,"unknown":[1]})", 200, R"({"password":"\u003cpw\u003e","port":22})"},
      {R"({})", 200, R"({"password":"","port":0})"},
      {R"({"password":1})", 400, R"({"error":"invalid JSON"})"},
      {R"({"password":)", 400, R"({"error":"invalid JSON"})"},
      {"", 400, R"({"error":"invalid JSON"})"},
  };
  for (const auto& c : cases) {
    auto r = test::httpRequest("127.0.0.1", port_, "POST", "/json", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer + "\n") << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  auto get = test::httpRequest("127.0.0.1", port_, "GET", "/json");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"error\":\"method not allowed\"}\n");
}

TEST_F(HttpServerTest, MalformedRequestsGetAClearAnswerAndClose) {
  EXPECT_EQ(roundTrip("GARBAGE\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
  EXPECT_EQ(roundTrip("GET / HTTP/9.x\r\nHost: a\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  std::string huge = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  auto s = connect();
  // The server may stop reading once the limit is passed; the answer is what counts.
  try {
    s.sendAll(huge, 5s);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(s.readToEnd(5s).rfind("HTTP/1.1 431 Request Header Fields Too Large", 0), 0u);
  expectOthersServed();
}

// A local client that opens connections without end gets no more threads than the limit: the ones past it
// are closed at once, and a slot freed serves again.
TEST(HttpServerLimits, ConnectionsPastTheLimitAreClosedAtOnce) {
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.headerTimeout = 20s;
  Server server([](Request&, ResponseWriter& w) { writeOK(w); }, opts);
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const uint16_t port = l->port();
  server.serve(std::move(*l));
  std::vector<TcpStream> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(TcpStream::connect("127.0.0.1", port));
    held.back().sendAll("GET / HTTP/1.1\r\n");  // a head that never ends holds its thread
  }
  std::this_thread::sleep_for(200ms);  // the four threads have started
  auto over = TcpStream::connect("127.0.0.1", port);
  std::string got;
  try {  // closed without an answer (a reset counts as closed too)
    over.sendAll("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    got = over.readToEnd(5s);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(got, "");
  held.pop_back();  // one client leaves: its slot serves again
  std::string answer;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; answer.empty();) {
    try {
      auto again = TcpStream::connect("127.0.0.1", port);
      again.sendAll("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      answer = again.readToEnd(5s);
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST_F(HttpServerTest, BodyLongerThanContentLengthIsTheNextRequest) {
  auto out = roundTrip("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcNOT-HTTP\r\n\r\n");
  // The first request gets exactly its three bytes; the rest is a malformed second request.
  EXPECT_NE(out.find("Content-Length: 3\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nabcHTTP/1.1 400 Bad Request"), std::string::npos) << out;
}

TEST_F(HttpServerTest, ShortBodyAndSlowHeadersAreCutOffWithoutBlockingOthers) {
  auto shortBody = connect();
  shortBody.sendAll("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  auto slowHead = connect();
  slowHead.sendAll("GET / HTTP/1.1\r\nHost: a\r\n");
  expectOthersServed();
  // The stalled body is answered with an error and the connection closed once the idle limit passes.
  std::string a = shortBody.readToEnd(3s);
  EXPECT_EQ(a.rfind("HTTP/1.1 400", 0), 0u) << a;
  EXPECT_NE(a.find("timed out"), std::string::npos) << a;
  // The unfinished head is dropped after the header time-out without an answer.
  EXPECT_EQ(slowHead.readToEnd(3s), "");
}

TEST_F(HttpServerTest, HeadersTrickledBeforeTheDeadlineStillTimeOut) {
  auto s = connect();
  auto t0 = std::chrono::steady_clock::now();
  // One byte every 100 ms would keep a per-read time-out alive forever; the head deadline is absolute.
  std::string head = "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  bool closed = false;
  for (char c : head) {
    try {
      s.sendAll(std::string(1, c));
    } catch (const std::exception&) {
      closed = true;
      break;
    }
    if (s.waitReadable(100ms)) {
      closed = s.readSome(1s).empty();
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(HttpServerTest, AClientThatHangsUpEndsItsRequestsContext) {
  auto got = hangups_.get_future();
  {
    auto s = connect();
    s.sendAll("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }  // closed while the handler waits
  ASSERT_EQ(got.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(got.get());
  expectOthersServed();
}

TEST_F(HttpServerTest, ClientLeavingMidAnswerDoesNotDisturbTheServer) {
  for (int i = 0; i < 3; ++i) {
    auto s = connect();
    s.sendAll("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_FALSE(s.readSome(2s).empty());
  }  // each closes with most of 10 MiB unread
  expectOthersServed();
}

TEST_F(HttpServerTest, AWriteTheClientDoesNotTakeFailsAtItsBoundInsteadOfBlocking) {
  auto done = stalled_.get_future();
  auto s = connect();
  s.sendAll("GET /stalled HTTP/1.1\r\nHost: a\r\n\r\n");
  // The client stays connected and reads nothing: without the bound the handler would block for good.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto [failed, took] = done.get();
  EXPECT_TRUE(failed);
  EXPECT_GE(took, 300ms);
  // What was sent before the stall is intact: the head and whole chunks of the body.
  std::string head = s.readUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u);
  expectOthersServed();
}

TEST_F(HttpServerTest, KeepAliveHeadAndChunkedStreaming) {
  auto s = connect();
  s.sendAll("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
  std::string first = s.readUntil("hi");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(first.find("Content-Length: 2"), std::string::npos);
  s.sendAll("HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head = s.readUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
  EXPECT_FALSE(s.waitReadable(200ms));  // no body after a HEAD answer

  s.sendAll("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string streamHead = s.readUntil("\r\n\r\n");
  EXPECT_NE(streamHead.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(s.readUntil("first\n\r\n"), "6\r\nfirst\n\r\n");  // arrived while the handler still runs
  release_.set_value();
  EXPECT_EQ(s.readUntil("0\r\n\r\n"), "7\r\nsecond\n\r\n0\r\n\r\n");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  auto s = connect();
  s.sendAll("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(s.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  s.sendAll("body");
  EXPECT_NE(s.readUntil("body").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, ShutdownLetsActiveRequestsFinishAndCloseEndsTheRest) {
  auto idle = connect();
  idle.sendAll("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx");
  idle.readUntil("\r\n\r\nx");
  auto busy =
      std::async(std::launch::async, [&] { return test::httpRequest("127.0.0.1", port_, "GET", "/slow"); });
  std::this_thread::sleep_for(250ms);  // the request is in its handler by now
  EXPECT_TRUE(server_->shutdown(3s));
  EXPECT_EQ(busy.get().body, "done");
  EXPECT_EQ(idle.readToEnd(2s), "");  // the idle keep-alive connection was closed
  EXPECT_FALSE(test::canConnect(port_));
  server_->close();
}

namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsClient {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::error_code connect(uint16_t port, const std::string& origin) {
    tcp::resolver resolver(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/echo", ec);
    return ec;
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};
}  // namespace

TEST_F(HttpServerTest, WebSocketEchoesFromAnyThreadAndRefusesOtherOrigins) {
  WsClient c;
  ASSERT_FALSE(c.connect(port_, "http://127.0.0.1:" + std::to_string(port_)));
  std::multiset<std::string> got;
  for (int i = 0; i < 20; ++i) c.ws.write(boost::asio::buffer("m" + std::to_string(i)));
  for (int i = 0; i < 40; ++i) got.insert(c.read());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got.count("echo:m" + std::to_string(i)), 1u);
    EXPECT_EQ(got.count("thread:m" + std::to_string(i)), 1u);
  }
  c.ws.binary(true);
  c.ws.write(boost::asio::buffer(std::string("\x00\xff", 2)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(c.read().find(std::string("\x00\xff", 2)), std::string::npos);
    EXPECT_TRUE(c.ws.got_binary());
  }

  WsClient evil;
  auto ec = evil.connect(port_, "http://evil.example");
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  WsClient plain;  // no Origin header: allowed
  EXPECT_FALSE(plain.connect(port_, ""));
  // close() ends open sessions too.
  server_->close();
  beast::flat_buffer b;
  beast::error_code rec;
  c.ws.read(b, rec);
  EXPECT_TRUE(rec);
}
