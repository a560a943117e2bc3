// SFTP transfers beside OpenSSH's sftp (64 requests of 32 KiB in flight) against the same server in the same
// run, median of 3 runs each, on loopback and over a link with 50 ms round trips:
//   - through the `SFTP` interface: a 256 MiB download (OpenReader + ReadAll to nothing) and upload
//     (CreateWriter + one WriteAt of the file held in memory), beside `sftp -b` get to /dev/null and put;
//   - through the HTTP file API of a whole application as the page uses it: GET download, and upload/start,
//     1 MiB pieces with 4 in flight, upload/commit; beside the same sftp figures;
//   - listing a folder of 1000 files through the interface and through GET list (with owners), beside
//     `sftp -b` ls -l;
// and the resident memory of the process (application and client) while it downloads 1 GiB over HTTP.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "base/json.h"
#include "bench/bench_util.h"
#include "delay_line.h"
#include "ssh/dial.h"
#include "ssh/sftp.h"

using namespace hostdeck;
using namespace hostdeck::bench;
using hostdeck::test::DelayLine;

namespace {

constexpr size_t kSize = 256u << 20;
constexpr int kRuns = 3;

Context ctx() {
  return Context::withTimeout(Context::background(), std::chrono::minutes(10));
}

// The desktop instance's launch secret ("hostdeck_launch=…"), sent with every request as the window sends it.
std::string appCookie;

// One HTTP exchange with libcurl; the body is discarded unless `body` is given. `tick` runs between reads.
long httpDo(const std::string& url, const std::string* post, std::string* body,
            curl_mime* (*form)(CURL*, void*) = nullptr, void* formArg = nullptr,
            std::function<void()> tick = {}) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  if (!appCookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + appCookie).c_str());
  if (post) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  if (form) {
    mime = form(c, formArg);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  }
  struct Sink {
    std::string* body;
    std::function<void()> tick;
    size_t seen = 0;
  } sink{body, std::move(tick)};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* arg) -> size_t {
        auto* s = static_cast<Sink*>(arg);
        if (s->body) s->body->append(p, size * n);
        s->seen += size * n;
        if (s->tick && (s->seen & ((32u << 20) - 1)) < size * n) s->tick();
        return size * n;
      });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (mime) curl_mime_free(mime);
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

struct Piece {
  std::string id;
  size_t offset;
  std::string_view bytes;
};

curl_mime* pieceForm(CURL* c, void* arg) {
  auto* p = static_cast<Piece*>(arg);
  curl_mime* m = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(m);
  curl_mime_name(part, "upload_id");
  curl_mime_data(part, p->id.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(m);
  curl_mime_name(part, "offset");
  std::string off = std::to_string(p->offset);
  curl_mime_data(part, off.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(m);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "blob");
  curl_mime_data(part, p->bytes.data(), p->bytes.size());
  return m;
}

struct Row {
  const char* name;
  std::vector<double> ours, theirs;  // seconds
};

// The environment of one link: the server as seen through it, and the application talking to it.
struct Link {
  std::string label;
  uint16_t port;  // the server's port as dialled
};

}  // namespace

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each table as soon as it is measured
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::SshServer server;
  test::TempDir tmp("hostdeck-sftp-bench");
  ::chmod(tmp.path().c_str(), 0777);
  const std::string source = (tmp.path() / "source.bin").string();
  std::string upload;
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    upload.reserve(kSize);
    while (upload.size() < kSize) upload += block;
    test::writeFile(source, upload, 0644);
    const std::string big = (tmp.path() / "big.bin").string();
    for (int i = 0; i < 4; ++i) test::runCommand({"sh", "-c", "cat " + source + " >> " + big});
  }
  const std::string listDir = (tmp.path() / "many").string();
  std::filesystem::create_directory(listDir);
  for (int i = 0; i < 1000; ++i) test::writeFile(listDir + "/file-" + std::to_string(i) + ".txt", "x");

  // The whole application, as the page talks to it.
  ::setenv("HOSTDECK_SERVICE_URL", "http://127.0.0.1:9", 1);
  test::TempDir appDir("hostdeck-sftp-bench-app");
  auto boot = app::New((appDir.path() / "hostdeck.db").string());
  if (!boot) die(boot.error().message());

  DelayLine slow(server.port(), std::chrono::milliseconds(25));
  const Link links[] = {{"loopback", server.port()}, {"50 ms round trip", slow.port()}};
  std::optional<double> gibPeak, gibBase;

  // SFTP_BENCH_LINK=loopback (or "50 ms round trip") measures one link only, when profiling.
  const char* only = std::getenv("SFTP_BENCH_LINK");
  for (const auto& link : links) {
    if (only != nullptr && link.label != only) continue;
    auto running = app::startServer(*boot, appDir.path().string(), true, "127.0.0.1:0");
    if (!running) die(running.error().message());
    const std::string base = (*running)->baseURL;
    appCookie = std::string(api::App::kLaunchCookie) + "=" + (*running)->launchSecret;
    store::Server rec;
    rec.Name = link.label;
    rec.Host = server.host();
    rec.Port = link.port;
    rec.Username = server.user();
    rec.PasswordEnc = *boot->Crypto.Encrypt(server.password());
    auto created = boot->Store->CreateServer(rec);
    if (!created) die(created.error().message());
    const std::string api = base + "/api/sftp/" + std::to_string(created->ID) + "/";

    ssh::Credential cred{server.host(), link.port, server.user()};
    cred.KeyPEM = test::readFile(server.ed25519KeyPath());
    ssh::KnownHosts hosts;
    auto client = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
    if (!client) die(client.error().message());
    auto sf = ssh::newSftpSession(*client, ctx());
    if (!sf) die(sf.error().message());

    auto sftpArgs = [&](const std::string& batch) {
      auto a = opensshArgs(server);
      a[0] = "sftp";
      for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] == "-p") {
          a[i] = "-P";
          a[i + 1] = std::to_string(link.port);
        }
      }
      a.insert(a.end(), {"-b", batch, server.user() + "@" + server.host()});
      return a;
    };
    auto openssh = [&](const std::string& commands) {
      const std::string batch = (tmp.path() / "batch").string();
      test::writeFile(batch, commands);
      auto t0 = Clock::now();
      auto r = test::runCommand(sftpArgs(batch));
      if (r.exitCode != 0) die("sftp failed: " + commands);
      return secs(Clock::now() - t0);
    };
    auto timed = [](const std::function<void()>& f) {
      auto t0 = Clock::now();
      f();
      return secs(Clock::now() - t0);
    };

    Row rows[] = {{"download (SFTP)", {}, {}}, {"upload (SFTP)", {}, {}},    {"download (HTTP)", {}, {}},
                  {"upload (HTTP)", {}, {}},   {"list 1000 (SFTP)", {}, {}}, {"list 1000 (HTTP)", {}, {}}};
    std::vector<double> loginOnly;  // sftp started, logged in and ended, listing nothing
    for (int run = 0; run < kRuns; ++run) {
      // Through the interface.
      rows[0].ours.push_back(timed([&] {
        auto r = (*sf)->OpenReader(ctx(), source);
        if (!r) die(r.error().message());
        size_t got = 0;
        auto st = r->first->ReadAll(ctx(), 0, [&](std::string_view d) {
          got += d.size();
          return Status{};
        });
        (void)r->first->Close(ctx());
        if (!st || got != kSize) die("download failed");
      }));
      rows[0].theirs.push_back(openssh("get " + source + " /dev/null\n"));
      rows[1].ours.push_back(timed([&] {
        auto w = (*sf)->CreateWriter(ctx(), (tmp.path() / "put-ours.bin").string());
        if (!w) die(w.error().message());
        if (!(*w)->WriteAt(ctx(), upload, 0)) die("upload failed");
        if (!(*w)->Close(ctx())) die("close failed");
      }));
      rows[1].theirs.push_back(openssh("put " + source + " " + (tmp.path() / "put-ref.bin").string() + "\n"));

      // Through the HTTP API.
      rows[2].ours.push_back(timed([&] {
        if (httpDo(api + "download?path=" + source, nullptr, nullptr) != 200) die("HTTP download failed");
      }));
      rows[2].theirs.push_back(rows[0].theirs.back());
      rows[3].ours.push_back(timed([&] {
        std::string body,
            start = encodeJSON(Json{{"path", (tmp.path() / "put-http.bin").string()}, {"size", kSize}});
        if (httpDo(api + "upload/start", &start, &body) != 200) die("upload/start failed: " + body);
        std::string id = (*parseJSON(body))["upload_id"];
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> inflight;
        for (int k = 0; k < 4; ++k) {
          inflight.emplace_back([&] {
            for (;;) {
              size_t off = next.fetch_add(1u << 20);
              if (off >= kSize) return;
              Piece p{id, off, std::string_view(upload).substr(off, 1u << 20)};
              if (httpDo(api + "upload/chunk", nullptr, nullptr, pieceForm, &p) != 200) failed = true;
            }
          });
        }
        for (auto& t : inflight) t.join();
        std::string commit = encodeJSON(Json{{"upload_id", id}});
        if (failed || httpDo(api + "upload/commit", &commit, nullptr) != 200) die("HTTP upload failed");
      }));
      rows[3].theirs.push_back(rows[1].theirs.back());

      // Listings, several times each: they are short.
      for (int k = 0; k < 3; ++k) {
        rows[4].ours.push_back(timed([&] {
          auto l = (*sf)->List(ctx(), listDir);
          if (!l || l->size() != 1000) die("list failed");
        }));
        rows[4].theirs.push_back(openssh("ls -l " + listDir + "\n"));
        loginOnly.push_back(openssh("pwd\n"));
        rows[5].ours.push_back(timed([&] {
          std::string body;
          if (httpDo(api + "list?path=" + listDir, nullptr, &body) != 200) die("HTTP list failed");
          if (body.find("\"owner\":\"root\"") == std::string::npos) die("no owners in the listing");
        }));
        rows[5].theirs.push_back(rows[4].theirs.back());
      }
    }

    std::printf("\n%s: 256 MiB transfers, median of %d; listings median of %d\n", link.label.c_str(), kRuns,
                kRuns * 3);
    std::printf("%-18s %12s %12s %8s\n", "", "ours", "sftp", "ratio");
    for (auto& r : rows) {
      double o = stats(r.ours).median, t = stats(r.theirs).median;
      bool list = std::string(r.name).starts_with("list");
      if (list) {
        std::printf("%-18s %9.1f ms %9.1f ms %7.2fx\n", r.name, o * 1000, t * 1000, t / o);
      } else {
        std::printf("%-18s %7.1f MB/s %7.1f MB/s %7.2fx\n", r.name, kSize / 1e6 / o, kSize / 1e6 / t, t / o);
      }
    }

    std::printf(
        "(sftp's listing includes its start and login, which alone take %.1f ms; ours list on the\n"
        " session the file panel keeps, the HTTP row with the owners looked up over the pooled connection)\n",
        stats(loginOnly).median * 1000);
    if (!gibPeak) {
      // Resident memory while 1 GiB streams through the application to a client that discards it.
      long peak = 0;
      const long before = rssKiB(::getpid());
      if (httpDo(api + "download?path=" + (tmp.path() / "big.bin").string(), nullptr, nullptr, nullptr,
                 nullptr, [&] { peak = std::max(peak, rssKiB(::getpid())); }) != 200)
        die("1 GiB download failed");
      gibPeak = peak / 1024.0;
      gibBase = before / 1024.0;
    }
    (void)(*sf)->Close();
    running->reset();
  }
  std::printf(
      "\nresident memory during a 1 GiB HTTP download: peak %.1f MiB, %.1f MiB above the %.1f MiB before "
      "it\n",
      *gibPeak, *gibPeak - *gibBase, *gibBase);
  boot->Store->Close();
  curl_global_cleanup();
  return 0;
}
