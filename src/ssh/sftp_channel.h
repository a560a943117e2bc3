#pragma once
// An SFTP version 3 session spoken over the "sftp" subsystem channel of a connection. Requests are sent from
// any thread; the connection's loop matches replies to their requests by id as they arrive, so many requests
// can be in flight at once in both directions (libssh's own SFTP client waits for each write's status before
// sending the next one).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/sftp.h"
#include "ssh/sftp_protocol.h"

namespace hostdeck::ssh {

class SftpChannel {
 public:
  // Requests of this size keep OpenSSH's server answering whole pieces. OpenSSH's client keeps 64 of them
  // in flight (2 MiB) in a 2 MiB channel window: over a 50 ms round trip that caps a transfer near 40 MB/s.
  // Twice the requests, in a window that holds all their answers, keeps such a link busy; the memory this
  // may hold stays bounded by the requests in flight.
  static constexpr uint32_t kChunk = 32 * 1024;
  static constexpr size_t kWindow = 128;
  static constexpr uint32_t kReceiveWindow = 8u << 20;
  // Limits against servers that never finish: replies in a row that carry nothing (no data, no names), and
  // the entries of one directory listing.
  static constexpr size_t kMaxEmptyReplies = 64;
  static constexpr size_t kMaxListingEntries = 250000;

  // Opens the channel, starts the subsystem and exchanges versions, within the context.
  static Result<std::shared_ptr<SftpChannel>> open(const std::shared_ptr<Client>& client, const Context& ctx);
  ~SftpChannel();
  SftpChannel(const SftpChannel&) = delete;
  SftpChannel& operator=(const SftpChannel&) = delete;

  // Sends the packet `build` makes for a fresh request id; the id to wait for.
  uint32_t submit(const std::function<std::string(uint32_t id)>& build);
  // The reply to request `id`, once it came; an error when the channel broke or the context ended first.
  Result<sftp::Reply> wait(const Context& ctx, uint32_t id);
  Result<sftp::Reply> call(const Context& ctx, const std::function<std::string(uint32_t id)>& build) {
    return wait(ctx, submit(build));
  }

  // Opens a file and answers its handle.
  Result<std::string> openFile(const Context& ctx, const std::string& path, uint32_t flags,
                               const sftp::Attrs& attrs = {});
  Status closeHandle(const Context& ctx, const std::string& handle);
  // Writes `data` at `offset` with up to kWindow requests in flight.
  Status writeAt(const Context& ctx, const std::string& handle, uint64_t offset, std::string_view data);
  // Reads the file from `offset` to its end, handing the bytes to `out` in order, with up to kWindow requests
  // in flight: memory stays bounded whatever the file's size. `out` may stop the transfer with an error.
  Status readAll(const Context& ctx, const std::string& handle, uint64_t offset,
                 const std::function<Status(std::string_view)>& out);

  // Whether the server announced the extension in its VERSION packet.
  bool hasExtension(std::string_view name) const;

  // Why the channel cannot be used any more, if it cannot.
  std::optional<Error> broken() const;

  // An error for a STATUS reply that is not OK (nothing for OK), or for a reply of an unexpected type.
  static Status statusOf(const sftp::Reply& r);

 private:
  explicit SftpChannel(std::shared_ptr<Client> client);
  size_t take(std::string_view data);
  void fail(const Error& why);

  std::shared_ptr<Client> client_;
  std::shared_ptr<Session> session_;

  // Guarded by mu_: written on the loop thread as replies arrive, read by waiters.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  sftp::Framer framer_;
  std::map<uint32_t, std::optional<sftp::Reply>> pending_;  // submitted, not yet collected
  std::optional<sftp::Reply> version_;
  std::optional<Error> broken_;
  uint32_t nextId_ = 1;
};

}  // namespace hostdeck::ssh
