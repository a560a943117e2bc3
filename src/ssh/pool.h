#pragma once
// The pool keeps one authenticated connection per credential key and shares it between concurrent commands.
// Each pooled connection is probed with keepalives; connections nobody borrowed for the ttl are closed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/credential.h"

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
    Dialer dial;  // Dial with the default host-key store when empty
  };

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
  // Drops the key's entry if it still holds this client, and closes this client in any case.
  void RemoveClient(const std::shared_ptr<Client>& c, const Credential& cred);
  // Ends the reaper and every keepalive task and closes every connection (orderly shutdown).
  void Close();

  // For tests and diagnostics: number of pooled connections, and the borrow count of a key (-1: none).
  size_t size();
  int inUse(const std::string& key);

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::chrono::steady_clock::time_point lastUsed;
    int inUse = 0;
  };
  void startKeepalive(std::shared_ptr<Client> c, Credential cred);
  void reap();

  Options o_;
  std::mutex mu_;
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
  std::jthread reaper_;
};

}  // namespace hostdeck::ssh
