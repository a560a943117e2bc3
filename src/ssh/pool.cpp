/*
 * Lends connections by credential key and counts the borrowers of each. Get takes a connection
 * with room or dials one, while other callers of the key wait for that dial; Put lowers the count
 * again. In the background one thread closes idle connections and a task per connection probes it.
 * mu_ guards the entries and is released while dialling and closing; stopMu_ guards the stop flag
 * and the task list. With the default dialer, connections to jump hosts are borrowed from this
 * same pool through the Lender.
 */
#include "ssh/pool.h"

#include <algorithm>

#include "ssh/dial.h"
#include "ssh/errors.h"

namespace hostdeck::ssh {

using Clock = std::chrono::steady_clock;

bool IsConnectionError(const Status& s) {
  return !s.ok() && IsConnectionError(s.error());
}

// The first match decides. A closed transport counts whatever else the error answers to, while a
// timeout, a cancel or a refused channel does not, even if the error is also a transport error.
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

// Captures the Lender and not the pool, because a link's release may run after the pool is gone;
// with() then answers false and the Put is skipped.
JumpDialer Pool::lendJumps(std::shared_ptr<Lender> lender) {
  return [lender](const Context& ctx, std::chrono::milliseconds timeout,
                  const Credential& jump) -> Result<JumpLink> {
    std::optional<Result<std::shared_ptr<Client>>> got;
    if (!lender->with([&](Pool& p) { got = p.Get(ctx, timeout, jump); }))
      return Error("ssh: the connection pool is closed", kKindClosed);
    if (!*got) return got->error();
    auto c = **got;
    return JumpLink{c, [lender, c] { (void)lender->with([&](Pool& p) { p.Put(c); }); }};
  };
}

Pool::Pool(Options o) : o_(std::move(o)) {
  lender_->pool = this;
  if (!o_.dial) {
    o_.dial = [jumps = lendJumps(lender_)](const Context& ctx, std::chrono::milliseconds timeout,
                                           const Credential& cred) {
      return Dial(ctx, timeout, cred, defaultKnownHosts(), jumps);
    };
  }
  reaper_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lk(stopMu_);
    while (!stopped_) {
      if (stopCv_.wait_for(lk, st, o_.reaperInterval, [&] { return stopped_; })) break;
      // reap takes mu_ and closes connections, so stopMu_ is let go to keep the keepalive tasks
      // and Close from waiting on it.
      lk.unlock();
      reap();
      lk.lock();
    }
  });
}

Pool::~Pool() {
  Close();
}

std::shared_ptr<Client> Pool::borrow(Entry& e) {
  // A limit of 0 marks a new entry. The configured figure is raised to at least 1, since a
  // connection that took no borrowers could not be lent again.
  if (e.limit == 0) e.limit = std::max(1, o_.maxChannels);
  for (auto& p : e.conns) {
    // A connection whose loop has ended (the server dropped it) is never lent; its keepalive removes it.
    if (p.client->closed()) continue;
    if (p.inUse < e.limit) {
      p.inUse++;
      p.lastUsed = Clock::now();
      return p.client;
    }
  }
  return nullptr;
}

std::pair<Pool::Entry*, Pool::Pooled*> Pool::find(const std::shared_ptr<Client>& c) {
  for (auto& [key, e] : clients_)
    for (auto& p : e.conns)
      if (p.client == c) return {&e, &p};
  return {nullptr, nullptr};
}

// Success means only that the dial ended well, not that there is room: the caller must try to
// borrow again and may find the connection full.
Status Pool::waitForDial(std::unique_lock<std::mutex>& lk, const std::shared_ptr<PendingDial>& pending,
                         const Context& ctx, Clock::time_point deadline) {
  // The context's end must wake the wait; the callback takes mu_, so it is (un)registered without it.
  lk.unlock();
  // Taking mu_ for a moment means the waiter has either not tested its condition yet or is already
  // asleep, so the notification cannot be missed.
  uint64_t watch = ctx.onDone([this] {
    { std::lock_guard g(mu_); }
    dialCv_.notify_all();
  });
  lk.lock();
  dialCv_.wait_until(lk, deadline, [&] { return pending->done || ctx.done(); });
  Status st;
  if (pending->done) {
    if (pending->failure) st = *pending->failure;
  } else if (auto e = ctx.err()) {
    st = *e;
  } else {
    st = friendlyErr(kKindHostUnreachable, Error("ssh: timed out waiting for the connection being dialled"));
  }
  lk.unlock();
  ctx.removeOnDone(watch);
  lk.lock();
  return st;
}

Result<std::shared_ptr<Client>> Pool::Get(const Context& ctx, std::chrono::milliseconds timeout,
                                          const Credential& cred) {
  if (auto e = ctx.err()) return *e;
  const std::string key = cred.key();
  const auto deadline = Clock::now() + timeout;
  auto dropIfEmpty = [&] {
    auto it = clients_.find(key);
    if (it != clients_.end() && it->second.conns.empty() && !it->second.dialing) clients_.erase(it);
  };
  std::unique_lock lk(mu_);
  std::shared_ptr<PendingDial> mine;
  for (;;) {
    // Looked up anew on each round, since waiting releases mu_ and the entry may have been erased
    // meanwhile.
    Entry& e = clients_[key];
    if (auto c = borrow(e)) return c;
    if (!e.dialing) {
      mine = e.dialing = std::make_shared<PendingDial>();
      break;
    }
    // Someone is dialling this key already: wait for their connection rather than open another.
    auto pending = e.dialing;
    if (Status st = waitForDial(lk, pending, ctx, deadline); !st) {
      dropIfEmpty();
      return st.error();
    }
  }
  lk.unlock();
  auto dialed = o_.dial(ctx, timeout, cred);
  lk.lock();
  Entry& e = clients_[key];
  if (e.dialing == mine) e.dialing.reset();
  mine->done = true;
  if (!dialed) {
    mine->failure = dialed.error();
    dropIfEmpty();
    lk.unlock();
    dialCv_.notify_all();
    return dialed.error();
  }
  std::shared_ptr<Client> c = std::move(*dialed);
  // Added with the caller already counted as a borrower, so the reaper passes it over and woken
  // waiters see one place less.
  e.conns.push_back(Pooled{c, Clock::now(), 1});
  lk.unlock();
  dialCv_.notify_all();
  startKeepalive(c, cred);
  return c;
}

void Pool::Put(const std::shared_ptr<Client>& c) {
  std::lock_guard lk(mu_);
  if (auto [e, p] = find(c); p != nullptr && p->inUse > 0) {
    p->inUse--;
    p->lastUsed = Clock::now();
  }
}

bool Pool::RefusedSession(const std::shared_ptr<Client>& c) {
  int ceiling = c->sessionCeiling();
  if (ceiling <= 0) return false;
  std::lock_guard lk(mu_);
  auto [e, p] = find(c);
  if (e == nullptr) return false;
  // The limit only goes down: from 8, a ceiling of 5 sets 5, and a later 7 leaves it at 5. It
  // covers every connection of the key and lasts as long as the entry.
  e->limit = std::min(e->limit, ceiling);
  return true;
}

void Pool::RemoveClient(const std::shared_ptr<Client>& c, const Credential& cred) {
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(cred.key()); it != clients_.end()) {
      std::erase_if(it->second.conns, [&](const Pooled& p) { return p.client == c; });
      if (it->second.conns.empty() && !it->second.dialing) clients_.erase(it);
    }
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
    // Set after the loop, so that pruning, which joins the thread under stopMu_, does not wait for
    // one that still needs that lock.
    done->store(true);
  });
  tasks_.push_back(Task{std::move(t), done});
}

// With a ttl of 60 s and a reaper interval of 10 s, a connection nobody borrows is closed roughly
// 60 to 70 s after its last use.
void Pool::reap() {
  std::vector<std::shared_ptr<Client>> idle;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    for (auto it = clients_.begin(); it != clients_.end();) {
      std::erase_if(it->second.conns, [&](const Pooled& p) {
        if (p.inUse > 0 || now - p.lastUsed <= o_.ttl) return false;
        idle.push_back(p.client);
        return true;
      });
      if (it->second.conns.empty() && !it->second.dialing) {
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
    // Set before the stop requests, because the background loops end on this flag and use the
    // token only to wake up.
    stopped_ = true;
  }
  {
    std::unique_lock lk(lender_->mu);
    lender_->pool = nullptr;
    // New jump borrows and returns are refused from here on; those already inside the pool must
    // finish before its state is torn down.
    lender_->idle.wait(lk, [&] { return lender_->calls == 0; });
  }
  stopCv_.notify_all();
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  std::list<Task> tasks;
  {
    std::lock_guard lk(stopMu_);
    // Taken out of the list so that the joins run without stopMu_, which the tasks need to leave
    // their wait.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
  std::map<std::string, Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(clients_);
  }
  for (auto& [k, e] : all)
    for (auto& p : e.conns) p.client->Close();
}

size_t Pool::size() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [key, e] : clients_) n += e.conns.size();
  return n;
}

int Pool::inUse(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end() || it->second.conns.empty()) return -1;
  int n = 0;
  for (auto& p : it->second.conns) n += p.inUse;
  return n;
}

size_t Pool::connections(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(key);
  return it == clients_.end() ? 0 : it->second.conns.size();
}

}  // namespace hostdeck::ssh
