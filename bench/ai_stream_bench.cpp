// What the assistant's event stream adds between an AI provider and the browser, each figure beside its
// reference measured in the same run:
//   1. latency per piece: 500 pieces sent 5 ms apart (5 answers of 100 counted pieces, after 4 warm-up pieces
//      each), from the provider writing a piece to a client reading it from POST /api/ai/assist/stream —
//      median, p90 and p99 — beside libcurl reading the same pieces straight from the provider, which is what
//      any client of the provider would see; the difference is what the app adds (goal: under 2 ms median);
//   2. throughput: one answer of 20,000 pieces written as fast as the socket takes them (median of 3) —
//      pieces and bytes per second read from the app, beside libcurl reading the provider. The bytes are each
//      side's own: the provider's chunk objects, the app's smaller events and its closing "done" event, which
//      repeats the whole text; the text itself is the same on both.
// The provider is a chat-completions event stream on a loopback socket in this process. Each piece carries
// the steady_clock time at which it was written ("t=<ns>;"), so the reader computes its delay from the text
// it gets, on the same clock. Both the provider's socket and the readers' have Nagle disabled, as a real
// provider's TLS stream flushes every record.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "bench/bench_util.h"
#include "support/ai_provider.h"

using namespace hostdeck;
using namespace hostdeck::bench;

namespace {

constexpr int kRounds = 5, kCounted = 100, kWarm = 4;  // latency: answers, counted pieces, warm-up pieces
constexpr auto kGap = std::chrono::milliseconds(5);
constexpr int kLongAnswer = 20000, kLongRuns = 3;  // throughput
constexpr double kGoalMs = 2.0;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A chat-completions provider on a loopback port: each connection gets one streamed answer, as planned by the
// last next(), written piece by piece with one send() each, then finish, "[DONE]" and the end of the
// connection.
class Provider {
 public:
  Provider() : thread_([this] { run(); }) {}
  ~Provider() {
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // The next answer: `pieces` content pieces, `gap` apart (zero: as fast as the socket takes them).
  void next(int pieces, std::chrono::microseconds gap) {
    std::lock_guard lk(mu_);
    pieces_ = pieces;
    gap_ = gap;
  }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      serve(fd);
      ::close(fd);
    }
  }

  // Reads the request (head and Content-Length body), answering an Expect: 100-continue. False when the
  // connection ended first.
  static bool readRequest(int fd, std::string& head) {
    std::string in;
    char buf[16384];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    head = in.substr(0, end + 2);
    std::string h = lower(head);
    size_t length = 0;
    if (auto at = h.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(h.c_str() + at + 17, nullptr, 10);
    }
    if (h.find("\r\nexpect: 100-continue") != std::string::npos &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return false;
    size_t have = in.size() - end - 4;
    while (have < length) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - have), 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    noDelay(fd);
    std::string head;
    if (!readRequest(fd, head)) return;
    if (!head.starts_with("POST /v1/chat/completions ")) {
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int pieces;
    std::chrono::microseconds gap;
    {
      std::lock_guard lk(mu_);
      pieces = pieces_;
      gap = gap_;
    }
    // A content piece around a marker, so that writing one costs a stamp and two appends.
    static const std::string piece = test::provider::content("@");
    static const std::string before = piece.substr(0, piece.find('@')),
                             after = piece.substr(piece.find('@') + 1);
    if (!sendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                 "Connection: close\r\n\r\n"))
      return;
    std::string out;
    auto start = Clock::now();
    for (int i = 0; i < pieces; ++i) {
      if (gap.count() > 0) std::this_thread::sleep_until(start + (i + 1) * gap);
      out = before;
      out += "t=";
      out += std::to_string(nowNs());
      out += ';';
      out += after;
      if (!sendAll(fd, out)) return;
    }
    sendAll(fd, test::provider::finish("stop") + test::provider::done());
    // The reader closes once it has read the end; wait for that, so nothing unread is reset away.
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  test::LoopbackListener listener_;
  std::mutex mu_;
  int pieces_ = 0;
  std::chrono::microseconds gap_{0};
  std::thread thread_;  // last: starts once the listener exists
};

// One streamed answer as a client read it: each piece's write and read times, and what came in.
struct Reading {
  std::string body;
  size_t scan = 0;  // where the next event begins
  std::vector<int64_t> written, read;
  long status = 0;
  bool bad = false;  // a stamp that did not parse

  // Takes the stamps of the events complete now, all read at `now`. Only content counts: the provider's
  // "data:" chunks, and the app's "content" events (its "done" event repeats the whole text).
  void take(int64_t now) {
    for (;;) {
      auto end = body.find("\n\n", scan);
      if (end == std::string::npos) return;
      std::string_view event(body.data() + scan, end - scan);
      scan = end + 2;
      if (event.starts_with("event: ") && !event.starts_with("event: content\n")) continue;
      for (size_t at = event.find("t="); at != std::string_view::npos; at = event.find("t=", at + 2)) {
        auto stop = event.find(';', at + 2);
        int64_t t = 0;
        auto [p, ec] = std::from_chars(event.data() + at + 2, event.data() + std::min(stop, event.size()), t);
        if (stop == std::string_view::npos || ec != std::errc() || p != event.data() + stop) bad = true;
        written.push_back(t);
        read.push_back(now);
      }
    }
  }
};

size_t onData(char* ptr, size_t size, size_t n, void* user) {
  int64_t now = nowNs();
  auto* r = static_cast<Reading*>(user);
  r->body.append(ptr, size * n);
  r->take(now);
  return size * n;
}

// POSTs `body` to `url` and reads the answer piece by piece as it arrives.
// The desktop instance's launch secret ("hostdeck_launch=…"), sent as the window sends it; empty for the
// provider.
std::string appCookie;

Reading readStream(const std::string& url, const std::string& body, const std::string& cookie = {}) {
  Reading r;
  r.body.reserve(4 << 20);
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) die(url + ": " + curl_easy_strerror(rc));
  return r;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

struct Throughput {
  double piecesPerSec, bytesPerSec, textBytesPerSec;
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::setenv("HOSTDECK_SERVICE_URL", "http://127.0.0.1:9", 1);
  Provider provider;
  test::TempDir appDir("hostdeck-ai-stream-bench");
  auto boot = app::New((appDir.path() / "hostdeck.db").string());
  if (!boot) die(boot.error().message());
  auto running = app::startServer(*boot, appDir.path().string(), true, "127.0.0.1:0");
  if (!running) die(running.error().message());
  const std::string base = (*running)->baseURL;
  const auto appPort = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  appCookie = std::string(api::App::kLaunchCookie) + "=" + (*running)->launchSecret;
  auto created = test::httpRequest(
      "127.0.0.1", appPort, "POST", "/api/ai/providers",
      nlohmann::json{{"name", "bench"},
                     {"base_url", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
                     {"api_key", ""},
                     {"models", nlohmann::json::array({{{"name", "m"}}})}}
          .dump(),
      {{"Content-Type", "application/json"}, {"Cookie", appCookie}});
  if (created.status != 200) die("cannot add the provider: " + created.body);

  const std::string directURL =
      "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1/chat/completions";
  const std::string directBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";
  const std::string appURL = base + "/api/ai/assist/stream";
  const std::string appBody = R"({"prompt":"hi","model_id":0})";
  // One answer of `pieces`, read through the app or straight from the provider; checked to be complete.
  auto answer = [&](bool viaApp, int pieces, std::chrono::microseconds gap) {
    provider.next(pieces, gap);
    Reading r = viaApp ? readStream(appURL, appBody, appCookie) : readStream(directURL, directBody);
    const char* path = viaApp ? "the app" : "the provider";
    if (r.status != 200) die(std::string(path) + " answered " + std::to_string(r.status) + ": " + r.body);
    if (r.bad || r.written.size() != static_cast<size_t>(pieces))
      die(std::string(path) + " gave " + std::to_string(r.written.size()) + " of " + std::to_string(pieces) +
          " pieces");
    if (viaApp ? r.body.find("event: done\n") == std::string::npos
               : r.body.find("data: [DONE]") == std::string::npos)
      die(std::string(path) + "'s stream did not end properly: ..." +
          r.body.substr(r.body.size() - std::min<size_t>(r.body.size(), 300)));
    return r;
  };

  // Warm-up: connections, the first queries, the page cache.
  answer(false, 50, std::chrono::milliseconds(1));
  answer(true, 50, std::chrono::milliseconds(1));

  // 1. Latency per piece, the two readers taking turns.
  std::vector<double> direct, app;
  for (int round = 0; round < kRounds; ++round) {
    for (bool viaApp : {false, true}) {
      Reading r = answer(viaApp, kWarm + kCounted, kGap);
      auto& into = viaApp ? app : direct;
      for (size_t i = kWarm; i < r.written.size(); ++i)
        into.push_back(static_cast<double>(r.read[i] - r.written[i]) / 1000.0);
    }
  }
  // The tails depend on how busy the machine is: a piece waits whenever a thread on its way is not running.
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  std::printf("machine: %u CPUs, load average %.2f\n", std::thread::hardware_concurrency(), load);
  std::printf(
      "latency per piece (%zu pieces %lld ms apart; from the provider's write to the client's read)\n",
      app.size(), static_cast<long long>(kGap.count()));
  std::printf("                                   median        p90        p99\n");
  double q[] = {0.5, 0.9, 0.99};
  auto row = [&](const char* name, auto value) {
    std::printf("  %-28s", name);
    for (double x : q) std::printf(" %8.1f µs", value(x));
    std::printf("\n");
  };
  row("through the app", [&](double x) { return quantile(app, x); });
  row("libcurl from the provider", [&](double x) { return quantile(direct, x); });
  row("added by the app", [&](double x) { return quantile(app, x) - quantile(direct, x); });
  double addedMs = (quantile(app, 0.5) - quantile(direct, 0.5)) / 1000.0;
  std::printf("  goal: added median under %.0f ms: %s (%.3f ms)\n", kGoalMs,
              addedMs < kGoalMs ? "met" : "NOT met", addedMs);

  // 2. Throughput of one long answer, median of kLongRuns each, taking turns.
  std::vector<Throughput> runs[2];
  size_t bytes[2] = {0, 0};
  for (int i = 0; i < kLongRuns; ++i) {
    for (bool viaApp : {false, true}) {
      Reading r = answer(viaApp, kLongAnswer, std::chrono::microseconds(0));
      // From the first piece written to the last one read.
      double s = static_cast<double>(r.read.back() - r.written.front()) / 1e9;
      size_t text = 0;
      for (auto t : r.written) text += std::to_string(t).size() + 3;  // "t=" and ";"
      runs[viaApp].push_back({kLongAnswer / s, static_cast<double>(r.body.size()) / s, text / s});
      bytes[viaApp] = r.body.size();
    }
  }
  std::printf("throughput (one answer of %d pieces written as fast as the socket takes them; median of %d)\n",
              kLongAnswer, kLongRuns);
  for (bool viaApp : {true, false}) {
    auto& v = runs[viaApp];
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.piecesPerSec < b.piecesPerSec; });
    const auto& m = v[v.size() / 2];
    std::printf("  %-28s %9.0f pieces/s  %6.2f MB/s read (%zu bytes)  %5.2f MB/s of text\n",
                viaApp ? "through the app" : "libcurl from the provider", m.piecesPerSec, m.bytesPerSec / 1e6,
                bytes[viaApp], m.textBytesPerSec / 1e6);
  }

  (*running)->stop(std::chrono::seconds(2));
  curl_global_cleanup();
  return 0;
}
