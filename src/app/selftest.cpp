/*
 * Starts the real server over a scratch database and checks its answers over HTTP, returning the
 * first failure it meets. The requests share one launch cookie, except the first, which must be
 * refused for lacking it. The order of the locals matters: on an early return they are destroyed
 * in reverse, so the server stops before the store goes and the directory is removed last.
 */
#include "app/selftest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "http/client.h"

namespace hostdeck::app {

namespace {

// Owns one directory and deletes it with its contents on destruction. Moving hands over that duty,
// and an empty path_ marks an object with nothing to delete.
class TempDir {
 public:
  static Result<TempDir> create(const std::string& prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (prefix + "XXXXXX")).string();
    // mkdtemp() replaces the X's in place, so tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    return TempDir(tmpl);
  }
  // A moved-from string has unspecified content, so it is cleared to keep the old object from
  // deleting the directory.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// An empty cookie sends no Cookie header at all, as the refusal check needs.
Result<http::ClientResponse> fetchPage(const std::string& url, const std::string& cookie) {
  http::ClientRequest req;
  req.url = url;
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  req.timeout = std::chrono::seconds(5);
  req.maxBody = 1 << 20;
  return http::fetch(req);
}

}  // namespace

Status selfTestRun() {
  auto dir = TempDir::create("hostdeck-selftest-");
  if (!dir) return dir.error();
  auto boot = New(dir->path() + "/selftest.db");
  if (!boot) return boot.error();
  auto running = startServer(*boot, dir->path(), true);
  if (!running) return running.error();
  const std::string& base = (*running)->baseURL;
  // Asked as the window asks: with the launch secret. Without it nothing is served.
  const std::string cookie = std::string(api::App::kLaunchCookie) + "=" + (*running)->launchSecret;
  auto get = [&cookie](const std::string& url) { return fetchPage(url, cookie); };

  auto stranger = fetchPage(base + "/api/session", "");
  if (!stranger) return stranger.error();
  if (stranger->status != 401) {
    return Error("/api/session 未带启动密钥时期望 401，实际 " + std::to_string(stranger->status));
  }
  auto session = get(base + "/api/session");
  if (!session) return session.error();
  if (session->status != 200) return Error("/api/session 期望 200，实际 " + std::to_string(session->status));

  auto index = get(base + "/");
  if (!index) return index.error();
  if (index->status != 200) return Error("/ 期望 200，实际 " + std::to_string(index->status));
  // The status alone would not show that the front end's page was served, so its mount point is
  // looked for as well.
  if (index->body.find("id=\"app\"") == std::string::npos) return Error("首页未包含前端挂载点 id=\"app\"");

  auto workspace = get(base + "/workspace");
  if (!workspace) return workspace.error();
  if (workspace->status != 200)
    return Error("/workspace 期望 200，实际 " + std::to_string(workspace->status));
  if (workspace->body.find("id=\"app\"") == std::string::npos) {
    return Error("/workspace 未包含前端挂载点 id=\"app\"");
  }

  auto setup = get(base + "/api/setup/status");
  if (!setup) return setup.error();
  // The body is matched as raw text, so even a space after the colon would fail the test.
  if (setup->status != 200 || setup->body.find("\"setup_required\":false") == std::string::npos) {
    return Error("/api/setup/status 期望 setup_required=false，实际 " + std::to_string(setup->status) + " " +
                 setup->body);
  }
  // Server, then database, then the directory: the reverse of how they were made.
  (*running)->stop(std::chrono::seconds(3));
  // The app inside was built over this store, so it is destroyed before the store closes.
  running->reset();
  boot->Store->Close();
  return {};
}

}  // namespace hostdeck::app
