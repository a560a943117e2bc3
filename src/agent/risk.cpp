#include "agent/risk.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/strings.h"

namespace hostdeck::agent {

namespace {

enum class Quote { kNone, kSingle, kDouble };

bool isAssignment(std::string_view word) {
  return word.find('=') != std::string_view::npos;
}

bool isDigits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The program a command word names: its last path element, lowercased, so that /usr/bin/RM is rm.
std::string commandName(std::string_view word) {
  if (word.empty()) return ".";
  auto end = word.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  word = word.substr(0, end + 1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
  return toLower(word);
}

// The index of the first word that is not an environment assignment.
size_t commandStart(std::span<const std::string> words, size_t from = 0) {
  while (from < words.size() && isAssignment(words[from])) ++from;
  return from;
}

constexpr std::array<std::string_view, 5> kShells = {"sh", "bash", "dash", "ksh", "zsh"};

constexpr std::array<std::string_view, 15> kDangerousNames = {"!",     ".",      "if",   "for",  "while",
                                                              "until", "case",   "then", "time", "dd",
                                                              "fdisk", "parted", "mkfs", "eval", "source"};

constexpr std::array<std::string_view, 5> kClassifyWrappers = {"env", "sudo", "exec", "nohup", "command"};

bool rmRecursiveAndForce(std::span<const std::string> args) {
  bool recursive = false, force = false;
  for (const auto& arg : args) {
    std::string a = toLower(arg);
    if (a == "--") break;
    if (a == "--recursive") {
      recursive = true;
    } else if (a == "--force") {
      force = true;
    } else if (a.starts_with('-') && !a.starts_with("--")) {
      if (a.find('r') != std::string::npos) recursive = true;
      if (a.find('f') != std::string::npos) force = true;
    }
  }
  return recursive && force;
}

constexpr std::array<std::string_view, 10> kDeletingNames = {
    "rm", "rmdir", "shred", "unlink", "wipefs", "blkdiscard", "mkfs", "mke2fs", "mkntfs", "mkdosfs"};

constexpr std::array<std::string_view, 4> kPartitionListing = {"-l", "--list", "--help", "--version"};

constexpr std::array<std::string_view, 5> kPartedWriting = {"rm", "mkpart", "mklabel", "mktable",
                                                            "resizepart"};

// Keywords after which the next word is a command again.
constexpr std::array<std::string_view, 6> kCommandKeywords = {"!", "do", "if", "then", "else", "elif"};

constexpr std::array<std::string_view, 7> kDeletionWrappers = {"env",   "sudo",  "exec",   "time",
                                                               "nohup", "xargs", "command"};

// Options of the wrappers above that take the next word as their value. One list serves every wrapper, so
// an option may take a value for one wrapper and none for another (sudo -n, time -p, command -p).
constexpr std::array<std::string_view, 20> kWrapperValueOptions = {
    "-C",      "-D",       "-E",        "-I",         "-P",          "-R",         "-d",
    "-g",      "-h",       "-n",        "-p",         "-u",          "--user",     "--chdir",
    "--group", "--chroot", "--replace", "--max-args", "--delimiter", "--max-procs"};

// Judges deletion for a line and everything nested in it. A command's words form a small graph: each index
// where a command may start (after "!", "do", a wrapper's options, find's -exec) is judged once, and every
// nested line (eval, sh -c) once, so lines such as "find -exec find -exec ..." stay linear instead of
// multiplying the work at each level.
class DeletionJudge {
 public:
  bool line(std::string_view text) {
    std::string key(text);
    if (auto it = lines_.find(key); it != lines_.end()) return it->second;
    bool result = anyCommand(splitCommandsMode(text, true));
    lines_.emplace(std::move(key), result);
    return result;
  }

  bool command(std::span<const std::string> words) {
    const size_t n = words.size();
    std::vector<char> queued(n + 1, 0);      // command starts already judged or waiting
    std::vector<char> optionRead(n + 1, 0);  // words already read as a wrapper's own
    std::vector<size_t> starts{0};
    std::vector<char> plainFrom;  // filled when an eval is met
    queued[0] = 1;
    auto judgeFrom = [&](size_t at) {
      if (at <= n && !queued[at]) {
        queued[at] = 1;
        starts.push_back(at);
      }
    };
    while (!starts.empty()) {
      size_t at = commandStart(words, starts.back());
      starts.pop_back();
      if (at == n) continue;
      std::string name = commandName(words[at]);
      auto args = words.subspan(at + 1);
      if (oneOf(name, kDeletingNames) || name.starts_with("mkfs.")) return true;
      if (name == "dd") {
        for (const auto& a : args) {
          if (a.starts_with("of=/dev/") && a != "of=/dev/null") return true;
        }
      } else if (name == "fdisk" || name == "sfdisk" || name == "cfdisk") {
        if (std::none_of(args.begin(), args.end(),
                         [](const auto& a) { return oneOf(a, kPartitionListing); })) {
          return true;
        }
      } else if (name == "parted") {
        for (const auto& a : args) {
          if (oneOf(a, kPartedWriting)) return true;
        }
      } else if (name == "find") {
        for (size_t i = 0; i < args.size(); ++i) {
          if (args[i] == "-delete") return true;
          if (args[i] == "-exec" || args[i] == "-execdir") judgeFrom(at + 1 + i + 1);
        }
      } else if (oneOf(name, kCommandKeywords)) {
        judgeFrom(at + 1);
      } else if (name == "eval") {
        if (plainFrom.empty()) {
          // Whether every word from an index on reads back unchanged when joined by spaces.
          plainFrom.assign(n + 1, 1);
          for (size_t i = n; i-- > 0;) plainFrom[i] = plainFrom[i + 1] && readsBackAlone(words[i]);
        }
        if (plainFrom[at + 1]) {
          judgeFrom(at + 1);
        } else if (evalDeletes(words, at, judgeFrom)) {
          return true;
        }
      } else if (oneOf(name, kShells)) {
        for (size_t i = 0; i + 1 < args.size(); ++i) {
          if (args[i].starts_with('-') && args[i].find('c') != std::string::npos) {
            if (line(args[i + 1])) return true;
            break;
          }
        }
      } else if (oneOf(name, kDeletionWrappers)) {
        readWrapperOptions(words, at + 1, optionRead, judgeFrom);
      }
    }
    return false;
  }

 private:
  bool anyCommand(const SplitCommands& split) {
    for (const auto& c : split.commands) {
      if (command(c)) return true;
    }
    return false;
  }

  // A word with nothing the tokenizer treats specially splits back into itself.
  static bool readsBackAlone(std::string_view w) {
    return !w.empty() && w.find_first_of(" \t\r\n&;|\"'\\$`(){}<>") == std::string_view::npos &&
           isValidUTF8(w);
  }

  // eval judges its arguments joined by spaces as a line. When that line reads back as the same single
  // command, it is judged as the rest of this one, which keeps "eval eval eval ..." from nesting a level
  // per word; plain words are known to read back without joining them.
  template <typename JudgeFrom>
  bool evalDeletes(std::span<const std::string> words, size_t at, JudgeFrom& judgeFrom) {
    auto args = words.subspan(at + 1);
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    if (auto it = lines_.find(joined); it != lines_.end()) return it->second;
    auto split = splitCommandsMode(joined, true);
    if (split.ok && split.commands.size() == 1 &&
        std::equal(args.begin(), args.end(), split.commands[0].begin(), split.commands[0].end())) {
      judgeFrom(at + 1);
      return false;
    }
    bool result = anyCommand(split);
    lines_.emplace(std::move(joined), result);
    return result;
  }

  // Skips a wrapper's own words from `from` and hands the wrapped command's start to judgeFrom. An option
  // that may take a value is read both ways, with and without the next word as its value: the value list
  // is shared by all wrappers, and "sudo -n rm -rf /x" must not hide the rm as the value of -n.
  template <typename JudgeFrom>
  static void readWrapperOptions(std::span<const std::string> words, size_t from, std::vector<char>& read,
                                 JudgeFrom& judgeFrom) {
    const size_t n = words.size();
    std::vector<size_t> pending{from};
    while (!pending.empty()) {
      size_t j = pending.back();
      pending.pop_back();
      if (j >= n || read[j]) continue;
      read[j] = 1;
      const std::string& w = words[j];
      if (w == "--") {
        judgeFrom(j + 1);
      } else if (!w.starts_with('-') && isAssignment(w)) {
        pending.push_back(j + 1);
      } else if (!w.starts_with('-')) {
        judgeFrom(j);
      } else {
        pending.push_back(j + 1);
        if (oneOf(w, kWrapperValueOptions)) pending.push_back(j + 2);
      }
    }
  }

  std::unordered_map<std::string, bool> lines_;
};

}  // namespace

SplitCommands splitCommandsMode(std::string_view line, bool lenient) {
  // Every character the rules look at is ASCII, and the bytes of a multi-byte UTF-8 sequence never are, so
  // walking valid UTF-8 byte by byte reads it code point by code point.
  const std::string text = toValidUTF8(line, "\uFFFD");
  std::string word;
  bool begun = false;  // an empty quoted word is a word too
  Quote quote = Quote::kNone;
  bool escape = false;
  bool redirect = false;  // the next word is a redirection's target and is not part of the command
  bool writing = false;   // that redirection sends output to a file
  bool appending = false;
  Words current;
  SplitCommands out;

  auto finishWord = [&] {
    if (begun) {
      if (redirect) {
        redirect = false;
        if (writing) out.writes.push_back({word, appending});
      } else {
        current.push_back(std::move(word));
      }
    }
    word.clear();
    begun = false;
  };
  auto finishCommand = [&] {
    finishWord();
    if (!current.empty()) out.commands.push_back(std::move(current));
    current.clear();
  };
  auto append = [&](char c) {
    word += c;
    begun = true;
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (escape) {
      // A backslash before a line feed joins the lines.
      if (c != '\n') append(c);
      escape = false;
      continue;
    }
    if (quote == Quote::kSingle) {
      if (c == '\'') {
        quote = Quote::kNone;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (c == '`' || c == '$') {
      if (!lenient) return {};
      if (c == '`' || next == '(') {
        // The substitution's text is a command of its own; the "(" after "$" then separates as well.
        finishCommand();
        quote = Quote::kNone;
        continue;
      }
    }
    if (quote == Quote::kDouble) {
      if (c == '"') {
        quote = Quote::kNone;
      } else {
        word += c;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        finishWord();
        break;
      case '\n':
      case '&':
      case ';':
      case '|':
        finishCommand();
        break;
      case '"':
      case '\'':
        quote = c == '"' ? Quote::kDouble : Quote::kSingle;
        begun = true;
        break;
      case '(':
      case ')':
      case '{':
      case '}':
        if (!lenient) return {};
        finishCommand();
        break;
      case '<':
      case '>':
        if (isDigits(word)) {
          // A descriptor number such as the 2 of 2>&1 belongs to the operator.
          word.clear();
          begun = false;
        } else {
          finishWord();
        }
        if (redirect) return {};  // an operator right after an operator
        appending = false;
        if (next == c) {
          if (c == '<') return {};  // a here-document: its body is not a command line
          appending = true;
          ++i;
        }
        // ">" and ">>" write a file; ">|" forces an overwrite. "&>" (bash) writes too: the "&" before it
        // ended the command, which reads the same.
        writing = c == '>';
        if (c == '>' && i + 1 < text.size() && text[i + 1] == '|') ++i;
        if (i + 1 < text.size() && text[i + 1] == '&') {
          // ">&N" and ">&-" duplicate or close a descriptor; ">&word" (bash) writes the file word.
          ++i;
          size_t k = i + 1;
          while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
          if (k == i + 1 && k < text.size() && text[k] == '-') ++k;
          const bool ends =
              k == text.size() || std::string_view(" \t\r\n;&|").find(text[k]) != std::string_view::npos;
          if (k > i + 1 && ends) writing = false;
        }
        redirect = true;
        break;
      default:
        append(c);
    }
  }
  if (!lenient && (quote != Quote::kNone || escape)) return {};
  finishCommand();
  if (redirect) return {};  // an operator without a target
  out.ok = true;
  return out;
}

int Classify(std::string_view line) {
  auto split = splitCommandsMode(line, false);
  if (!split.ok) return kRiskDangerous;
  for (const auto& c : split.commands) {
    if (classifyWords(c) == kRiskDangerous) return kRiskDangerous;
  }
  return kRiskOrdinary;
}

bool deletionCommand(std::string_view line) {
  return DeletionJudge().line(line);
}

int classifyWords(std::span<const std::string> words) {
  // A wrapper without options is judged by what it wraps; the loop stands for that tail call.
  for (;;) {
    size_t at = commandStart(words);
    if (at == words.size()) return kRiskOrdinary;
    std::string name = commandName(words[at]);
    auto args = words.subspan(at + 1);
    if (oneOf(name, kDangerousNames) || name.starts_with("mkfs.")) return kRiskDangerous;
    if (name == "rm") return rmRecursiveAndForce(args) ? kRiskDangerous : kRiskOrdinary;
    if (oneOf(name, kShells)) {
      if (args.size() == 2 && args[0] == "-c") return Classify(args[1]);
      return kRiskDangerous;
    }
    if (oneOf(name, kClassifyWrappers)) {
      if (!args.empty() && args[0].starts_with('-')) return kRiskDangerous;
      words = args;
      continue;
    }
    return kRiskOrdinary;
  }
}

bool deletionWords(std::span<const std::string> words) {
  return DeletionJudge().command(words);
}

}  // namespace hostdeck::agent
