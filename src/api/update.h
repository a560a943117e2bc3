#pragma once
// The update check: asks the product's web service for the latest version, at most once a minute after a
// failure and once an hour after a success, one request at a time.
#include <chrono>
#include <mutex>
#include <string>

#include "http/response.h"

namespace hostdeck::api {

struct UpdateStatus {
  std::string currentVersion;
  std::string latestVersion;
  bool updateAvailable = false;
};

class UpdateChecker {
 public:
  UpdateChecker(std::string endpoint, std::string currentVersion);

  // GET /api/update
  void handle(http::Request& req, http::ResponseWriter& w);
  UpdateStatus check();

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point nextCheck_{};
  bool checkedOnce_ = false;
  UpdateStatus status_;
  std::string endpoint_;
};

// Base address of the product's web service: HOSTDECK_SERVICE_URL when set, else the build's default.
std::string serviceBaseURL();

}  // namespace hostdeck::api
