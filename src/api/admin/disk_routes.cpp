// A server's disks: the listing, and the operations that change them. Each operation reads the listing afresh
// and answers 400 with whatever stopped it (a guard or the failed command); only a failed listing is 502.
#include "admin/disks.h"
#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

using namespace std::chrono_literals;
namespace disks = admin::disks;

namespace {

constexpr const char* kListFailed = "读取磁盘状态失败: ";

}  // namespace

void App::handleDisks(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  ssh::runner r(*ssh_, *cred);
  auto listing = disks::List(Context::withTimeout(req.context(), 30s), r);
  if (!listing) return http::writeErr(w, 502, kListFailed + listing.error().message());
  http::writeJSON(w, 200, listing->toJSON());
}

// Runs the steps the disk operations share: credential, SSH check, runner, fresh listing, then
// step with that listing. One context covers both the listing and the step, so a slow listing
// leaves the step less of the deadline.
void App::withDiskListing(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                          std::chrono::seconds deadline, const DiskStep& step) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  ssh::runner r(*ssh_, *cred);
  auto ctx = Context::withTimeout(req.context(), deadline);
  auto listing = disks::List(ctx, r);
  if (!listing) return http::writeErr(w, 502, kListFailed + listing.error().message());
  // The step only reports success or failure; the HTTP answer is written here, so a step must not
  // answer on its own.
  if (auto st = step(ctx, r, *listing); !st) return http::writeErr(w, 400, st.error().message());
  http::writeOK(w);
}

// Maps op to a method, a body type, a deadline and a disks function. The run lambda is generic, so
// each case brings its own body type; the empty object passed in is what the request is decoded
// into.
void App::handleDiskOperation(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                              ServerRoute::Op op, const std::string& name) {
  using Op = ServerRoute::Op;
  using Runner = ssh::CommandRunner;
  using L = disks::DiskStatus;
  // Method, then body, then the listing and the operation.
  auto run = [&](const char* method, auto body, std::chrono::seconds deadline, auto operation) {
    if (!http::allowMethods(req, w, {method})) return;
    if (!http::decodeBody(req, w, body)) return;
    // Capturing by reference holds because withDiskListing runs the step before it returns.
    withDiskListing(req, w, serverID, deadline,
                    [&](const Context& c, Runner& r, const L& l) { return operation(c, r, l, body); });
  };
  switch (op) {
    case Op::DiskMount:
      return run("POST", disks::MountRequest{}, 60s, disks::Mount);
    case Op::DiskUnmount:
      return run("POST", disks::UnmountRequest{}, 60s, disks::Unmount);
    case Op::DiskFormat:
      return run("POST", disks::FormatRequest{}, 120s, disks::Format);
    case Op::DiskPartitionTable:
      return run("POST", disks::InitPartitionTableRequest{}, 120s, disks::InitPartitionTable);
    case Op::DiskResizePartition: {
      std::string target(trimSpace(name));
      return run("POST", disks::ResizePartitionRequest{}, 180s,
                 [target](const Context& c, Runner& r, const L& l, disks::ResizePartitionRequest b) {
                   // The partition named in the path replaces a name sent in the body, so the two
                   // cannot disagree about what is resized.
                   b.name = target;
                   return disks::ResizePartition(c, r, l, b);
                 });
    }
    case Op::DiskPartitions: {
      // Here the credential is resolved before the method is looked at.
      auto cred = requestCredential(req, serverID);
      if (!cred) return http::writeErr(w, 400, cred.error().message());
      std::string target(trimSpace(name));
      // The path name decides together with the method: POST without a name creates, DELETE with a
      // name deletes. A name of only spaces counts as none, so DELETE on it ends in the 405 below.
      if (target.empty() && req.method() == "POST")
        return run("POST", disks::CreatePartitionRequest{}, 120s, disks::CreatePartition);
      if (!target.empty() && req.method() == "DELETE")
        return withDiskListing(req, w, serverID, 120s, [&](const Context& c, Runner& r, const L& l) {
          // A deletion takes its target from the path alone, so no body is decoded and run is
          // bypassed.
          return disks::DeletePartition(c, r, l, target);
        });
      return http::writeErr(w, 405, "method not allowed");
    }
    // Reached when op is not one of the disk operations above.
    default:
      return http::writeNotFound(w);
  }
}

}  // namespace hostdeck::api
