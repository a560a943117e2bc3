/*
 * Turns an OpenSSH client configuration into one resolved host per concrete name on its Host
 * lines. Reader first flattens the text and its includes into one ordered list of directives, each
 * carrying the Host patterns and Match state in force where it stood, and collects the aliases on
 * the way. Then resolve runs over the whole list for each alias, so a later "Host *" block still
 * adds to an earlier host. Order matters, since the first Port or User that applies wins. A line
 * with an unclosed quote or an unreadable included file becomes a note.
 */
#include "ssh/ssh_config.h"

#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/strings.h"

namespace hostdeck::ssh {

namespace {

constexpr int kMaxIncludeDepth = 16;
// A client configuration is a few kilobytes; anything past this (or a device, or a folder) is not one.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// The text of a configuration file, or why it cannot be read as one.
Result<std::string> readConfigFile(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file is accepted. The type is checked before
  // opening because opening a named pipe could block. The error_code overloads report failure
  // without throwing.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return Error("无法读取配置文件 " + path);
  if (!std::filesystem::is_regular_file(status)) return Error(path + " 不是普通文件");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error("无法读取配置文件 " + path);
  if (size > kMaxFileSize) return Error(path + " 过大，不像是 SSH 配置文件");
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("无法读取配置文件 " + path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// One directive with the Host patterns it is subject to (none: it applies to every host).
struct Entry {
  std::string keyword;  // lower case
  std::vector<std::string> args;
  // Absent for directives before the first Host line, which apply everywhere. An empty list, from
  // a Host line without arguments, matches no host.
  std::optional<std::vector<std::string>> hostPatterns;
  // Marks a directive under a Match line; resolve skips it.
  bool inMatch = false;
};

// Only "~" alone or "~/" at the start is replaced; "~bob/key" stays as written.
std::string expandHome(const std::string& p, const ConfigContext& ctx) {
  if (p == "~") return ctx.home;
  if (p.starts_with("~/")) return ctx.home + p.substr(1);
  return p;
}

bool hasWildcard(const std::string& pattern) {
  return pattern.find_first_of("*?!") != std::string::npos;
}

// Collects directives in reading order over all nested files. It holds the context by reference,
// so the context must outlive it.
struct Reader {
  const ConfigContext& ctx;
  std::vector<Entry> entries;
  std::vector<std::string> notes;
  std::vector<std::string> aliases;  // concrete names of Host lines, in order, each once

  // Reads `text` (named `origin` in notes) under the condition in force where it is included.
  void read(const std::string& text, const std::string& origin, std::optional<std::vector<std::string>> hosts,
            bool inMatch, int depth) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      auto split = SplitConfigLine(line);
      if (!split) {
        notes.push_back(origin + " 第 " + std::to_string(number) + " 行: " + split.error().message());
        continue;
      }
      if (!*split) continue;
      auto& [keyword, args] = **split;
      if (keyword == "host") {
        // hosts and inMatch are this call's own copies. A Host line in an included file therefore
        // ends with that file, and the including file goes on under its own block.
        hosts = args;
        inMatch = false;
        // A pattern with a wildcard or a negation names no host of its own.
        for (const auto& a : args) {
          if (!hasWildcard(a) && std::find(aliases.begin(), aliases.end(), a) == aliases.end())
            aliases.push_back(a);
        }
        continue;
      }
      if (keyword == "match") {
        notes.push_back(origin + " 第 " + std::to_string(number) + " 行的 Match 块已跳过");
        // Stays set until the next Host line, so the directives between them are marked and later
        // ignored.
        inMatch = true;
        continue;
      }
      if (keyword == "include") {
        // The top file is depth 0 and each include adds one, so files down to depth 16 are read.
        // This also ends a file that includes itself.
        if (depth >= kMaxIncludeDepth) {
          notes.push_back(origin + " 第 " + std::to_string(number) + " 行: Include 嵌套过深，已跳过");
          continue;
        }
        // Read in place, before the next line, so included directives take their turn in the
        // first-value-wins order.
        for (const auto& arg : args) include(arg, hosts, inMatch, depth + 1);
        continue;
      }
      entries.push_back(Entry{keyword, args, hosts, inMatch});
    }
  }

  void include(const std::string& pattern, const std::optional<std::vector<std::string>>& hosts, bool inMatch,
               int depth) {
    std::string p = expandHome(pattern, ctx);
    if (!p.starts_with("/")) p = ctx.home + "/.ssh/" + p;
    glob_t g{};
    // With no flags glob returns the paths sorted, which fixes the order in which several matching
    // files are read.
    int rc = ::glob(p.c_str(), 0, nullptr, &g);
    if (rc == GLOB_NOMATCH) {
      ::globfree(&g);
      return;  // as ssh: an Include that matches nothing is no error
    }
    for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i) {
      auto text = readConfigFile(g.gl_pathv[i]);
      if (!text) {
        notes.push_back("Include 已跳过: " + text.error().message());
        continue;
      }
      read(*text, g.gl_pathv[i], hosts, inMatch, depth);
    }
    ::globfree(&g);
  }
};

// Replaces %x by its value in a single pass, so inserted text is not expanded again. "%%h" gives
// "%h", and an unknown token or a lone % at the end stays as it is.
std::string expandTokens(const std::string& s, const std::map<char, std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 1 < s.size()) {
      if (s[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (auto it = tokens.find(s[i + 1]); it != tokens.end()) {
        out += it->second;
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Works out the settings for one alias by scanning all entries. With User a under "Host web", then
// User b and Port 2222 under "Host *", web gets user a and port 2222.
ConfigHost resolve(const std::string& alias, const std::vector<Entry>& entries, const ConfigContext& ctx) {
  ConfigHost h;
  h.alias = alias;
  std::optional<std::string> hostName, user, port, jump, command;
  std::vector<std::string> identities;
  bool jumpFirst = false;  // ProxyJump and ProxyCommand exclude each other: the first obtained wins
  for (const auto& e : entries) {
    if (e.inMatch || e.args.empty()) continue;
    if (e.hostPatterns && !HostPatternsMatch(*e.hostPatterns, alias)) continue;
    const std::string& v = e.args[0];
    if (e.keyword == "hostname" && !hostName) hostName = v;
    if (e.keyword == "user" && !user) user = v;
    if (e.keyword == "port" && !port) port = v;
    if (e.keyword == "identityfile") identities.push_back(v);  // the one keyword that adds up
    // A value of "none" is stored too, so it still shuts out a later ProxyJump or ProxyCommand.
    if (e.keyword == "proxyjump" && !jump && !command) {
      jump = v;
      jumpFirst = true;
    }
    if (e.keyword == "proxycommand" && !jump && !command) {
      std::string joined;
      // The line was split into arguments, so the command is put together again with single
      // spaces; its quotes are gone by then.
      for (const auto& a : e.args) joined += (joined.empty() ? "" : " ") + a;
      command = joined;
    }
  }
  // Only %h is known here, and it means the alias: "%h.lan" for web gives "web.lan". This must
  // come before the token map below, where %h means the resulting host name.
  h.hostName = hostName ? expandTokens(*hostName, {{'h', alias}}) : alias;
  h.user = user.value_or("");
  if (port) {
    auto n = parseInt64(*port);
    // An unparsable or out-of-range port, such as 0 or 70000, leaves the default of 22 and adds a
    // note.
    if (n && *n >= 1 && *n <= 65535) {
      h.port = static_cast<int>(*n);
    } else {
      h.notes.push_back("端口 " + *port + " 无效，已使用 22");
    }
  }
  std::map<char, std::string> tokens{{'d', ctx.home},
                                     {'u', ctx.localUser},
                                     {'h', h.hostName},
                                     {'r', h.user.empty() ? ctx.localUser : h.user}};
  // Tokens go first and the home folder second, so a path that starts with "~/" only after
  // expansion is resolved as well.
  for (const auto& id : identities) h.identityFiles.push_back(expandHome(expandTokens(id, tokens), ctx));
  if (jumpFirst && *jump != "none") h.proxyJump = *jump;
  if (command && *command != "none") {
    if (auto j = JumpOfProxyCommand(*command)) {
      h.proxyJump = *j;
    } else {
      h.notes.push_back("ProxyCommand 不是 “ssh -W %h:%p 跳板机” 的形式，未导入");
    }
  }
  return h;
}

}  // namespace

// Scans the line by hand from left to right. "Port = 22", "Port=22" and "Port 22" all give the
// keyword port and the argument 22.
Result<std::optional<std::pair<std::string, std::vector<std::string>>>> SplitConfigLine(
    std::string_view line) {
  std::string_view s = trimSpace(line);
  if (s.empty() || s[0] == '#') return std::optional<std::pair<std::string, std::vector<std::string>>>{};
  size_t i = 0;
  while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t') ++i;
  std::string keyword = toLower(s.substr(0, i));
  // Whitespace, at most one "=", whitespace.
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Only one "=" is skipped, so a second one becomes part of the first argument.
  if (i < s.size() && s[i] == '=') ++i;
  std::vector<std::string> args;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    // Counts only at the start of an argument: "a#b" is kept whole, while "a #b" gives just "a".
    if (s[i] == '#') break;  // a comment after the arguments
    std::string arg;
    // A quote is special only as the first character of an argument. What is inside is taken
    // literally, spaces and # included, without escapes.
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return Error("引号没有闭合");
      arg = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t start = i;
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
      arg = std::string(s.substr(start, i - start));
    }
    args.push_back(std::move(arg));
  }
  return std::optional<std::pair<std::string, std::vector<std::string>>>{
      {std::move(keyword), std::move(args)}};
}

// The order of patterns does not matter: "*.lan" with "!db.lan" matches web.lan but not db.lan. A
// list of negations alone matches nothing, as matched is never set.
bool HostPatternsMatch(const std::vector<std::string>& patterns, const std::string& host) {
  bool matched = false;
  for (const auto& p : patterns) {
    bool negated = p.starts_with("!");
    std::string pattern = negated ? p.substr(1) : p;
    if (::fnmatch(pattern.c_str(), host.c_str(), FNM_CASEFOLD) != 0) continue;
    if (negated) return false;  // a negated match rules the host out, whatever else matches
    matched = true;
  }
  return matched;
}

std::optional<std::string> JumpOfProxyCommand(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // The program must be "ssh" itself or a path ending in "/ssh", so other commands are not
  // mistaken for a jump.
  if (words.empty() || (words[0] != "ssh" && !words[0].ends_with("/ssh"))) return std::nullopt;
  std::optional<std::string> host;
  bool forward = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "-q") continue;
    // The forward target must be literally "%h:%p", since a fixed address would lead somewhere
    // other than the host being resolved.
    if (words[i] == "-W" && i + 1 < words.size() && words[i + 1] == "%h:%p") {
      forward = true;
      ++i;
      continue;
    }
    // A second plain word is refused as well, because it would be a remote command. "ssh -q -W
    // %h:%p bastion" passes and gives bastion.
    if (words[i].starts_with("-") || host) return std::nullopt;  // other options: not a plain jump
    host = words[i];
  }
  if (!forward || !host) return std::nullopt;
  return host;
}

ConfigRead ParseSshConfig(const std::string& text, const ConfigContext& ctx) {
  Reader r{ctx, {}, {}, {}};
  r.read(text, "配置文件", std::nullopt, false, 0);
  ConfigRead out;
  out.notes = std::move(r.notes);
  // Runs only after everything is read, because directives further down or in later includes can
  // still apply to an earlier alias.
  for (const auto& alias : r.aliases) out.hosts.push_back(resolve(alias, r.entries, ctx));
  return out;
}

Result<ConfigRead> ReadSshConfig(const std::string& path, const ConfigContext& ctx) {
  auto text = readConfigFile(path);
  if (!text) return text.error();
  return ParseSshConfig(*text, ctx);
}

}  // namespace hostdeck::ssh
