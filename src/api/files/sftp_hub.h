#pragma once
// The SFTP sessions of the file manager, one per server and credential, each on a dedicated connection and
// kept between requests. Every operation runs under the caller's cancellation: a request that ends while its
// operation is stuck costs the cached session, never a blocked handler. A session that shows a connection
// error is dropped, so the next request reconnects; the reaper drops sessions idle for 15 minutes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/credential.h"
#include "ssh/sftp.h"

namespace hostdeck::api {

struct sftpEntry {
  std::string key;
  std::shared_ptr<ssh::SFTP> sf;
  std::chrono::steady_clock::time_point lastUsed;  // guarded by the hub's mutex
};

class sftpHub {
 public:
  using DialFn = std::function<Result<std::unique_ptr<ssh::SFTP>>(const Context&, const ssh::Credential&,
                                                                  std::chrono::milliseconds)>;
  // `dial` opens an SFTP session on a dedicated connection; the default dials with the SSH layer.
  explicit sftpHub(DialFn dial = {}, std::chrono::milliseconds sessionTTL = std::chrono::minutes(15),
                   std::chrono::milliseconds reapEvery = std::chrono::seconds(30));
  ~sftpHub();
  sftpHub(const sftpHub&) = delete;
  sftpHub& operator=(const sftpHub&) = delete;

  // The cached session of (prefix, credential), or a new one. Two callers that both find none may both dial;
  // the first stored is kept and the other closed.
  Result<std::shared_ptr<sftpEntry>> acquire(const Context& ctx, const std::string& prefix,
                                             const ssh::Credential& cred);
  // Runs one operation for the entry under the context. A connection error, or a context that ends first,
  // drops the session.
  Status run(const Context& ctx, const std::shared_ptr<sftpEntry>& entry,
             const std::function<Status(ssh::SFTP&)>& op);
  // Drops and closes a session (if the map still holds this one).
  void kill(const std::shared_ptr<sftpEntry>& entry);
  // Drops every session whose key starts with the prefix ("srv:7:" when server 7 is deleted).
  void closePrefix(const std::string& prefix);
  size_t size() const;

 private:
  void reap(std::stop_token stop);

  DialFn dial_;
  const std::chrono::milliseconds sessionTTL_;
  const std::chrono::milliseconds reapEvery_;
  mutable std::mutex mu_;
  std::condition_variable_any reapCv_;
  std::map<std::string, std::shared_ptr<sftpEntry>> sessions_;  // guarded by mu_
  std::jthread reaper_;
};

// True for errors that mean the session's connection is gone: it must be dropped.
bool isSFTPConnError(const Error& e);

}  // namespace hostdeck::api
