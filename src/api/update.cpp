/*
 * Fetches the latest version from the endpoint, compares it with the running one as semver, and
 * answers GET requests with the outcome as JSON. handle() goes through check(), which keeps its
 * last result in status_ and asks the network again only once nextCheck_ has passed. A failed
 * fetch is kept too, as an empty latestVersion with updateAvailable false.
 */
#include "api/update.h"

#include <cstdlib>

#include "base/semver.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/respond.h"

#ifndef HOSTDECK_DEFAULT_SERVICE_URL
#define HOSTDECK_DEFAULT_SERVICE_URL "https://service.qelmar-hostdeck.net"
#endif

namespace hostdeck::api {

std::string serviceBaseURL() {
  const char* env = std::getenv("HOSTDECK_SERVICE_URL");
  // A variable set to the empty string counts as unset.
  std::string url = env != nullptr && *env != '\0' ? env : HOSTDECK_DEFAULT_SERVICE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

UpdateChecker::UpdateChecker(std::string endpoint, std::string currentVersion)
    : endpoint_(std::move(endpoint)) {
  status_.currentVersion = std::move(currentVersion);
}

namespace {
// Trims before testing for the "v", so " v1.2.0\n" and "1.2.0" both give "1.2.0".
std::string withoutV(std::string_view s) {
  s = trimSpace(s);
  if (s.starts_with("v")) s.remove_prefix(1);
  return std::string(s);
}
}  // namespace

UpdateStatus UpdateChecker::check() {
  // Held across the remote request, so at most one is in flight and waiting callers see its result.
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  // checkedOnce_ lets the first call through whatever the clock reads, as nextCheck_ starts at the
  // clock's epoch.
  if (checkedOnce_ && now <= nextCheck_) return status_;
  checkedOnce_ = true;
  status_ = UpdateStatus{status_.currentVersion, "", false};
  // Set before the request, so each early return below leaves a one-minute wait; only a valid
  // answer extends it to an hour.
  nextCheck_ = now + std::chrono::seconds(60);

  http::ClientRequest req;
  req.url = endpoint_;
  req.timeout = std::chrono::seconds(5);
  // One above the accepted 1024, so a body cut off at this limit would still fail the size test
  // below.
  req.maxBody = 1025;
  auto resp = http::fetch(req);
  if (!resp || resp->status != 200 || resp->body.size() > 1024) return status_;
  std::string latest = withoutV(resp->body);
  if (!semver::isValid("v" + latest)) return status_;
  status_.latestVersion = latest;
  std::string current = "v" + withoutV(status_.currentVersion);
  // A running version that is not semver, such as "dev", never reports an update.
  status_.updateAvailable = semver::isValid(current) && semver::compare("v" + latest, current) > 0;
  nextCheck_ = now + std::chrono::hours(1);
  return status_;
}

void UpdateChecker::handle(http::Request& req, http::ResponseWriter& w) {
  if (req.method() != "GET") {
    w.header().set("Allow", "GET");
    w.writeHeader(405);
    return;
  }
  UpdateStatus s = check();
  w.header().set("Cache-Control", "no-store");
  // The page offers the product's download page with the notice; it is the update endpoint without the
  // query that asks for the bare version.
  std::string page = endpoint_.substr(0, endpoint_.find('?'));
  http::writeJSON(w, 200,
                  OrderedJson{{"current_version", s.currentVersion},
                              {"download_url", page},
                              {"latest_version", s.latestVersion},
                              {"update_available", s.updateAvailable}});
}

}  // namespace hostdeck::api
