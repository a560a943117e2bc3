/*
 * Judges from its text alone whether a shell command line has to be confirmed before it runs. Two
 * separate judgements work on the commands and redirections that splitCommandsMode yields:
 * readsOnly accepts what matches a table of known programs with argument checkers, while
 * mayDestroy searches for known destructive programs, arguments and targets. An unknown program
 * therefore fails the first and passes the second, and needsApproval combines the two by mode.
 * Both recurse, through wrappers such as sudo on one side and through the strings of sh -c and
 * eval on the other, where one counter limits the work.
 */
#include "agent/approval.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_map>

#include "agent/risk.h"
#include "base/strings.h"

namespace hostdeck::agent {

namespace {

using Args = std::span<const std::string>;

// Compares whole words, case included: "-r" in a list does not match "-rf" or "-R". Callers that
// must also catch bundled short options add hasShort, and those that must catch "--option=value"
// use hasPrefix.
bool in(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// The program a word names: its last path element, lowercased.
std::string programName(std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  // Trailing slashes are gone by now, so "/usr/bin/rm/" gives "rm". The size check keeps a lone
  // "/" as it is instead of turning it into an empty name.
  if (auto slash = word.rfind('/'); slash != std::string_view::npos && word.size() > 1)
    word = word.substr(slash + 1);
  // The program lists here are all lower case, so a word such as "/bin/RM" has to be lowered to be
  // judged as "rm".
  return toLower(word);
}

// True for a name of letters, digits and underscores before the first "=". "LANG=C" passes; "=x"
// has no name, and "--opt=1" fails on its dashes, so options are not skipped as assignments.
bool isAssignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<long>(eq),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A short option cluster such as "-rf" (not "--long", not "-").
bool shortCluster(std::string_view a) {
  return a.size() > 1 && a[0] == '-' && a[1] != '-';
}

// Finds the letter anywhere in a single-dash word, so "-rf" has both "r" and "f". A value glued to
// its option and single-dash long options are searched as well, which can only add matches;
// operands and "--long" words are ignored.
bool hasShort(Args args, char letter) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return shortCluster(a) && a.find(letter) != std::string::npos;
  });
}

// Looks at every argument, operands included, wherever it stands. A file or container that is
// named like one of the words therefore matches too.
bool hasAny(Args args, std::initializer_list<std::string_view> words) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return in(a, words); });
}

// Catches an option together with what is attached to it: "--output" matches "--output=list.txt",
// and "-i" matches "-i.bak".
bool hasPrefix(Args args, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return startsWithAny(a, prefixes); });
}

// Only words that start with "-" are dropped, so the separate value of an option stays: "-n 5 log"
// yields "5" and "log". The views point into the strings of `args` and must not outlive them.
std::vector<std::string_view> positional(Args args) {
  std::vector<std::string_view> out;
  for (const auto& a : args) {
    if (!a.starts_with('-')) out.push_back(a);
  }
  return out;
}

// Output sent here is not written anywhere.
bool harmlessTarget(std::string_view target) {
  return in(target, {"/dev/null", "/dev/stdout", "/dev/stderr"});
}

// A command word whose program the text itself names: no expansion, no glob, not an option.
bool readableName(std::string_view word) {
  // The shell may turn such a word into a different one before it runs: "$CMD", "/bin/r?" and
  // "{rm,x}" do not show which program will start. Both judgements ask when this returns false.
  return !word.empty() && !word.starts_with('-') && word.find_first_of("$`*?[]{}") == std::string_view::npos;
}

// ---- mode "request": what only reads ----

// Environment assignments that change how a read-only program prints, never what it runs or loads.
bool harmlessAssignment(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  return in(name, {"LANG", "LANGUAGE", "TZ", "COLUMNS", "LINES", "TERM", "SYSTEMD_COLORS", "SYSTEMD_PAGER",
                   "PAGER", "NO_COLOR"}) ||
         name.starts_with("LC_");
}

// Only programs from the system's own folders, or found on PATH, count as the program they are named after.
bool systemProgramWord(std::string_view word) {
  if (word.find('/') == std::string_view::npos) return true;
  // The prefix alone is not enough: "/usr/bin/../../tmp/ls" begins with a listed folder but leads
  // out of it, so paths with "/../" or "/./" are refused. Relative paths such as "./ls" already
  // fail the prefix test.
  return startsWithAny(
             word, {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) &&
         word.find("/../") == std::string_view::npos && word.find("/./") == std::string_view::npos;
}

// Declared ahead because wrappedReadsOnly, which commandReadsOnly calls, hands the command behind
// a wrapper back to it.
bool commandReadsOnly(Args words);

using Checker = std::function<bool(Args)>;

// For programs accepted whatever their arguments are. Redirecting their output to a file is judged
// apart, by the look at the line's writes in readsOnly.
bool anyArgs(Args) {
  return true;
}

// The first word that is not an option.
std::string_view firstPositional(Args args) {
  // The value of a preceding option counts as the first word, since options are not interpreted:
  // "-H web status" gives "web". With a list of allowed verbs this leads to a refusal unless the
  // value itself is such a verb.
  for (const auto& a : args) {
    if (!a.starts_with('-')) return a;
  }
  return {};
}

// sub-command checks: the first positional argument is one of `verbs` (or absent when `bare` allows).
Checker subcommand(std::initializer_list<std::string_view> verbs, bool bare) {
  // The verbs are copied because the array behind an initializer_list ends with the call, while
  // the returned checker may stay in the static table. The string_views themselves remain valid as
  // they point at string literals.
  std::vector<std::string_view> list(verbs);
  return [list, bare](Args args) {
    std::string_view v = firstPositional(args);
    // `bare` decides for a call without any verb: plain "systemctl" lists units and passes, while
    // plain "nft" is refused.
    if (v.empty()) return bare;
    return std::find(list.begin(), list.end(), v) != list.end();
  };
}

bool systemctlReads(Args args) {
  return subcommand({"status", "show", "cat", "list-units", "list-unit-files", "list-timers", "list-sockets",
                     "list-dependencies", "list-jobs", "list-machines", "is-active", "is-enabled",
                     "is-failed", "is-system-running", "get-default", "show-environment", "help"},
                    true)(args);
}

bool journalctlReads(Args args) {
  // Reading is the normal case here, so this names the exceptions instead of the permitted
  // options. The prefix "--vacuum" covers the forms with a value, such as "--vacuum-size=1G",
  // which delete archived journals.
  return !hasPrefix(args, {"--vacuum", "--rotate", "--flush", "--sync", "--relinquish-var",
                           "--smart-relinquish-var", "--setup-keys", "--update-catalog"});
}

bool dockerReads(Args args) {
  // Options before the sub-command may take values (-H host, --context x): only a lone version or help reads.
  if (!args.empty() && args[0].starts_with('-'))
    return args.size() == 1 && in(args[0], {"--version", "-v", "--help"});
  // From here the first argument is the sub-command itself, since a leading option was dealt with
  // above. "docker ps -a" leaves just "ps".
  std::vector<std::string_view> p = positional(args);
  if (p.empty()) return false;
  if (in(p[0], {"ps", "images", "info", "version", "inspect", "logs", "stats", "top", "port", "events",
                "diff", "history"}))
    return true;
  // The remaining words are groups whose second word decides: "docker container ls" reads, "docker
  // container rm web" does not, and a group name alone is refused.
  if (p.size() < 2) return false;
  if (p[0] == "container")
    return in(p[1], {"ls", "list", "ps", "inspect", "logs", "top", "port", "stats", "diff"});
  if (p[0] == "image") return in(p[1], {"ls", "list", "inspect", "history"});
  if (p[0] == "network" || p[0] == "volume" || p[0] == "context") return in(p[1], {"ls", "list", "inspect"});
  if (p[0] == "system") return in(p[1], {"df", "info", "events"});
  if (p[0] == "compose") return in(p[1], {"ps", "ls", "logs", "config", "images", "top", "version"});
  return false;
}

bool ipReads(Args args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    // Options with a value (-n netns, -b batch file, -rc …) are not read further: ask.
    if (!in(args[i], {"-4",  "-6",     "-s", "-stats", "-d", "-details", "-j", "-json",  "-p", "-pretty",
                      "-br", "-brief", "-c", "-color", "-o", "-oneline", "-h", "-human", "-a", "-all"}))
      return false;
    ++i;
  }
  if (i == args.size()) return false;
  if (!in(args[i], {"a", "addr", "address", "l", "link", "r", "ro", "route", "rule", "n", "neigh",
                    "neighbour", "neighbor", "maddr", "maddress", "tunnel", "netns", "-"}))
    return false;
  // An object without a verb lists it, as in "ip addr". Otherwise the verb decides: "ip -4 route
  // show" passes, while "ip link set eth0 up" stops at "set". Abbreviated verbs that are not in
  // the list are refused.
  if (i + 1 == args.size()) return true;
  return in(args[i + 1], {"show", "list", "ls", "lst", "get"});
}

bool iptablesReads(Args args) {
  // Two conditions must hold: no argument that changes rules, and at least one that lists.
  // "iptables -t nat -nL" passes because "-nL" contains "L"; "iptables -t nat" has no listing
  // option and is refused. programMayDestroy uses the negated answer, so a change here affects
  // both modes.
  bool listing = false;
  for (const auto& a : args) {
    if (in(a, {"-L", "--list", "-S", "--list-rules"})) listing = true;
    if (a.starts_with("--") && !in(a, {"--list", "--list-rules", "--numeric", "--verbose", "--exact",
                                       "--line-numbers", "--table", "--wait"}))
      return false;
    if (shortCluster(a)) {
      // Upper-case letters are the commands that change something, such as append, delete, insert,
      // flush, zero and policy. They are tested before "L" and "S" because they can be bundled
      // with a listing: "-LZ" lists the counters and resets them.
      if (a.find_first_of("ADIRFZNXPE") != std::string::npos) return false;
      if (a.find_first_of("LS") != std::string::npos) listing = true;
    }
  }
  return listing;
}

bool sortReads(Args args) {
  // "-o" makes sort write a file by itself, without a redirection, so the line's list of writes
  // would not show it.
  return !hasPrefix(args, {"--output"}) && !hasShort(args, 'o');
}

bool findReads(Args args) {
  // These find actions delete, run another command or write a file. Tests such as -name or -mtime
  // are not in the list and leave the search read-only.
  return !hasAny(
      args, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"});
}

bool dateReads(Args args) {
  for (const auto& a : args) {
    // Each cluster containing an "s" counts as setting the clock, so "-Iseconds" is refused along
    // with "-us".
    if (in(a, {"-s"}) || a.starts_with("--set") || (shortCluster(a) && a.find('s') != std::string::npos))
      return false;
    // The separate value of an option is caught by this too: "date -d yesterday" is refused,
    // whereas "date --date=yesterday" and "date +%F" pass.
    if (!a.starts_with('-') && !a.starts_with('+')) return false;  // "date MMDDhhmm" sets the clock
  }
  return true;
}

bool hostnameReads(Args args) {
  // A bare word would set the host name, so each argument must be a known query option. Without
  // arguments all_of is true, and hostname just prints the name.
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return in(
        a, {"-f",      "--fqdn",  "--long", "-i",        "--ip-address", "-I",          "--all-ip-addresses",
            "-s",      "--short", "-d",     "--domain",  "-A",           "--all-fqdns", "-a",
            "--alias", "-y",      "-V",     "--version", "-h",           "--help"});
  });
}

bool dmesgReads(Args args) {
  return !hasAny(args, {"-c", "--read-clear", "-C", "--clear", "-D", "--console-off", "-E", "--console-on",
                        "-n", "--console-level"}) &&
         !hasShort(args, 'c') && !hasShort(args, 'C') && !hasShort(args, 'n');
}

bool crontabReads(Args args) {
  // "crontab -l", optionally for one user.
  if (args.size() == 1) return args[0] == "-l";
  // The user name stands third in "-l -u root" and second in "-u root -l". Everything else is
  // refused, including plain "crontab" and "crontab file", which replace the table.
  // programMayDestroy negates this check, so "crontab -e" asks in both modes.
  if (args.size() == 3) return (args[0] == "-l" && args[1] == "-u") || (args[0] == "-u" && args[2] == "-l");
  return false;
}

bool sysctlReads(Args args) {
  for (const auto& a : args) {
    // sysctl also writes when given "vm.swappiness=10" without "-w", so an equals sign anywhere is
    // enough to refuse.
    if (a.find('=') != std::string::npos) return false;
    if (in(a, {"-w", "--write", "-p", "--load", "--system", "-f"}) ||
        (shortCluster(a) && a.find_first_of("wpf") != std::string::npos))
      return false;
  }
  return true;
}

bool smartctlReads(Args args) {
  return !hasAny(args, {"-s", "-t", "-X", "-o", "-S"}) &&
         !hasPrefix(args, {"--smart", "--test", "--abort", "--offlineauto", "--saveauto", "--set"});
}

bool rpmReads(Args args) {
  // Query mode must come first, as in "-qa" or "-qi bash". The check after it looks at how words
  // begin, so "-qi" passes although a separate "-i" is refused.
  if (args.empty() || !args[0].starts_with("-q")) return false;
  return !hasPrefix(args, {"-e", "-i", "-U", "-F", "--erase", "--install", "--upgrade", "--freshen",
                           "--import", "--setperms", "--setugids", "--rebuilddb", "--initdb"});
}

bool dpkgReads(Args args) {
  for (const auto& a : args) {
    if (!a.starts_with('-')) continue;
    if (!in(a, {"-l", "--list", "-L", "--listfiles", "-s", "--status", "-S", "--search", "-p",
                "--print-avail", "--print-architecture", "--print-foreign-architectures", "--get-selections",
                "-V", "--verify", "--version", "--help", "--no-pager"}))
      return false;
  }
  return !args.empty();
}

bool iptablesSaveReads(Args args) {
  return !hasShort(args, 'f') && !hasPrefix(args, {"--file"});
}

bool firewallCmdReads(Args args) {
  // Every argument must begin with a reading form, so one "--add-port=80/tcp" among listings
  // refuses the whole call. Zones have to be written as "--zone=public"; in "--zone public"
  // neither word matches.
  return !args.empty() && std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return startsWithAny(a,
                         {"--state", "--list-", "--get-", "--query-", "--info-", "--zone=", "--permanent"});
  });
}

bool mountReads(Args args) {
  // Plain "mount" lists the mounts and passes because all_of is true for no arguments. Any device,
  // folder or further option is refused.
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return in(a, {"-l", "--show-labels"});
  });
}

bool swaponReads(Args args) {
  return !args.empty() && std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return in(a, {"--show", "-s", "--summary", "--noheadings", "--bytes", "--raw", "-h", "--help"}) ||
           a.starts_with("--show=");
  });
}

bool uniqReads(Args args) {
  // A second operand of uniq is its output file: "uniq in.txt out.txt" writes out.txt. Option
  // values count as operands too, so "uniq -f 2 in.txt" is refused.
  return positional(args).size() <= 1;
}

bool topReads(Args args) {
  return hasShort(args, 'b');  // batch mode prints and ends; interactive top would wait for keys
}

bool gitReads(Args args) {
  // The sub-command first (options before it, such as -C dir, are not read further).
  if (args.empty() || hasPrefix(args, {"--output", "--ext-diff", "--exec", "-c"})) return false;
  if (in(args[0], {"status", "log", "diff", "show", "rev-parse", "describe", "blame", "ls-files", "ls-tree",
                   "shortlog", "grep", "cat-file", "rev-list", "whatchanged", "version", "help"}))
    return true;
  // Listing forms only: any name would create, rename or delete a branch, tag or remote.
  if (args[0] == "stash") return args.size() >= 2 && in(args[1], {"list", "show"});  // bare "stash" stashes
  // The sub-command is skipped before the operands are counted: "git branch -a" and "git remote
  // -v" leave none and pass, while "git branch topic" leaves "topic" and is refused.
  if (in(args[0], {"branch", "tag", "remote"})) return positional(args.subspan(1)).empty();
  return false;
}

bool ifconfigReads(Args args) {
  std::vector<std::string_view> p = positional(args);
  // One operand selects the interface to show; a second one would configure it, as in "ifconfig
  // eth0 up".
  return p.size() <= 1 && std::all_of(args.begin(), args.end(), [](const std::string& a) {
           return !a.starts_with('-') || in(a, {"-a", "-s", "-v"});
         });
}

bool optionsOnly(Args args, std::initializer_list<std::string_view> allowed) {
  // Operands fail as well because every word must be in the list, which is what refuses "route
  // add" and "arp host". An empty argument list passes.
  return std::all_of(args.begin(), args.end(), [&](const std::string& a) { return in(a, allowed); });
}

// Built on the first call and then shared read-only; initialisation of a local static is
// thread-safe in C++. The map is never deleted, so it stays usable while other static objects are
// destroyed. Keys must be lower case and without a path, the form programName gives.
const std::unordered_map<std::string, Checker>& readOnlyPrograms() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, Checker>();
    // This loop has to come before the assignments below: iptables-save and ip6tables-save are in
    // both places, and the later entry replaces anyArgs with the checker that refuses "-f". A
    // program needing its own rules must be assigned after the loop if it is also listed here.
    for (const char* name : {"ls",
                             "dir",
                             "cat",
                             "tac",
                             "head",
                             "tail",
                             "grep",
                             "egrep",
                             "fgrep",
                             "zgrep",
                             "zcat",
                             "bzcat",
                             "xzcat",
                             "wc",
                             "ps",
                             "pstree",
                             "pgrep",
                             "pidof",
                             "df",
                             "du",
                             "free",
                             "uptime",
                             "uname",
                             "whoami",
                             "id",
                             "groups",
                             "w",
                             "who",
                             "users",
                             "last",
                             "lastb",
                             "lastlog",
                             "pwd",
                             "echo",
                             "printf",
                             "stat",
                             "file",
                             "which",
                             "whereis",
                             "printenv",
                             "lsblk",
                             "lscpu",
                             "lsmem",
                             "lspci",
                             "lsusb",
                             "lsof",
                             "lsmod",
                             "lsns",
                             "vmstat",
                             "iostat",
                             "mpstat",
                             "pidstat",
                             "netstat",
                             "ss",
                             "nproc",
                             "arch",
                             "cut",
                             "tr",
                             "column",
                             "nl",
                             "fold",
                             "rev",
                             "seq",
                             "expr",
                             "basename",
                             "dirname",
                             "realpath",
                             "readlink",
                             "md5sum",
                             "sha1sum",
                             "sha256sum",
                             "sha512sum",
                             "cksum",
                             "base64",
                             "od",
                             "hexdump",
                             "strings",
                             "diff",
                             "cmp",
                             "comm",
                             "jq",
                             "true",
                             "false",
                             "test",
                             "[",
                             "sleep",
                             "cd",
                             "exit",
                             "getent",
                             "dig",
                             "nslookup",
                             "host",
                             "ping",
                             "ping6",
                             "traceroute",
                             "tracepath",
                             "findmnt",
                             "lsattr",
                             "getfacl",
                             "namei",
                             "tty",
                             "locale",
                             "getconf",
                             "sensors",
                             "lshw",
                             "dmidecode",
                             "hostid",
                             "dpkg-query",
                             "apt-cache",
                             "sestatus",
                             "getenforce",
                             "ipcs",
                             "uptime",
                             "iptables-save",
                             "ip6tables-save",
                             "blkid"})
      (*t)[name] = anyArgs;
    (*t)["systemctl"] = systemctlReads;
    (*t)["git"] = gitReads;
    (*t)["journalctl"] = journalctlReads;
    (*t)["docker"] = dockerReads;
    (*t)["podman"] = dockerReads;
    (*t)["ip"] = ipReads;
    (*t)["iptables"] = iptablesReads;
    (*t)["ip6tables"] = iptablesReads;
    (*t)["iptables-save"] = iptablesSaveReads;
    (*t)["ip6tables-save"] = iptablesSaveReads;
    (*t)["nft"] = subcommand({"list"}, false);
    (*t)["ufw"] = subcommand({"status", "version", "show"}, false);
    (*t)["firewall-cmd"] = firewallCmdReads;
    (*t)["sort"] = sortReads;
    (*t)["uniq"] = uniqReads;
    (*t)["find"] = findReads;
    (*t)["date"] = dateReads;
    (*t)["hostname"] = hostnameReads;
    (*t)["dmesg"] = dmesgReads;
    (*t)["top"] = topReads;
    (*t)["crontab"] = crontabReads;
    (*t)["sysctl"] = sysctlReads;
    (*t)["smartctl"] = smartctlReads;
    (*t)["rpm"] = rpmReads;
    (*t)["dpkg"] = dpkgReads;
    (*t)["apt"] = subcommand({"list", "show", "policy", "search", "depends", "rdepends"}, false);
    (*t)["mount"] = mountReads;
    (*t)["swapon"] = swaponReads;
    (*t)["ifconfig"] = ifconfigReads;
    (*t)["route"] = [](Args a) { return optionsOnly(a, {"-n", "-e", "-ee", "-v", "-F", "-C", "-4", "-6"}); };
    (*t)["arp"] = [](Args a) { return optionsOnly(a, {"-a", "-n", "-e", "-v", "-an", "-na"}); };
    for (const char* ctl : {"timedatectl", "hostnamectl", "localectl", "loginctl"})
      (*t)[ctl] = subcommand(
          {"status", "show", "list-timezones", "list-sessions", "list-users", "list-seats", "show-session",
           "show-user", "session-status", "user-status", "list-locales", "list-keymaps"},
          true);
    return t;
  }();
  return *table;
}

// Wrappers whose own options are known, around a command judged in turn. Anything else that runs another
// command (xargs, watch, nohup, busybox, parallel, …) is not read further.
bool wrappedReadsOnly(const std::string& name, Args args, bool& handled) {
  // Tells the caller whether `name` is a known wrapper. It is set before the options are read, so
  // that a refusal in a branch below is final and commandReadsOnly does not go on to its table.
  handled = true;
  size_t i = 0;
  if (name == "sudo") {
    while (i < args.size() && args[i].starts_with('-')) {
      if (args[i] == "--") {
        ++i;
        break;
      }
      // These options take the next word as their value, so two words are passed over: in "sudo -u
      // root df", i goes from 0 to 2 and "df" is judged. Skipping only one would take "root" for
      // the program.
      if (in(args[i], {"-u", "-g", "--user", "--group"})) {
        i += 2;
      } else if (in(args[i], {"-n", "--non-interactive", "-E", "-H"})) {
        ++i;
      } else {
        return false;
      }
    }
  } else if (name == "timeout") {
    while (i < args.size() && args[i].starts_with('-')) {
      if (in(args[i], {"-s", "-k", "--signal", "--kill-after"})) {
        i += 2;
      } else if (in(args[i], {"-v", "--verbose", "--foreground", "--preserve-status"}) ||
                 startsWithAny(args[i], {"--signal=", "--kill-after="})) {
        ++i;
      } else {
        return false;
      }
    }
    // In "timeout -k 5 10 df" the option and its value move i to 2, and this step passes over
    // "10", leaving "df". The step is made even when no words are left; the bounds check at the
    // end handles that.
    ++i;  // the duration
  } else if (name == "nice") {
    // At most one option is passed over: "nice -n 10 df" moves i to 2 and "nice -10 df" to 1. A
    // further option would be taken for the program word and refused by readableName.
    if (i < args.size() && (args[i] == "-n" || args[i] == "--adjustment")) {
      i += 2;
    } else if (i < args.size() && args[i].starts_with('-')) {
      ++i;  // -N or --adjustment=N
    }
  } else if (name == "env") {
    while (i < args.size() &&
           (isAssignment(args[i]) || in(args[i], {"-i", "-0", "--null", "--ignore-environment"}))) {
      // Variables can change what a program loads, so "env LD_PRELOAD=x ls" is refused although ls
      // itself only reads. An env option outside the list ends the loop and is then refused as a
      // program word.
      if (isAssignment(args[i]) && !harmlessAssignment(args[i])) return false;
      ++i;
    }
    if (i == args.size()) return true;  // prints the environment
  } else if (name == "command") {
    if (!args.empty() && in(args[0], {"-v", "-V"})) return true;  // says what a name is
  } else {
    handled = false;
    return false;
  }
  // Reached when no command follows the wrapper, or when the value of its last option is missing
  // and i has run past the end. It must stay before subspan, whose offset may not exceed the size.
  if (i >= args.size()) return false;
  return commandReadsOnly(args.subspan(i));
}

bool commandReadsOnly(Args words) {
  size_t at = 0;
  while (at < words.size() && isAssignment(words[at])) {
    if (!harmlessAssignment(words[at])) return false;
    ++at;
  }
  if (at == words.size()) return true;  // assignments alone change nothing outside this line's shell
  const std::string& word = words[at];
  // Both checks need the word as typed: programName reduces "./ls" to "ls", after which a program
  // in the current folder would look like the system's.
  if (!readableName(word) || !systemProgramWord(word)) return false;
  const std::string name = programName(word);
  Args args = words.subspan(at + 1);
  bool handled = false;
  bool wrapped = wrappedReadsOnly(name, args, handled);
  if (handled) return wrapped;
  const auto& table = readOnlyPrograms();
  auto it = table.find(name);
  // A program missing from the table is refused, so an addition to the table is what permits it.
  return it != table.end() && it->second(args);
}

// ---- mode "auto": what may destroy data or cut access ----

bool lineMayDestroy(std::string_view line, int& budget);

// Programs that delete, rewrite disks, power the machine off or remove accounts, wherever they stand in a
// command: after any wrapper, inside a multi-call binary, as xargs' or find's command.
bool alwaysAsks(const std::string& name) {
  // commandMayDestroy looks for these names at each word of a command, so a new entry also makes
  // lines ask that merely mention it as an argument. For nft, ufw and firewall-cmd,
  // programMayDestroy still lets the listing forms pass.
  return in(name, {"rm",
                   "rmdir",
                   "unlink",
                   "shred",
                   "srm",
                   "wipe",
                   "wipefs",
                   "blkdiscard",
                   "dd",
                   "truncate",
                   "mkfs",
                   "mke2fs",
                   "mkswap",
                   "mkntfs",
                   "mkdosfs",
                   "fdisk",
                   "sfdisk",
                   "cfdisk",
                   "gdisk",
                   "sgdisk",
                   "parted",
                   "tee",
                   "reboot",
                   "poweroff",
                   "shutdown",
                   "halt",
                   "kexec",
                   "telinit",
                   "userdel",
                   "deluser",
                   "delgroup",
                   "groupdel",
                   "ifdown",
                   "iptables-restore",
                   "ip6tables-restore",
                   "nft",
                   "ufw",
                   "firewall-cmd",
                   "ebtables",
                   "arptables"}) ||
         name.starts_with("mkfs.");
}

bool interpreter(const std::string& name) {
  // The second test accepts versioned names: "python3.11" consists only of the letters of
  // "python", digits and dots, while "python3-config" contains other characters and is not an
  // interpreter here.
  return in(name, {"python", "python2", "python3", "perl", "ruby", "node", "nodejs", "php", "lua", "tclsh",
                   "pwsh", "deno", "bun", "rscript", "osascript"}) ||
         (name.starts_with("python") && name.find_first_not_of("python0123456789.") == std::string::npos) ||
         name.starts_with("perl5");
}

bool isShell(const std::string& name) {
  return in(name, {"sh", "bash", "dash", "ksh", "zsh", "ash", "mksh", "busybox"});
}

bool unitCutsAccess(std::string_view unit) {
  std::string u = toLower(unit);
  for (std::string_view suffix : {".service", ".socket", ".target"}) {
    if (u.ends_with(suffix)) u.resize(u.size() - suffix.size());
  }
  // The match is exact once the case and the type suffix are removed: "NetworkManager.service"
  // becomes "networkmanager" and "ssh.socket" becomes "ssh". Names in this list must therefore be
  // lower case and have no suffix.
  return in(
      u, {"ssh", "sshd", "openssh", "openssh-server", "dropbear", "networking", "network", "networkmanager",
          "systemd-networkd", "wpa_supplicant", "network-online", "multi-user", "dbus"});
}

// The rules of one program, with its arguments.
bool programMayDestroy(const std::string& name, Args args, int& budget) {
  if (alwaysAsks(name)) {
    // The two restore programs match none of the exceptions inside and fall through to the final
    // true.
    if (in(name, {"iptables-restore", "ip6tables-restore", "nft", "ufw", "firewall-cmd"})) {
      // Their listing forms read only; every other form changes the firewall.
      if (name == "nft") return !subcommand({"list"}, false)(args);
      if (name == "ufw") return !subcommand({"status", "version", "show"}, false)(args);
      if (name == "firewall-cmd") return !firewallCmdReads(args);
    }
    return true;
  }
  if (in(name,
         {"iptables", "ip6tables", "iptables-legacy", "ip6tables-legacy", "iptables-nft", "ip6tables-nft"}))
    return !iptablesReads(args);
  // In-place editing rewrites files. If it is not requested, perl continues to the interpreter
  // rule below, while sed reaches the end of the function and passes.
  if (name == "sed" || name == "perl") {
    if (hasPrefix(args, {"-i", "--in-place"}) || hasShort(args, 'i')) return true;
  }
  if (interpreter(name)) {
    // An inline script cannot be read here.
    return hasAny(args, {"-c", "-e", "-E", "-r", "--eval", "--exec", "-p", "--print"}) ||
           std::any_of(args.begin(), args.end(), [](const std::string& a) {
             return shortCluster(a) && a.find_first_of("ceE") != std::string::npos;
           });
  }
  if (in(name, {"awk", "gawk", "mawk", "nawk"})) {
    // An awk program can start commands or write files through these constructs. The search is
    // plain text, so a mere comparison such as '$3 > 100' asks as well.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.find("system") != std::string::npos || a.find('|') != std::string::npos ||
             a.find('>') != std::string::npos;
    });
  }
  if (isShell(name) || name == "su") {
    // The word after the first option cluster containing "c" is judged as a line of its own: for
    // "bash -lc 'rm x'" that is "rm x". A shell given only a script file has no such word and
    // passes this rule.
    for (size_t i = 0; i < args.size(); ++i) {
      if ((args[i] == "-c" || (shortCluster(args[i]) && args[i].find('c') != std::string::npos)) &&
          i + 1 < args.size())
        return lineMayDestroy(args[i + 1], budget);
    }
    return false;
  }
  if (name == "eval") {
    // eval joins its arguments with spaces before it runs them, so they are judged the same way:
    // "rm" and "-r x" become "rm -r x".
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return lineMayDestroy(joined, budget);
  }
  if (in(name, {"cp", "mv", "install"})) {
    // These programs replace an existing target without a word, so they ask unless an option
    // forbids overwriting. Whether the target exists cannot be seen from the text.
    return !(hasAny(args, {"-n", "--no-clobber", "--update=none"}) || hasShort(args, 'n'));
  }
  if (name == "ln") return hasAny(args, {"--force"}) || hasShort(args, 'f');
  if (in(name, {"chmod", "chown", "chgrp", "setfacl", "chattr"})) {
    return hasAny(args, {"--recursive"}) || hasShort(args, 'R');
  }
  if (name == "rsync") return hasPrefix(args, {"--delete", "--remove-source-files", "--del"});
  if (name == "git") {
    auto p = positional(args);
    if (p.empty()) return false;
    if (p[0] == "clean") return true;
    if (p[0] == "reset") return hasAny(args, {"--hard", "--merge", "--keep"});
    return false;
  }
  if (name == "crontab") return !crontabReads(args);
  if (name == "systemctl") {
    auto p = positional(args);
    if (p.empty()) return false;
    if (in(p[0], {"reboot", "poweroff", "halt", "kexec", "suspend", "hibernate", "hybrid-sleep", "rescue",
                  "emergency", "isolate", "default", "exit", "switch-root", "soft-reboot"}))
      return true;
    if (in(p[0], {"stop", "disable", "mask", "kill", "restart", "try-restart", "reload-or-restart",
                  "set-default"})) {
      if (p[0] == "set-default") return true;
      // Stopping or restarting asks only if one of the named units carries the connection:
      // "systemctl restart nginx" passes, "systemctl stop nginx sshd.service" asks. Taking begin()
      // + 1 is valid because p was found non-empty above.
      return std::any_of(p.begin() + 1, p.end(), unitCutsAccess);
    }
    return false;
  }
  if (name == "service") {
    auto p = positional(args);
    return p.size() >= 2 && unitCutsAccess(p[0]) && in(p[1], {"stop", "restart", "force-reload"});
  }
  if (name == "ip") {
    return hasAny(args, {"down", "del", "delete", "flush", "replace", "change"});
  }
  if (name == "ifconfig") return hasAny(args, {"down"});
  if (in(name, {"nmcli", "networkctl"})) return hasAny(args, {"down", "off", "delete", "del", "disconnect"});
  if (in(name, {"kill", "pkill", "killall"})) {
    // Process 1 is init, and "-1" is either the hangup signal or, as a target, every process that
    // may be signalled. Both are compared as text, so "kill -1 4321" asks too. Other process
    // numbers pass, as the text does not say what they belong to.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      std::string l = toLower(a);
      return a == "1" || a == "-1" || l.find("ssh") != std::string::npos ||
             l.find("systemd") != std::string::npos || l.find("network") != std::string::npos ||
             l == "init" || l == "dropbear";
    });
  }
  // Runlevel 0 halts, 6 reboots, and 1 or "s" goes to single-user mode, which ends remote access;
  // other levels pass.
  if (name == "init") return hasAny(args, {"0", "6", "1", "s", "S", "single"});
  if (name == "passwd") return hasAny(args, {"-l", "--lock", "-d", "--delete", "-e", "--expire"});
  if (name == "usermod") return hasAny(args, {"-L", "--lock", "-e", "--expiredate", "-s", "--shell"});
  if (in(name, {"apt", "apt-get", "aptitude", "yum", "dnf", "zypper", "apk", "pacman"})) {
    return hasAny(args, {"remove", "purge", "autoremove", "erase", "del", "-R", "-Rs", "-Rns"});
  }
  if (name == "dpkg") return hasAny(args, {"-r", "--remove", "-P", "--purge"});
  if (in(name, {"docker", "podman"})) {
    return hasAny(args, {"rm", "rmi", "prune", "kill"}) ||
           (hasAny(args, {"volume", "network"}) && hasAny(args, {"remove"}));
  }
  if (name == "tar") {
    if (hasAny(args, {"--extract", "--get", "--delete"}) || hasShort(args, 'x')) return true;
    // Old-style tar options have no dash, so the first word is searched for "x" itself: "xzf" asks
    // because extraction can overwrite files, "czf" does not.
    return !args.empty() && !args[0].starts_with('-') && args[0].find('x') != std::string::npos;  // "tar xzf"
  }
  if (name == "unzip") return hasShort(args, 'o');
  // A program without a rule passes here, the reverse of commandReadsOnly. In mode "auto" such a
  // command runs unasked; in the other modes needsApproval still asks, because readsOnly refuses
  // what it does not know.
  return false;
}

// Programs that run another program given among their words.
bool runsAnother(const std::string& name) {
  // Being listed here makes commandMayDestroy apply the argument rules to all later words. Without
  // "nohup" in the list, "nohup chmod -R 700 x" would pass, since chmod is not among the names
  // that ask everywhere.
  return in(name, {"sudo",   "doas",    "su",     "runuser",  "sg",          "timeout",  "nice",    "ionice",
                   "env",    "nohup",   "xargs",  "exec",     "command",     "time",     "busybox", "toybox",
                   "stdbuf", "chroot",  "setsid", "unbuffer", "watch",       "parallel", "find",    "flock",
                   "chrt",   "taskset", "strace", "ltrace",   "systemd-run", "ssh"});
}

bool commandMayDestroy(Args words, int& budget) {
  size_t at = 0;
  while (at < words.size() && isAssignment(words[at])) ++at;
  if (at == words.size()) return false;
  if (!readableName(words[at])) return true;  // the program's name is not in the text
  // Deleting and power programs ask wherever they stand (after any wrapper, inside a multi-call binary, as
  // xargs' or find's command); a plain argument that happens to name one asks as well. The rules that
  // depend on arguments apply where a program may start: first, and anywhere after a program that runs
  // another.
  bool afterRunner = false;
  for (size_t i = at; i < words.size(); ++i) {
    const std::string name = programName(words[i]);
    // In "sudo -u root git clean" sudo has no rule of its own but is a runner, so each later word
    // is tried as a program and "git" with "clean" asks. In "echo git clean" git is never tried,
    // because echo runs nothing, yet "echo rm" asks through alwaysAsks.
    if ((i == at || afterRunner || alwaysAsks(name)) && programMayDestroy(name, words.subspan(i + 1), budget))
      return true;
    // Updated after the test and never reset, so it covers all words behind the runner; the
    // runner's own options are not interpreted to find where its command begins.
    afterRunner = afterRunner || runsAnother(name);
  }
  return false;
}

// `budget` bounds the nested lines (sh -c, eval) judged for one proposal: past it, the line asks.
bool lineMayDestroy(std::string_view line, int& budget) {
  // The counter is shared by reference among all nested lines, so it limits their total and not
  // just the depth. Starting from 64, the 65th line brings it to -1 and asks.
  if (--budget < 0) return true;
  if (deletionCommand(line)) return true;
  // Lenient, so that the commands inside substitutions are judged too.
  auto split = splitCommandsMode(line, true);
  if (!split.ok) return true;
  for (const auto& w : split.writes) {
    // Truncating a file with ">" asks, appending with ">>" does not. The next check makes an
    // exception for devices: ">> /dev/sda" asks although it appends, while /dev/null passes both.
    if (!w.append && !harmlessTarget(w.target)) return true;
    if (w.target.starts_with("/dev/") && !harmlessTarget(w.target)) return true;
  }
  for (const auto& c : split.commands) {
    if (commandMayDestroy(c, budget)) return true;
  }
  return false;
}

}  // namespace

bool readsOnly(std::string_view line) {
  auto split = splitCommandsMode(line, false);
  // The test for no commands is needed because all_of is true for an empty list: an empty line
  // would otherwise count as reading.
  if (!split.ok || split.commands.empty()) return false;
  for (const auto& w : split.writes) {
    // Stricter than lineMayDestroy: appending to a file is a write as well, so "df >> log.txt"
    // does not only read.
    if (!harmlessTarget(w.target)) return false;
  }
  return std::all_of(split.commands.begin(), split.commands.end(),
                     [](const Words& c) { return commandReadsOnly(c); });
}

bool mayDestroy(std::string_view line) {
  // Each call starts with a fresh budget, so one long proposal does not affect the judgement of
  // the next.
  int budget = 64;
  return lineMayDestroy(line, budget);
}

bool needsApproval(std::string_view mode, std::string_view line) {
  // "request" asks for whatever "auto" asks for too: a line that only reads by its program yet names a
  // destructive one among its words (echo rm) still asks.
  if (mayDestroy(line)) return true;
  // Any mode other than exactly "auto" is treated like "request", an empty or misspelt one
  // included. "systemctl restart nginx" is not destructive, so "auto" lets it run while "request"
  // asks; "df -h" runs in both.
  return mode != "auto" && !readsOnly(line);
}

}  // namespace hostdeck::agent
