#include "api/files/sftp_hub.h"

#include <algorithm>
#include <cctype>

#include "base/channel.h"
#include "ssh/dial.h"
#include "ssh/errors.h"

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

}  // namespace

bool isSFTPConnError(const Error& e) {
  if (e.is(ssh::kKindClosed) || e.is(ssh::kKindClosedTransport) || e.is(ssh::kKindTransport)) return true;
  std::string m = e.message();
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  return m.find("closed") != std::string::npos || m.find("connection reset") != std::string::npos ||
         m.find("connection lost") != std::string::npos || m.find("end of stream") != std::string::npos;
}

sftpHub::sftpHub(DialFn dial, std::chrono::milliseconds sessionTTL, std::chrono::milliseconds reapEvery)
    : dial_(dial ? std::move(dial) : DialFn(dialSftp)), sessionTTL_(sessionTTL), reapEvery_(reapEvery) {
  reaper_ = std::jthread([this](std::stop_token st) { reap(st); });
}

sftpHub::~sftpHub() {
  reaper_.request_stop();
  reapCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::map<std::string, std::shared_ptr<sftpEntry>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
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
  auto fresh = std::make_shared<sftpEntry>(sftpEntry{key, std::shared_ptr<ssh::SFTP>(std::move(*sf)), {}});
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
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(entry->key);
    if (it != sessions_.end() && it->second == entry) sessions_.erase(it);
  }
  (void)entry->sf->Close();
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
  for (auto& e : gone) (void)e->sf->Close();
}

size_t sftpHub::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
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
    lk.unlock();
    for (auto& e : idle) (void)e->sf->Close();  // never under the mutex: closing may wait on the network
    lk.lock();
  }
}

}  // namespace hostdeck::api
