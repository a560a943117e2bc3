// The routing table. Patterns ending in "/" are prefixes; the longest match wins.
#include "api/app.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {
// Decides which wrapper add puts around a handler before it is registered. None adds no check at
// all, so such a handler must decide for itself what a caller without a login may do.
enum class Guard { None, Login, LoginOrGuest, LoginOrGuestAI, LoginPluginLock, PluginLock };
}

// The order of the add calls does not matter for matching, since the longest pattern wins. The
// plugin bridge path and the frame prefix are also spelled out in security.cpp, so renaming either
// here without changing opaqueOriginMayLoad would get sandboxed pages refused with 403.
void App::registerRoutes(http::Router& r) {
  using http::Request;
  using http::ResponseWriter;
  // Turns a member function into a plain handler. The closure keeps a bare this pointer, so the
  // App must outlive the router that stores it.
  auto bind = [this](void (App::*fn)(Request&, ResponseWriter&)) {
    return [this, fn](Request& req, ResponseWriter& w) { (this->*fn)(req, w); };
  };
  auto add = [&](const char* pattern, Guard g, http::Handler h) {
    // There is no default case: a new Guard value without a case of its own would leave h
    // unwrapped and register the route with no check.
    switch (g) {
      case Guard::None:
        break;
      case Guard::Login:
        h = requireAuth(std::move(h));
        break;
      case Guard::LoginOrGuest:
        h = requireAnyAuth(std::move(h));
        break;
      case Guard::LoginOrGuestAI:
        h = requireAIAccess(std::move(h));
        break;
      case Guard::LoginPluginLock:
        // requireAuth is the outer wrapper and gets the request first, so the login is dealt with
        // before the plugin lock comes into play.
        h = requireAuth(withPluginLock(std::move(h)));
        break;
      case Guard::PluginLock:
        h = withPluginLock(std::move(h));
        break;
    }
    r.handle(pattern, std::move(h));
  };

  // Authentication and setup
  add("/api/login", Guard::None, bind(&App::handleLogin));
  add("/api/setup/status", Guard::None, bind(&App::handleSetupStatus));
  add("/api/setup", Guard::None, bind(&App::handleSetup));
  add("/api/logout", Guard::Login, bind(&App::handleLogout));
  add("/api/session", Guard::None, bind(&App::handleSession));
  add("/api/desktop/browser-link", Guard::Login, bind(&App::handleBrowserLink));
  add("/api/desktop/open", Guard::None, bind(&App::handleBrowserOpen));
  // A lambda is needed because bind takes only App member functions. No guard is applied here, so
  // whatever check an update request needs rests with update_.
  add("/api/update", Guard::None, [this](Request& req, ResponseWriter& w) { update_.handle(req, w); });

  // Settings and appearance
  add("/api/settings", Guard::Login, bind(&App::handleSettings));
  // Anyone may read the appearance (the login page shows it); writing it needs a login.
  add("/api/ui/settings", Guard::None, [this](Request& req, ResponseWriter& w) {
    // Guards work per path, not per method, so the split is made here: GET and HEAD pass, while a
    // PUT without a login gets 401 and never reaches handleUISettings.
    if (req.method() != "GET" && req.method() != "HEAD" && !loggedIn(req)) {
      http::writeErr(w, 401, "未登录");
      return;
    }
    handleUISettings(req, w);
  });
  add("/api/ui/background", Guard::Login, bind(&App::handleUIBackgroundUpload));
  // Open at this level because images load without a login; handleUIFile asks for one itself on
  // DELETE. The same prefix is cut off the path by its length in settings.cpp, so the two
  // spellings must stay equal.
  add("/api/ui/files/", Guard::None, bind(&App::handleUIFile));

  // Inventory
  add("/api/groups", Guard::Login, bind(&App::handleGroups));
  add("/api/groups/", Guard::Login, bind(&App::handleGroupByID));
  add("/api/servers", Guard::Login, bind(&App::handleServers));
  add("/api/servers/batch-run-command", Guard::Login, bind(&App::handleBatchRunCommand));
  // Takes what the exact entry leaves: /api/servers/batch-run-command goes to its own handler as
  // the longer match, /api/servers/7 comes here.
  add("/api/servers/", Guard::Login, bind(&App::handleServerByID));
  add("/api/proxies", Guard::Login, bind(&App::handleProxies));
  add("/api/proxies/", Guard::Login, bind(&App::handleProxyByID));
  add("/api/known-hosts", Guard::Login, bind(&App::handleKnownHosts));
  add("/api/known-hosts/trust", Guard::Login, bind(&App::handleKnownHostsTrust));
  add("/api/ssh-config/read", Guard::Login, bind(&App::handleSshConfigRead));
  add("/api/ssh-config/import", Guard::Login, bind(&App::handleSshConfigImport));

  // AI assistant and agent
  add("/api/ai/assist", Guard::LoginOrGuestAI, bind(&App::handleAIAssist));
  add("/api/ai/assist/stream", Guard::LoginOrGuestAI, bind(&App::handleAIAssistStream));
  add("/api/ai/agent/run", Guard::LoginOrGuestAI, bind(&App::handleAIAgentRun));
  add("/api/ai/agent/run/", Guard::LoginOrGuestAI, bind(&App::handleAIAgentRunStream));
  add("/api/ai/agent/decide", Guard::LoginOrGuestAI, bind(&App::handleAIAgentDecide));
  add("/api/ai/sessions", Guard::Login, bind(&App::handleChatSessions));
  add("/api/ai/sessions/", Guard::Login, bind(&App::handleChatSessionByID));
  add("/api/ai/providers", Guard::Login, bind(&App::handleAIProviders));
  add("/api/ai/providers/", Guard::Login, bind(&App::handleAIProviderByID));
  add("/api/ai/models/", Guard::Login, bind(&App::handleAIModelTest));
  add("/api/ai/settings", Guard::Login, bind(&App::handleAISettings));

  // WebSockets
  add("/ws/terminal/", Guard::Login, bind(&App::handleWSTerminal));
  add("/ws/quick/", Guard::LoginOrGuest, bind(&App::handleWSQuick));
  add("/ws/monitor/", Guard::LoginOrGuest, bind(&App::handleWSMonitor));
  add("/ws/docker/terminal/", Guard::LoginOrGuest, bind(&App::handleWSDockerTerminal));
  add("/ws/ai/exec", Guard::LoginOrGuest, bind(&App::handleWSAIExec));

  // Terminals and files
  add("/api/terminal/close", Guard::LoginOrGuest, bind(&App::handleCloseTerminal));
  add("/api/sftp/", Guard::LoginOrGuest, bind(&App::handleSFTP));

  // Quick commands and backup
  add("/api/quick-commands", Guard::Login, bind(&App::handleQuickCommands));
  add("/api/quick-commands/", Guard::Login, bind(&App::handleQuickCommandByID));
  add("/api/guest/quick-commands", Guard::LoginOrGuest, bind(&App::handleGuestQuickCommands));
  add("/api/backup/export", Guard::Login, bind(&App::handleBackupExport));
  add("/api/backup/export-file", Guard::Login, bind(&App::handleBackupExportFile));
  add("/api/backup/import", Guard::Login, bind(&App::handleBackupImport));

  // Guest sessions and the per-server routes of unsaved connections
  add("/api/guest/session", Guard::None, bind(&App::handleQuickSession));
  // Same handler as /api/guest/session, but reached through the login guard instead of with none.
  add("/api/admin/quick", Guard::Login, bind(&App::handleQuickSession));
  // The longer /api/guest/session and /api/guest/quick-commands win over this prefix, so a caller
  // with no session yet can still reach the first.
  add("/api/guest/", Guard::LoginOrGuest, bind(&App::handleGuest));

  // Plugins
  add("/api/plugins", Guard::LoginPluginLock, bind(&App::handlePlugins));
  add("/api/plugins/market", Guard::Login, bind(&App::handlePluginMarket));
  add("/api/plugins/market/config", Guard::Login, bind(&App::handlePluginMarketConfig));
  add("/api/plugins/market/install", Guard::Login, bind(&App::handlePluginMarketInstall));
  add("/api/plugins/publication", Guard::Login, bind(&App::handlePluginPublication));
  add("/api/plugins/publish", Guard::Login, bind(&App::handlePluginPublish));
  // The bridge holds no secret, and a sandboxed plugin page loads it without the login cookie.
  add("/api/plugins/bridge.js", Guard::None, bind(&App::handlePluginBridge));
  // A frame's files: the frame token in the path is the permission (see pluginFrameTokens).
  add("/api/plugins/frame/", Guard::PluginLock, bind(&App::handlePluginFrameFile));
  add("/api/plugins/exec", Guard::LoginOrGuest, bind(&App::handlePluginExec));
  add("/api/plugins/exec-stream", Guard::LoginOrGuest, bind(&App::handlePluginExecStream));
  add("/api/plugins/export", Guard::LoginPluginLock, bind(&App::handlePluginExport));
  add("/api/plugins/import", Guard::LoginPluginLock, bind(&App::handlePluginImport));
  add("/api/plugins/session", Guard::LoginOrGuest, bind(&App::handlePluginSession));
  add("/api/plugins/session/close", Guard::LoginOrGuest, bind(&App::handlePluginSessionClose));
  add("/ws/plugins/interactive", Guard::LoginOrGuest, bind(&App::handlePluginInteractive));
  // Catches the plugin paths not named above, under both the login and the lock. An exact entry
  // covers only its own path: /api/plugins/exec/x ends up here, not under the guest guard of
  // /api/plugins/exec.
  add("/api/plugins/", Guard::LoginPluginLock, bind(&App::handlePluginItem));

  // Everything else is the front end.
  add("/", Guard::None, [this](Request& req, ResponseWriter& w) { static_(req, w); });
}

}  // namespace hostdeck::api
