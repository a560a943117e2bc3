#pragma once
// Reading an OpenSSH client configuration (ssh_config(5)) for the hosts it names, to offer them as saved
// servers: the file's own rules (keywords without regard to case, "keyword value" or "keyword=value",
// double-quoted arguments, comments, Include with globs relative to ~/.ssh, the first value obtained for a
// keyword wins, Host blocks with patterns and negations, Match blocks skipped with a note). Only what a
// saved server can hold is kept.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostdeck::ssh {

struct ConfigHost {
  std::string alias;     // the concrete name of its Host line
  std::string hostName;  // HostName, %h expanded; the alias when there is none
  std::string user;      // empty: none given
  int port = 22;
  std::vector<std::string> identityFiles;  // ~ and %d %u %h %r %% expanded
  std::string proxyJump;                   // ProxyJump, or the jump of a "ssh -W %h:%p host" ProxyCommand
  std::vector<std::string> notes;          // what was not taken, in the user's words
};

struct ConfigRead {
  std::vector<ConfigHost> hosts;   // in the order their Host lines appear
  std::vector<std::string> notes;  // about the file as a whole (Match blocks, unreadable includes)
};

struct ConfigContext {
  std::string home;       // the user's home folder (~)
  std::string localUser;  // %u, and the default for %r
};

// Reads `path` and what it includes (at most 16 levels deep). A file that cannot be read is an error;
// an included one that cannot is a note.
Result<ConfigRead> ReadSshConfig(const std::string& path, const ConfigContext& ctx);
// The same over text already read (its includes still come from disk), for tests and uploads.
ConfigRead ParseSshConfig(const std::string& text, const ConfigContext& ctx);

// One line split into keyword and arguments by the file's rules; nothing for a blank or comment line, an
// error for an unterminated quote.
Result<std::optional<std::pair<std::string, std::vector<std::string>>>> SplitConfigLine(
    std::string_view line);

// Whether a host name matches a Host line's pattern list ("*", "?", negation with "!").
bool HostPatternsMatch(const std::vector<std::string>& patterns, const std::string& host);

// The jump host of a ProxyCommand of the form "ssh [-q] -W %h:%p HOST" (in either order); nothing otherwise.
std::optional<std::string> JumpOfProxyCommand(const std::string& command);

}  // namespace hostdeck::ssh
