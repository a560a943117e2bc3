#pragma once
// Plugin sessions: one dedicated SSH connection per plugin frame, named by a random id the page hands to the
// plugin, on which the plugin's commands and interactive terminals run. A session lives until it is closed
// (or the program ends); its connection is never taken from or given to the pool.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/credential.h"
#include "ssh/terminal.h"

namespace hostdeck::api {

// What a session's connection offers the plugin endpoints.
class pluginSessionClient {
 public:
  virtual ~pluginSessionClient() = default;
  virtual void Close() = 0;
  virtual Result<std::unique_ptr<ssh::TerminalSession>> OpenInteractiveTerminal() = 0;
  virtual ssh::CommandResult RunCommand(const Context& ctx, const std::string& command,
                                        std::chrono::milliseconds timeout) = 0;
  virtual Status RunStreamPTY(const Context& ctx, const std::string& command,
                              std::chrono::milliseconds timeout, const ssh::OutputFn& out) = 0;
};

class pluginSessionManager {
 public:
  // Opens a connection for `cred` (bounded by `timeout` and `ctx`) and registers it for `owner`, the login
  // session or guest token that asked (see App::requestOwner); the new session id.
  Result<std::string> Create(const Context& ctx, std::chrono::milliseconds timeout,
                             const ssh::Credential& cred, std::string owner);
  // The session's client for `owner`; "插件会话不存在" when there is no such session or it is another's.
  Result<std::shared_ptr<pluginSessionClient>> Get(const std::string& id, const std::string& owner);
  // Removes the session and closes its connection; an unknown id (or another's) is no error.
  void Close(const std::string& id, const std::string& owner);
  // Closes every session (the program ends).
  void CloseAll();
  size_t size() const;
  ~pluginSessionManager() { CloseAll(); }

 private:
  struct pluginSession {
    std::shared_ptr<pluginSessionClient> client;
    ssh::Credential cred;
    std::string owner;
    std::chrono::steady_clock::time_point lastUsed;
  };
  mutable std::mutex mu_;
  std::map<std::string, pluginSession> sessions_;
};

}  // namespace hostdeck::api
