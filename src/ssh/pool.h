#pragma once
// The pool keeps an authenticated connection per credential key and shares it between concurrent commands.
// A server takes only so many sessions on one connection (OpenSSH's MaxSessions, 10 by default), so a
// connection carries at most `maxChannels` borrowers; more at once get a second connection under the same
// key, dialled by one caller while the others wait for it. A connection whose server refuses a session
// below that figure takes no more than it had then. Each pooled connection is probed with keepalives;
// connections nobody borrowed for the ttl are closed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/credential.h"
#include "ssh/dial.h"

namespace hostdeck::ssh {

// True when an error means the connection itself is unusable (and a pooled one should be dropped).
bool IsConnectionError(const Status& s);
bool IsConnectionError(const Error& e);

class Pool {
 public:
  using Dialer = std::function<Result<std::shared_ptr<Client>>(const Context&, std::chrono::milliseconds,
                                                               const Credential&)>;
  struct Options {
    std::chrono::milliseconds ttl{60000};
    std::chrono::milliseconds keepaliveInterval{15000};
    std::chrono::milliseconds keepaliveTimeout{5000};
    std::chrono::milliseconds reaperInterval{10000};
    Dialer dial;  // Dial with the default host-key store when empty, jump hosts borrowed from this pool
    int maxChannels = kMaxChannels;
  };
  // Below OpenSSH's default MaxSessions, leaving room for sessions the server has not yet seen closed.
  static constexpr int kMaxChannels = 8;

  // newPool: starts the reaper.
  explicit Pool(Options o);
  Pool(std::chrono::milliseconds ttl, std::chrono::milliseconds keepaliveInterval,
       std::chrono::milliseconds keepaliveTimeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows the connection for the credential's key, dialling one when there is none.
  Result<std::shared_ptr<Client>> Get(const Context& ctx, std::chrono::milliseconds timeout,
                                      const Credential& cred);
  // Returns a borrowed connection.
  void Put(const std::shared_ptr<Client>& c);
  // The server refused a session on this borrowed connection: the connections of its key take no more
  // borrowers than the sessions it had open then. True when another connection may do better; false when
  // it refused a session with none open, which another connection to that server would fare no better.
  bool RefusedSession(const std::shared_ptr<Client>& c);
  // Drops the key's entry if it still holds this client, and closes this client in any case.
  void RemoveClient(const std::shared_ptr<Client>& c, const Credential& cred);
  // Ends the reaper and every keepalive task and closes every connection (orderly shutdown).
  void Close();

  // For tests and diagnostics: number of pooled connections, the borrow count of a key over its
  // connections (-1: none) and the number of connections of a key.
  size_t size();
  int inUse(const std::string& key);
  size_t connections(const std::string& key);

 private:
  struct Pooled {
    std::shared_ptr<Client> client;
    std::chrono::steady_clock::time_point lastUsed;
    int inUse = 0;
  };
  // A dial in progress for a key, which other callers of the key wait for instead of dialling too.
  struct PendingDial {
    bool done = false;
    std::optional<Error> failure;
  };
  struct Entry {
    std::vector<Pooled> conns;
    std::shared_ptr<PendingDial> dialing;
    int limit = 0;  // most borrowers of one connection at once
  };
  // Borrows a connection of the entry with room left, under mu_.
  std::shared_ptr<Client> borrow(Entry& e);
  std::pair<Entry*, Pooled*> find(const std::shared_ptr<Client>& c);
  // Waits (under `lk`) until the pending dial is over, the context ends or the deadline passes.
  Status waitForDial(std::unique_lock<std::mutex>& lk, const std::shared_ptr<PendingDial>& pending,
                     const Context& ctx, std::chrono::steady_clock::time_point deadline);
  void startKeepalive(std::shared_ptr<Client> c, Credential cred);
  void reap();

  // Lends jump connections to the pool's own dials: a connection through a jump host borrows the jump
  // host's pooled connection and puts it back when it ends, which may be after the pool closed. Close()
  // detaches the pool and waits for the calls into it that are under way.
  struct Lender {
    std::mutex mu;
    std::condition_variable idle;
    Pool* pool = nullptr;
    int calls = 0;
    // Runs f(pool) unless the pool has closed; false when it has.
    template <class F>
    bool with(F f) {
      Pool* p;
      {
        std::lock_guard lk(mu);
        if (pool == nullptr) return false;
        p = pool;
        ++calls;
      }
      f(*p);
      std::lock_guard lk(mu);
      if (--calls == 0) idle.notify_all();
      return true;
    }
  };
  static JumpDialer lendJumps(std::shared_ptr<Lender> lender);

  Options o_;
  std::mutex mu_;
  std::condition_variable dialCv_;  // a pending dial ended or a waiter's context did
  std::map<std::string, Entry> clients_;

  // Ends the background tasks.
  std::mutex stopMu_;
  std::condition_variable_any stopCv_;
  bool stopped_ = false;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  std::shared_ptr<Lender> lender_ = std::make_shared<Lender>();
  std::jthread reaper_;
};

}  // namespace hostdeck::ssh
