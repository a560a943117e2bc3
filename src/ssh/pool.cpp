#include "ssh/pool.h"

#include "ssh/dial.h"
#include "ssh/errors.h"

namespace hostdeck::ssh {

using Clock = std::chrono::steady_clock;

bool IsConnectionError(const Status& s) {
  return !s.ok() && IsConnectionError(s.error());
}

bool IsConnectionError(const Error& e) {
  if (e.is(kKindClosedTransport)) return true;
  if (e.is(kKindExitStatus)) return false;
  if (e.is("deadline") || e.is("canceled")) return false;
  if (e.is(kKindOpenRefused) || e.is(kKindExitMissing)) return false;
  return e.is(kKindTransport) || e.is(kKindClosed);
}

Pool::Pool(std::chrono::milliseconds ttl, std::chrono::milliseconds keepaliveInterval,
           std::chrono::milliseconds keepaliveTimeout)
    : Pool(Options{ttl, keepaliveInterval, keepaliveTimeout}) {}

Pool::Pool(Options o) : o_(std::move(o)) {
  if (!o_.dial) {
    o_.dial = [](const Context& ctx, std::chrono::milliseconds timeout, const Credential& cred) {
      return Dial(ctx, timeout, cred);
    };
  }
  reaper_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lk(stopMu_);
    while (!stopped_) {
      if (stopCv_.wait_for(lk, st, o_.reaperInterval, [&] { return stopped_; })) break;
      lk.unlock();
      reap();
      lk.lock();
    }
  });
}

Pool::~Pool() {
  Close();
}

Result<std::shared_ptr<Client>> Pool::Get(const Context& ctx, std::chrono::milliseconds timeout,
                                          const Credential& cred) {
  if (auto e = ctx.err()) return *e;
  std::string key = cred.key();
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) {
      it->second.lastUsed = Clock::now();
      it->second.inUse++;
      return it->second.client;
    }
  }
  auto dialed = o_.dial(ctx, timeout, cred);
  if (!dialed) return dialed.error();
  std::shared_ptr<Client> c = std::move(*dialed);
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) {
      // Another caller dialled the same key meanwhile: share theirs, drop ours.
      it->second.inUse++;
      it->second.lastUsed = Clock::now();
      auto existing = it->second.client;
      c->Close();
      return existing;
    }
    clients_[key] = Entry{c, Clock::now(), 1};
  }
  startKeepalive(c, cred);
  return c;
}

void Pool::Put(const std::shared_ptr<Client>& c) {
  std::lock_guard lk(mu_);
  for (auto& [key, e] : clients_) {
    if (e.client == c) {
      if (e.inUse > 0) {
        e.inUse--;
        e.lastUsed = Clock::now();
      }
      return;
    }
  }
}

void Pool::RemoveClient(const std::shared_ptr<Client>& c, const Credential& cred) {
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(cred.key());
    if (it != clients_.end() && it->second.client == c) clients_.erase(it);
  }
  c->Close();
}

void Pool::startKeepalive(std::shared_ptr<Client> c, Credential cred) {
  std::lock_guard lk(stopMu_);
  if (stopped_) return;
  // Finished tasks are pruned here, so the list holds about one task per live connection.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([this, done, c = std::move(c), cred = std::move(cred)](std::stop_token st) {
    for (;;) {
      {
        std::unique_lock lk(stopMu_);
        if (stopCv_.wait_for(lk, st, o_.keepaliveInterval, [&] { return stopped_; })) break;
      }
      // Any answer keeps the connection; silence or a broken transport drops it.
      if (c->closed() || !c->Probe(o_.keepaliveTimeout)) {
        RemoveClient(c, cred);
        break;
      }
    }
    done->store(true);
  });
  tasks_.push_back(Task{std::move(t), done});
}

void Pool::reap() {
  std::vector<std::shared_ptr<Client>> idle;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.inUse == 0 && now - it->second.lastUsed > o_.ttl) {
        idle.push_back(it->second.client);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : idle) c->Close();
}

void Pool::Close() {
  {
    std::lock_guard lk(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  std::list<Task> tasks;
  {
    std::lock_guard lk(stopMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
  std::map<std::string, Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(clients_);
  }
  for (auto& [k, e] : all) e.client->Close();
}

size_t Pool::size() {
  std::lock_guard lk(mu_);
  return clients_.size();
}

int Pool::inUse(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(key);
  return it == clients_.end() ? -1 : it->second.inUse;
}

}  // namespace hostdeck::ssh
