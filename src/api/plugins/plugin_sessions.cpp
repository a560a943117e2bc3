/*
 * Keeps open SSH connections in a table under random ids and gives each only to the owner it was
 * created for. Create dials first and registers last, Get shares the client, and Close and
 * CloseAll take entries out before closing them. One mutex guards the table but is not held while
 * dialing or closing, so a slow host does not block other sessions.
 */
#include "api/plugins/plugin_sessions.h"

#include "base/random.h"
#include "ssh/dial.h"

namespace hostdeck::api {

namespace {

// A session's connection: the SSH client itself.
class sshPluginClient : public pluginSessionClient {
 public:
  explicit sshPluginClient(std::shared_ptr<ssh::Client> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  Result<std::unique_ptr<ssh::TerminalSession>> OpenInteractiveTerminal() override {
    return c_->OpenInteractiveTerminal();
  }
  ssh::CommandResult RunCommand(const Context& ctx, const std::string& command,
                                std::chrono::milliseconds timeout) override {
    return c_->RunCommand(ctx, command, timeout);
  }
  Status RunStreamPTY(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                      const ssh::OutputFn& out) override {
    return c_->RunStreamPTY(ctx, command, timeout, out);
  }

 private:
  std::shared_ptr<ssh::Client> c_;
};

}  // namespace

Result<std::string> pluginSessionManager::Create(const Context& ctx, std::chrono::milliseconds timeout,
                                                 const ssh::Credential& cred, std::string owner) {
  auto client = ssh::Dial(Context::withTimeout(ctx, timeout), timeout, cred);
  if (!client) return client.error();
  auto hex = randomHex(16);
  // Without an id the connection never enters the table, so it has to be closed here.
  if (!hex) {
    (*client)->Close();
    return hex.error();
  }
  std::string id = "plgs-" + *hex;
  std::lock_guard lk(mu_);
  sessions_[id] = pluginSession{std::make_shared<sshPluginClient>(std::move(*client)), cred, std::move(owner),
                                std::chrono::steady_clock::now()};
  return id;
}

Result<std::shared_ptr<pluginSessionClient>> pluginSessionManager::Get(const std::string& id,
                                                                       const std::string& owner) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.owner != owner) return Error("插件会话不存在");
  it->second.lastUsed = std::chrono::steady_clock::now();
  // The caller shares ownership: the client object outlives a concurrent Close, though its
  // connection is then closed.
  return it->second.client;
}

void pluginSessionManager::Close(const std::string& id, const std::string& owner) {
  std::shared_ptr<pluginSessionClient> client;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.owner != owner) return;
    // Taken out under the lock, so of two racing calls only one finds the session and closes it.
    client = std::move(it->second.client);
    sessions_.erase(it);
  }
  client->Close();
}

void pluginSessionManager::CloseAll() {
  std::map<std::string, pluginSession> all;
  {
    std::lock_guard lk(mu_);
    // The swap leaves the table empty, so the destructor's CloseAll finds nothing left after an
    // earlier one.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s.client->Close();
}

size_t pluginSessionManager::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace hostdeck::api
