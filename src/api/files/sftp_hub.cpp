#include "api/files/sftp_hub.h"

#include <algorithm>
#include <cctype>

#include "api/files/remote_path.h"
#include "base/channel.h"
#include "base/random.h"
#include "ssh/dial.h"
#include "ssh/errors.h"
#include "ssh/sftp_protocol.h"

namespace hostdeck::api {

namespace {

Result<std::unique_ptr<ssh::SFTP>> dialSftp(const Context& ctx, const ssh::Credential& cred,
                                            std::chrono::milliseconds timeout) {
  auto dctx = Context::withTimeout(ctx, timeout);
  auto client = ssh::Dial(dctx, timeout, cred);
  if (!client) return client.error();
  return ssh::newSftpSession(*client, dctx);  // closes the connection when the session cannot be opened
}

constexpr auto kDialTimeout = std::chrono::seconds(10);
// Clean-up work (closing and removing temporary files) gets a deadline of its own: it must run even when
// the request that caused it has ended.
constexpr auto kCleanupTimeout = std::chrono::seconds(15);

Context cleanupContext() {
  return Context::withTimeout(Context::background(), kCleanupTimeout);
}

std::string uploadId() {
  auto hex = randomHex(16);
  if (!hex) std::abort();  // an upload id must not be guessable
  return *hex;
}

bool isDeadline(const Error& e) {
  return e.message() == Context::kDeadlineExceeded;
}

std::string fmt(int64_t v) {
  return std::to_string(v);
}

}  // namespace

bool isSFTPConnError(const Error& e) {
  if (e.is(ssh::kKindClosed) || e.is(ssh::kKindClosedTransport) || e.is(ssh::kKindTransport)) return true;
  std::string m = e.message();
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  return m.find("closed") != std::string::npos || m.find("connection reset") != std::string::npos ||
         m.find("connection lost") != std::string::npos || m.find("end of stream") != std::string::npos;
}

sftpHub::sftpHub(DialFn dial, std::chrono::milliseconds sessionTTL, std::chrono::milliseconds reapEvery,
                 std::chrono::milliseconds uploadTTL)
    : dial_(dial ? std::move(dial) : DialFn(dialSftp)),
      sessionTTL_(sessionTTL),
      reapEvery_(reapEvery),
      uploadTTL_(uploadTTL) {
  reaper_ = std::jthread([this](std::stop_token st) { reap(st); });
}

sftpHub::~sftpHub() {
  reaper_.request_stop();
  reapCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  {
    // Background clean-ups use this hub; each is bounded by its own deadlines.
    std::unique_lock lk(mu_);
    cleanupsDone_.wait(lk, [this] { return cleanups_ == 0; });
  }
  std::map<std::string, std::shared_ptr<sftpEntry>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
    uploads_.clear();
  }
  for (auto& [key, e] : all) (void)e->sf->Close();
}

Result<std::shared_ptr<sftpEntry>> sftpHub::acquire(const Context& ctx, const std::string& prefix,
                                                    const ssh::Credential& cred) {
  // Credential::key() carries a keyed digest of every secret: a changed password or key is a new session,
  // and the key text reveals none of them.
  const std::string key = prefix + cred.key();
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      it->second->lastUsed = std::chrono::steady_clock::now();
      return it->second;
    }
  }
  auto sf = dial_(ctx, cred, kDialTimeout);
  if (!sf) return sf.error();
  auto fresh = std::make_shared<sftpEntry>(
      sftpEntry{key, std::shared_ptr<ssh::SFTP>(std::move(*sf)), {}, prefix, cred});
  std::shared_ptr<sftpEntry> kept;
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = sessions_.emplace(key, fresh);
    it->second->lastUsed = std::chrono::steady_clock::now();
    kept = it->second;
  }
  if (kept != fresh) (void)fresh->sf->Close();  // another request stored one meanwhile
  return kept;
}

Status sftpHub::run(const Context& ctx, const std::shared_ptr<sftpEntry>& entry,
                    const std::function<Status(ssh::SFTP&)>& op) {
  if (auto e = ctx.err()) return *e;
  // The operation runs on a task of its own that owns what it needs; a late result lands in the channel
  // after nobody waits for it any more.
  auto result = std::make_shared<Channel<Status>>(1);
  std::thread([result, sf = entry->sf, op] { result->send(op(*sf)); }).detach();
  uint64_t hook = ctx.onDone([result] { result->close(); });
  auto got = result->recv();
  ctx.removeOnDone(hook);
  if (got) {
    if (!*got && isSFTPConnError(got->error())) kill(entry);
    return *got;
  }
  // The context ended first: closing the session makes the stuck operation fail, and its task end.
  kill(entry);
  return ctx.err() ? *ctx.err() : Error("sftp: the operation was abandoned");
}

void sftpHub::kill(const std::shared_ptr<sftpEntry>& entry) {
  std::vector<std::shared_ptr<uploadSession>> ups;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(entry->key);
    if (it != sessions_.end() && it->second == entry) sessions_.erase(it);
    for (auto u = uploads_.begin(); u != uploads_.end();) {
      if (u->second->entry == entry) {
        ups.push_back(u->second);
        u = uploads_.erase(u);
      } else {
        ++u;
      }
    }
  }
  (void)entry->sf->Close();
  // A piece that is being written may hold its upload's mutex (its failure is what killed the session):
  // the aborts wait for it on their own task.
  if (!ups.empty()) abortLater(std::move(ups));
}

void sftpHub::closePrefix(const std::string& prefix) {
  std::vector<std::shared_ptr<sftpEntry>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->first.starts_with(prefix)) {
        gone.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : gone) kill(e);
}

size_t sftpHub::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t sftpHub::uploadCount() const {
  std::lock_guard lk(mu_);
  return uploads_.size();
}

void sftpHub::reap(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    reapCv_.wait_for(lk, stop, reapEvery_, [] { return false; });
    if (stop.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<sftpEntry>> idle;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastUsed > sessionTTL_) {
        idle.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::shared_ptr<uploadSession>> stale;
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (now - it->second->lastSeen > uploadTTL_) {
        stale.push_back(it->second);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
    lk.unlock();
    // Never under the mutex: closing may wait on the network.
    for (auto& e : idle) kill(e);
    if (!stale.empty()) abortLater(std::move(stale));
    lk.lock();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Chunked uploads

void sftpHub::touch(const std::shared_ptr<uploadSession>& up) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  up->lastSeen = now;
  up->entry->lastUsed = now;
}

void sftpHub::forget(const std::shared_ptr<uploadSession>& up) {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(up->id);
  if (it != uploads_.end() && it->second == up) uploads_.erase(it);
}

Result<std::shared_ptr<uploadSession>> sftpHub::startUpload(const Context& ctx,
                                                            const std::shared_ptr<sftpEntry>& entry,
                                                            const std::string& target, int64_t total) {
  std::string temp = tempSibling(target, ".uploading-");
  auto file = std::make_shared<std::shared_ptr<ssh::RemoteFile>>();
  auto st = run(ctx, entry, [file, temp, ctx](ssh::SFTP& sf) -> Status {
    auto f = sf.OpenFile(ctx, temp, ssh::sftp::kWrite | ssh::sftp::kCreate | ssh::sftp::kTruncate);
    if (!f) return f.error();
    *file = std::move(*f);
    return {};
  });
  if (!st) return st.error();
  auto up = std::make_shared<uploadSession>();
  up->id = uploadId();
  up->entry = entry;
  up->final = target;
  up->temp = temp;
  up->f = *file;
  up->total = total;
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    up->lastSeen = now;
    entry->lastUsed = now;
    uploads_.emplace(up->id, up);
  }
  return up;
}

std::shared_ptr<uploadSession> sftpHub::getUpload(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

Status sftpHub::uploadChunk(const Context& ctx, const std::shared_ptr<uploadSession>& up, int64_t offset,
                            std::string data) {
  {
    std::lock_guard lk(up->mu);
    if (up->finished) return Error("上传会话不存在或已过期", kKindUploadGone);
    ++up->writing;
  }
  const auto size = static_cast<int64_t>(data.size());
  // The bytes belong to the write's task, which may outlive this call when the context ends first.
  auto bytes = std::make_shared<const std::string>(std::move(data));
  auto f = up->f;
  auto st = run(ctx, up->entry, [f, ctx, bytes, offset](ssh::SFTP&) -> Status {
    auto n = f->WriteAt(ctx, *bytes, static_cast<uint64_t>(offset));
    return n ? Status{} : Status(n.error());
  });
  {
    std::lock_guard lk(up->mu);
    --up->writing;
    if (st) up->received += size;
  }
  up->idle.notify_all();
  if (st) touch(up);
  return st;
}

// Marks the upload finished and waits for the pieces in flight; false when it already was.
static bool finishLocked(uploadSession& up, std::unique_lock<std::mutex>& lk) {
  if (up.finished) return false;
  up.finished = true;
  up.idle.wait(lk, [&] { return up.writing == 0; });
  return true;
}

Status sftpHub::commitUpload(const Context& ctx, const std::shared_ptr<uploadSession>& up) {
  std::unique_lock lk(up->mu);
  if (!finishLocked(*up, lk)) return Error("上传会话不存在或已过期", kKindUploadGone);
  touch(up);
  if (up->received != up->total) {
    Error incomplete("上传不完整（已接收 " + fmt(up->received) + "/" + fmt(up->total) + " 字节）");
    abortLocked(up);
    return incomplete;
  }
  auto f = up->f;
  const std::string temp = up->temp, target = up->final;
  const int64_t total = up->total;
  // Shared with the operation's task, which may outlive this call when the context ends first.
  struct State {
    uint32_t mode = 0644;
    bool closed = false, moved = false, sizeMismatch = false;
  };
  auto state = std::make_shared<State>();
  state->closed = up->closed;
  auto st = run(ctx, up->entry, [=](ssh::SFTP& sf) -> Status {
    if (auto existing = sf.Stat(ctx, target)) state->mode = existing->Mode & 0777;  // keeps its permissions
    auto info = f->Stat(ctx);
    if (!info) return Error::wrap("校验临时文件失败: ", info.error());
    if (info->Size != total) {
      state->sizeMismatch = true;
      return Error("远端文件大小不符（期望 " + fmt(total) + "，实际 " + fmt(info->Size) + "）");
    }
    if (auto c = f->Close(ctx); !c) return Error::wrap("关闭临时文件失败: ", c.error());
    state->closed = true;
    if (auto c = sf.Chmod(ctx, temp, state->mode); !c) return Error::wrap("设置文件权限失败: ", c.error());
    if (auto r = sf.ReplaceRename(ctx, temp, target); !r) return Error::wrap("替换目标文件失败: ", r.error());
    state->moved = true;
    return {};
  });
  bool usedFallback = false;
  if (!st && !isSFTPConnError(st.error()) && !isDeadline(st.error()) && !state->sizeMismatch) {
    // Typically a directory that lets us write the target but not rename over it: copy the bytes instead.
    auto fb = run(ctx, up->entry, [=](ssh::SFTP& sf) -> Status {
      if (!state->closed) {
        auto c = f->Close(ctx);
        state->closed = true;
        if (!c) return c;
      }
      auto in = sf.OpenFile(ctx, temp, ssh::sftp::kRead);
      if (!in) return in.error();
      auto out = sf.CreateWriter(ctx, target);
      if (!out) {
        (void)(*in)->Close(ctx);
        return out.error();
      }
      uint64_t at = 0;
      auto copied = (*in)->ReadAll(ctx, 0, [&](std::string_view piece) -> Status {
        auto n = (*out)->WriteAt(ctx, piece, at);
        if (!n) return n.error();
        at += piece.size();
        return {};
      });
      (void)(*in)->Close(ctx);
      auto closed = (*out)->Close(ctx);
      if (!copied) return copied;
      return closed;
    });
    if (fb) {
      st = Status{};
      usedFallback = true;
    } else {
      st = Error(st.error().message() + "（直接覆盖上传也失败: " + fb.error().message() + "）");
    }
  }
  up->closed = state->closed;
  if (!st) {
    if (!up->closed) {
      auto cctx = cleanupContext();
      (void)run(cctx, up->entry, [f, cctx](ssh::SFTP&) { return f->Close(cctx); });
      up->closed = true;
    }
    if (!state->moved && !removeTemp(up)) {
      touch(up);  // left registered: the reaper tries again later
      return st;
    }
    forget(up);
    return st;
  }
  if (usedFallback && !removeTemp(up)) {
    touch(up);
    return {};
  }
  forget(up);
  return {};
}

Status sftpHub::removeTemp(const std::shared_ptr<uploadSession>& up) {
  auto ctx = cleanupContext();
  const std::string temp = up->temp;
  auto remove = [ctx, temp](ssh::SFTP& sf) -> Status {
    auto st = sf.Remove(ctx, temp);
    if (!st && st.error().is(ssh::kKindNoSuchFile)) return {};  // already gone
    return st;
  };
  auto st = run(ctx, up->entry, remove);
  if (st || !isSFTPConnError(st.error())) return st;
  // The upload's session is gone but the server may well work: clean up over a fresh session.
  auto fresh = acquire(ctx, up->entry->prefix, up->entry->cred);
  if (!fresh) return fresh.error();
  return run(ctx, *fresh, remove);
}

void sftpHub::abortLocked(const std::shared_ptr<uploadSession>& up) {
  forget(up);
  if (!up->closed) {
    auto ctx = cleanupContext();
    auto f = up->f;
    (void)run(ctx, up->entry, [f, ctx](ssh::SFTP&) { return f->Close(ctx); });
    up->closed = true;
  }
  (void)removeTemp(up);
}

void sftpHub::abortUpload(const std::shared_ptr<uploadSession>& up) {
  std::unique_lock lk(up->mu);
  (void)finishLocked(*up, lk);  // an upload left registered after a failed clean-up is tried again
  abortLocked(up);
}

void sftpHub::abortLater(std::vector<std::shared_ptr<uploadSession>> ups) {
  {
    std::lock_guard lk(mu_);
    ++cleanups_;
  }
  std::thread([this, ups = std::move(ups)] {
    for (auto& up : ups) abortUpload(up);
    std::lock_guard lk(mu_);
    if (--cleanups_ == 0) cleanupsDone_.notify_all();
  }).detach();
}

}  // namespace hostdeck::api
