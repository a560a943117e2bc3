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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/credential.h"
#include "ssh/sftp.h"

namespace hostdeck::api {

// The kind of the error for a piece or commit that arrives after its upload ended.
inline constexpr const char* kKindUploadGone = "upload-gone";

struct sftpEntry {
  std::string key;
  std::shared_ptr<ssh::SFTP> sf;
  std::chrono::steady_clock::time_point lastUsed;  // guarded by the hub's mutex
  // What the session was opened with, so an aborted upload can still clean up after its session died.
  std::string prefix;
  ssh::Credential cred;
};

// One chunked upload: pieces are written into a hidden temporary file beside the target, which is moved into
// place when all announced bytes arrived.
struct uploadSession {
  std::string id;  // 32 lower-case hex digits
  std::shared_ptr<sftpEntry> entry;
  std::string final;
  std::string temp;
  std::shared_ptr<ssh::RemoteFile> f;
  int64_t total = 0;

  // Pieces are written concurrently (they name their own offsets), so a slow link carries several at once;
  // the commit and an abort first wait for the pieces in flight and refuse later ones.
  std::mutex mu;
  std::condition_variable idle;  // signalled when a piece finishes
  int writing = 0;               // guarded by mu: pieces in flight
  int64_t received = 0;          // guarded by mu: bytes of every piece written (a piece written twice counts twice)
  bool closed = false;           // guarded by mu: the temporary file's handle is closed
  bool finished = false;         // guarded by mu: committing, committed or aborted; later pieces are refused
  std::chrono::steady_clock::time_point lastSeen;  // guarded by the hub's mutex
};

class sftpHub {
 public:
  using DialFn = std::function<Result<std::unique_ptr<ssh::SFTP>>(const Context&, const ssh::Credential&,
                                                                  std::chrono::milliseconds)>;
  // `dial` opens an SFTP session on a dedicated connection; the default dials with the SSH layer.
  explicit sftpHub(DialFn dial = {}, std::chrono::milliseconds sessionTTL = std::chrono::minutes(15),
                   std::chrono::milliseconds reapEvery = std::chrono::seconds(30),
                   std::chrono::milliseconds uploadTTL = std::chrono::hours(1));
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
  // `run` for an operation with a result: `fn` (ssh::SFTP&) → Result<T>, copied to the operation's task.
  template <class T, class F>
  Result<T> call(const Context& ctx, const std::shared_ptr<sftpEntry>& entry, F fn) {
    auto out = std::make_shared<std::optional<T>>();
    auto st = run(ctx, entry, [out, fn](ssh::SFTP& sf) -> Status {
      auto r = fn(sf);
      if (!r) return r.error();
      *out = std::move(*r);
      return {};
    });
    if (!st) return st.error();
    return std::move(**out);  // written before the result was handed over
  }
  // Drops and closes a session (if the map still holds this one) and aborts the uploads it carries.
  void kill(const std::shared_ptr<sftpEntry>& entry);
  // Drops every session whose key starts with the prefix ("srv:7:" when server 7 is deleted).
  void closePrefix(const std::string& prefix);
  size_t size() const;

  // Chunked uploads. Every piece and the commit also count as use of the session that carries them, so a
  // long upload never loses it to the reaper.
  Result<std::shared_ptr<uploadSession>> startUpload(const Context& ctx,
                                                     const std::shared_ptr<sftpEntry>& entry,
                                                     const std::string& target, int64_t total);
  std::shared_ptr<uploadSession> getUpload(const std::string& id);
  Status uploadChunk(const Context& ctx, const std::shared_ptr<uploadSession>& up, int64_t offset,
                     std::string data);
  Status commitUpload(const Context& ctx, const std::shared_ptr<uploadSession>& up);
  // Forgets the upload and removes its temporary file (best effort, within 15 seconds).
  void abortUpload(const std::shared_ptr<uploadSession>& up);
  size_t uploadCount() const;

 private:
  void reap(std::stop_token stop);
  void touch(const std::shared_ptr<uploadSession>& up);
  void forget(const std::shared_ptr<uploadSession>& up);
  // Removes the temporary file within its own 15-second deadline; when the upload's session is gone, over a
  // fresh one, so the server keeps no leftover while it still works.
  Status removeTemp(const std::shared_ptr<uploadSession>& up);
  void abortLocked(const std::shared_ptr<uploadSession>& up);  // with up->mu held
  // Aborts in the background (after a kill): the failing request does not wait for the clean-up.
  void abortLater(std::vector<std::shared_ptr<uploadSession>> ups);

  DialFn dial_;
  const std::chrono::milliseconds sessionTTL_;
  const std::chrono::milliseconds reapEvery_;
  mutable std::mutex mu_;
  std::condition_variable_any reapCv_;
  std::map<std::string, std::shared_ptr<sftpEntry>> sessions_;     // guarded by mu_
  std::map<std::string, std::shared_ptr<uploadSession>> uploads_;  // guarded by mu_
  const std::chrono::milliseconds uploadTTL_;
  int cleanups_ = 0;  // guarded by mu_: background aborts still running
  std::condition_variable cleanupsDone_;
  std::jthread reaper_;
};

// True for errors that mean the session's connection is gone: it must be dropped.
bool isSFTPConnError(const Error& e);

}  // namespace hostdeck::api
