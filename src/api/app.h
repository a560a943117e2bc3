#pragma once
// The application object: every endpoint handler is one of its operations, and it owns every hub for the life
// of the process.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "admin/firewall.h"
#include "agent/engine.h"
#include "ai/client.h"
#include "api/files/sftp_hub.h"
#include "api/guests.h"
#include "api/login_throttle.h"
#include "api/monitor/monitor_streams.h"
#include "api/plugins/plugin_frames.h"
#include "api/plugins/plugin_sessions.h"
#include "api/server_routes.h"
#include "api/sessions.h"
#include "api/terminal_hub.h"
#include "api/update.h"
#include "crypto/cipher.h"
#include "http/event_stream.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static_files.h"
#include "monitor/hub.h"
#include "monitor/ssh_logs.h"
#include "plugins/market.h"
#include "plugins/repo.h"
#include "ssh/credential.h"
#include "ssh/service.h"
#include "store/store.h"

namespace hostdeck::admin::disks {
struct DiskStatus;
}  // namespace hostdeck::admin::disks

namespace hostdeck::api {

// Builds an AI chat client from an AI configuration; the chat client arrives with the assistant.
// Makes the chat-completions client of one request (tests put a scripted one in); null: the real client.
using AIFactory = std::function<std::unique_ptr<ai::AIClient>(ai::Config)>;

// The hop of `cred`'s chain whose server presented another host key than the remembered one, with both keys
// ({addr, known: {type, fingerprint}, presented: {...}}); nothing when none did.
std::optional<Json> hostKeyChange(const ssh::Credential& cred);

class App {
 public:
  // NewApp. `ssh` may be null until the SSH layer is wired in; `dataDir` may be empty. Fails only when the
  // embedded front end has no application page.
  static Result<std::unique_ptr<App>> New(store::Store& store, const crypto::Manager& crypto,
                                          AIFactory aiFactory, ssh::SSHService* ssh,
                                          std::string dataDir = {});
  ~App();

  // The whole HTTP handler: the routing table inside the same-origin and security-header wrapper. `port` is
  // the loopback listener's port, the only one a request's Host may name.
  http::Handler Handler(uint16_t port);

  // Desktop mode: no web password is asked, but every request must carry the launch secret (the cookie
  // kLaunchCookie, which only the window is given) or a session traded for a one-time browser link.
  // Empty: -serve, with the web password.
  void setLaunchSecret(std::string secret) { launchSecret_ = std::move(secret); }
  bool desktopMode() const { return !launchSecret_.empty(); }
  static constexpr const char* kLaunchCookie = "hostdeck_launch";
  // -serve before the web password exists: the one-time code printed on the console, which /api/setup asks
  // for, so that another local account cannot claim the password first. Empty: no code is asked.
  void setSetupCode(std::string code) {
    std::lock_guard lk(setupMu_);
    setupCode_ = std::move(code);
  }
  // Desktop mode: an address that opens the workspace in an ordinary browser once, within a minute.
  void handleBrowserLink(http::Request& req, http::ResponseWriter& w);
  void handleBrowserOpen(http::Request& req, http::ResponseWriter& w);

  Sessions& sessions() { return sessions_; }
  store::Store& store() { return store_; }
  const std::string& dataDir() const { return dataDir_; }

  guestSessions& guests() { return guests_; }

  // Authentication, setup and guest sessions.
  void handleLogin(http::Request& req, http::ResponseWriter& w);
  void handleSetupStatus(http::Request& req, http::ResponseWriter& w);
  void handleSetup(http::Request& req, http::ResponseWriter& w);
  void handleLogout(http::Request& req, http::ResponseWriter& w);
  void handleSession(http::Request& req, http::ResponseWriter& w);
  void handleQuickSession(http::Request& req, http::ResponseWriter& w);
  void handleGuest(http::Request& req, http::ResponseWriter& w);
  // Server inventory.
  void handleGroups(http::Request& req, http::ResponseWriter& w);
  void handleGroupByID(http::Request& req, http::ResponseWriter& w);
  void handleServers(http::Request& req, http::ResponseWriter& w);
  void handleServerByID(http::Request& req, http::ResponseWriter& w);
  void handleProxies(http::Request& req, http::ResponseWriter& w);
  void handleProxyByID(http::Request& req, http::ResponseWriter& w);
  void handleServerRecord(http::Request& req, http::ResponseWriter& w, int64_t id);
  void handleTestConnection(http::Request& req, http::ResponseWriter& w, int64_t id);
  // Remembered host keys: list and forget, and trusting the key a server presented instead.
  void handleKnownHosts(http::Request& req, http::ResponseWriter& w);
  void handleKnownHostsTrust(http::Request& req, http::ResponseWriter& w);
  // Importing servers from an OpenSSH client configuration: what it offers, then the chosen hosts.
  void handleSshConfigRead(http::Request& req, http::ResponseWriter& w);
  void handleSshConfigImport(http::Request& req, http::ResponseWriter& w);
  // Terminals.
  void handleWSTerminal(http::Request& req, http::ResponseWriter& w);
  void handleWSQuick(http::Request& req, http::ResponseWriter& w);
  void handleCloseTerminal(http::Request& req, http::ResponseWriter& w);
  void serveTerminal(http::Request& req, http::ResponseWriter& w, const std::string& key,
                     const ssh::Credential& cred);
  terminalHub& terminals() { return terminals_; }
  // Monitoring.
  void handleMonitor(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleMonitorHistory(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleProcesses(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleConnections(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleInstallNetTool(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  // SSH login records, rotated log archives, and bans of source addresses on the server's firewall.
  void handleSSHLoginLogs(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleSSHLogArchives(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleSSHBan(http::Request& req, http::ResponseWriter& w, int64_t serverID, bool ban);
  void handleSSHBannedIPs(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  // systemd units and the login user's crontab.
  void handleServices(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleServiceAction(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                           const std::string& name);
  void handleServiceStatus(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                           const std::string& name);
  void handleServiceLogs(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                         const std::string& name);
  void handleCrontab(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleCrontabLine(http::Request& req, http::ResponseWriter& w, int64_t serverID, int64_t n);
  // The firewall: rules and open ports, one rule's removal, start and stop, installation.
  void handleFirewall(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleFirewallRule(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                          const std::string& ports, const std::string& proto);
  void handleFirewallService(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                             const std::string& which);
  void handleFirewallInstall(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  // Resolves the request's server and detects its firewall (answering 400, 503 or 502 when that fails),
  // then runs `step` within the 30 s the firewall operations have.
  using FirewallStep = std::function<void(const Context&, ssh::CommandRunner&, admin::Backend&)>;
  void withFirewall(http::Request& req, http::ResponseWriter& w, int64_t serverID, const FirewallStep& step);
  // Docker: every sub-path under docker/ (`pieces` after "docker"), the install, the streamed pull and the
  // container shell.
  void handleDockerPath(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                        const std::vector<std::string>& pieces);
  void handleDockerInstall(http::Request& req, http::ResponseWriter& w, ssh::CommandRunner& r);
  void streamPull(http::Request& req, http::ResponseWriter& w, ssh::CommandRunner& r,
                  const std::string& image);
  void handleWSDockerTerminal(http::Request& req, http::ResponseWriter& w);
  // Disks: the listing, and the operations (`name` is the partition of the path, when it names one).
  void handleDisks(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleDiskOperation(http::Request& req, http::ResponseWriter& w, int64_t serverID, ServerRoute::Op op,
                           const std::string& name);
  // Resolves the request's server and reads its disk listing afresh (answering 400, 503 or 502 when that
  // fails), then runs `step` against it within `deadline`: its error answers 400, its success {"ok": true}.
  using DiskStep =
      std::function<hostdeck::Status(const Context&, ssh::CommandRunner&, const admin::disks::DiskStatus&)>;
  void withDiskListing(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                       std::chrono::seconds deadline, const DiskStep& step);
  void handleProcessDetail(http::Request& req, http::ResponseWriter& w, int64_t serverID, int64_t pid);
  void handleProcessKill(http::Request& req, http::ResponseWriter& w, int64_t serverID, int64_t pid);
  // "guest:" + the request's guest token, else "server:" + the id.
  static std::string monitorKey(http::Request& req, int64_t serverID);
  // The services each sample asks about: the setting "monitor_services", or sshd and docker.
  std::vector<std::string> monitorServices();
  monitor::MonitorHub& monitor() { return monitor_; }
  // The live stream: /ws/monitor/{id}, shared by every viewer of one target.
  void handleWSMonitor(http::Request& req, http::ResponseWriter& w);
  monitorStreams& monitorFeeds() { return monitorFeeds_; }
  // AI providers, settings and saved conversations.
  void handleAIProviders(http::Request& req, http::ResponseWriter& w);
  void handleAIProviderByID(http::Request& req, http::ResponseWriter& w);
  void handleAIModelTest(http::Request& req, http::ResponseWriter& w);
  void handleAISettings(http::Request& req, http::ResponseWriter& w);
  void handleGuestProviders(http::Request& req, http::ResponseWriter& w);
  void handleChatSessions(http::Request& req, http::ResponseWriter& w);
  void handleChatSessionByID(http::Request& req, http::ResponseWriter& w);
  // The client configuration for a model id, or for the default model when the id is 0 or less.
  Result<ai::Config> modelConfig(int64_t modelID);
  std::unique_ptr<ai::AIClient> aiClient(ai::Config cfg);
  // The assistant's questions, whole and streamed, and its one-command WebSocket.
  void handleAIAssist(http::Request& req, http::ResponseWriter& w);
  void handleAIAssistStream(http::Request& req, http::ResponseWriter& w);
  void handleWSAIExec(http::Request& req, http::ResponseWriter& w);
  std::optional<std::pair<ai::Request, std::unique_ptr<ai::AIClient>>> assistStart(http::Request& req,
                                                                                   http::ResponseWriter& w);
  // "主机名: … | 系统: … | 用户: …" of a server; pieces that fail stay empty.
  std::string collectSystemInfo(const Context& ctx, const ssh::Credential& cred);
  void forwardAgentRun(http::Request& req, http::eventStream& events, agent::Run& run);
  // The agent: start a run and stream it, re-attach, decide.
  void handleAIAgentRun(http::Request& req, http::ResponseWriter& w);
  void handleAIAgentRunStream(http::Request& req, http::ResponseWriter& w);
  void handleAIAgentDecide(http::Request& req, http::ResponseWriter& w);
  // Who may watch and decide a run: "s:" + the login session, else "g:" + the guest token, else "".
  static std::string requestOwner(http::Request& req);
  int agentMaxConcurrent();
  std::chrono::seconds agentStepTimeout();
  void applyAgentConcurrency();
  agent::Manager& agentRuns() { return agentRuns_; }
  // Whether guests may spend the owner's AI providers (the setting "ai_guest_access", off by default).
  bool guestsMayUseAI();
  // Logged in, or a guest when guestsMayUseAI(); a guest without it is answered 403.
  http::Handler requireAIAccess(http::Handler h);
  // Turns the single-provider settings of older versions into a provider, once.
  void migrateAIProviders();
  // Remote files.
  void handleSFTP(http::Request& req, http::ResponseWriter& w);
  sftpHub& sftp() { return sftp_; }
  // Quick commands, and finished commands run on one server or a batch of saved servers.
  void handleQuickCommands(http::Request& req, http::ResponseWriter& w);
  void handleQuickCommandByID(http::Request& req, http::ResponseWriter& w);
  void handleGuestQuickCommands(http::Request& req, http::ResponseWriter& w);
  void handleRunCommand(http::Request& req, http::ResponseWriter& w, int64_t serverID);
  void handleBatchRunCommand(http::Request& req, http::ResponseWriter& w);
  struct CommandOutcome {
    std::string output, error;  // error: "" on success, else the text the answers carry
  };
  // One finished command with the 30 s bound, as run-command and every batch entry run it.
  CommandOutcome runFinishedCommand(const Context& parent, const ssh::Credential& cred,
                                    const std::string& command);
  // Backup of the inventory, quick commands, AI configuration, settings and conversations.
  void handleBackupExport(http::Request& req, http::ResponseWriter& w);
  void handleBackupExportFile(http::Request& req, http::ResponseWriter& w);
  void handleBackupImport(http::Request& req, http::ResponseWriter& w);
  // Everything a backup carries, secrets in plain; `decryptFailed` counts the stored secrets that did not
  // decrypt (left empty).
  Result<store::BackupData> exportBackupData(int64_t& decryptFailed);
  // Settings and appearance.
  void handleSettings(http::Request& req, http::ResponseWriter& w);
  void handleUISettings(http::Request& req, http::ResponseWriter& w);
  void handleUIBackgroundUpload(http::Request& req, http::ResponseWriter& w);
  void handleUIFile(http::Request& req, http::ResponseWriter& w);

  // Plugins: the list, each plugin and its files, the frame's entry page and runtime files, archives, the
  // bridge script; sessions, commands and the interactive terminal.
  void handlePlugins(http::Request& req, http::ResponseWriter& w);
  void handlePluginItem(http::Request& req, http::ResponseWriter& w);
  void handlePluginRender(http::Request& req, http::ResponseWriter& w, const std::string& id);
  void handlePluginRuntimeFile(http::Request& req, http::ResponseWriter& w, const std::string& id,
                               const std::string& path);
  void handlePluginFileOp(http::Request& req, http::ResponseWriter& w, const std::string& id);
  // POST /api/plugins/{id}/frame: a frame token for the plugin and the address of its entry page under it.
  void handlePluginFrame(http::Request& req, http::ResponseWriter& w, const std::string& id);
  // GET /api/plugins/frame/<token>/<path>: the plugin's files for the frame that holds the token (no login).
  void handlePluginFrameFile(http::Request& req, http::ResponseWriter& w);
  void handlePluginExport(http::Request& req, http::ResponseWriter& w);
  void handlePluginImport(http::Request& req, http::ResponseWriter& w);
  void handlePluginBridge(http::Request& req, http::ResponseWriter& w);
  void handlePluginSession(http::Request& req, http::ResponseWriter& w);
  void handlePluginSessionClose(http::Request& req, http::ResponseWriter& w);
  void handlePluginExec(http::Request& req, http::ResponseWriter& w);
  void handlePluginExecStream(http::Request& req, http::ResponseWriter& w);
  void handlePluginInteractive(http::Request& req, http::ResponseWriter& w);
  // The market and publication.
  void handlePluginMarket(http::Request& req, http::ResponseWriter& w);
  void handlePluginMarketConfig(http::Request& req, http::ResponseWriter& w);
  void handlePluginMarketInstall(http::Request& req, http::ResponseWriter& w);
  void handlePluginPublication(http::Request& req, http::ResponseWriter& w);
  void handlePluginPublish(http::Request& req, http::ResponseWriter& w);
  // The market's index, checked, with every download address resolved.
  Result<plugins::marketIndex> loadMarket(const Context& ctx);
  const plugins::Repo& pluginRepo() const { return plugins_; }
  pluginSessionManager& pluginSessions() { return pluginSessions_; }

  // A per-server operation of a saved server (id > 0) or of the request's guest connection (id 0).
  void serveServerRoute(const ServerRoute& route, http::Request& req, http::ResponseWriter& w,
                        int64_t serverID);

  // Guards.
  http::Handler requireAuth(http::Handler h);
  http::Handler requireAnyAuth(http::Handler h);
  http::Handler withPluginLock(http::Handler h);

  // The guest credential of the request (query "guest", else header "X-Guest-Token"), sliding its expiry.
  std::optional<ssh::Credential> guestCredential(http::Request& req);
  // The target of a per-server request: the guest connection when the request carries a live token,
  // otherwise the saved server.
  Result<ssh::Credential> requestCredential(http::Request& req, int64_t serverID);
  // The saved server as a ready-to-dial credential: secrets decrypted, its jump hosts (each with its own
  // credential) or its proxy attached; the proxy of the first hop only.
  Result<ssh::Credential> credentialFor(int64_t serverID);
  // Why `jumpID` cannot be the jump host of server `self` (none yet when creating): missing, the server
  // itself, a loop back to it, or a chain longer than ssh::kMaxJumps. Nothing when it can.
  std::optional<std::string> jumpProblem(std::optional<int64_t> self, int64_t jumpID);

 private:
  // The server's own login (secrets decrypted, its proxy attached), without its jump hosts.
  Result<ssh::Credential> ownCredential(const store::Server& srv);

  App(store::Store& store, const crypto::Manager& crypto, AIFactory aiFactory, ssh::SSHService* ssh,
      std::string dataDir, http::StaticHandler staticHandler);
  void registerRoutes(http::Router& r);
  bool loggedIn(http::Request& req) const;
  // Issues a new login session and answers with its cookie and {"ok": true}.
  void startSession(http::ResponseWriter& w);

  store::Store& store_;
  const crypto::Manager& crypto_;
  AIFactory aiFactory_;
  ssh::SSHService* ssh_;
  Sessions sessions_;
  LoginThrottle loginThrottle_;
  std::string launchSecret_;  // set before serving, read-only after
  // One-time browser links (desktop mode): code -> when it stops working. Guarded by browserLinksMu_.
  std::mutex browserLinksMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> browserLinks_;
  guestSessions guests_;
  // Hubs that arrive with their features, in this order: the monitor hub, then the terminal hub below, the
  // SFTP hub, the agent run manager, the SSH login-log cache, the plugin repository, the market client and
  // the plugin-session manager.
  monitor::MonitorHub monitor_;
  monitor::SSHLoginLogStore sshLogs_;
  monitorStreams monitorFeeds_{&monitor_.history()};
  agent::Manager agentRuns_;
  terminalHub terminals_;
  sftpHub sftp_;
  plugins::Repo plugins_;
  pluginSessionManager pluginSessions_;
  pluginFrameTokens pluginFrames_;
  std::mutex setupMu_;
  std::string setupCode_;  // guarded by setupMu_; emptied once setup succeeds
  std::mutex pluginMu_;
  std::mutex publicationMu_;
  std::string dataDir_;

  UpdateChecker update_;
  http::StaticHandler static_;
};

// The outermost wrapper: refuses (403, empty body) a request whose Host is not this listener (127.0.0.1 or
// localhost with `port`) or whose Origin names another origin, and marks every answer nosniff and DENY.
http::Handler withSecurityHeaders(uint16_t port, http::Handler inner);

// The guest token a request carries: query "guest", else header "X-Guest-Token"; "" when none.
std::string guestToken(http::Request& req);

// 501 {"error":"not implemented"}: a route whose feature is not built yet.
void notImplemented(http::Request& req, http::ResponseWriter& w);

}  // namespace hostdeck::api
