#pragma once
// How risky a shell command line proposed by the model is, judged from its text alone before the agent runs
// it. Classify says whether the line is dangerous (the user approves it unless commands run unasked);
// deletionCommand says whether it deletes data or wipes, formats or repartitions a disk (the user approves it
// even then). Nothing here runs or expands anything: a small shell-like tokenizer feeds fixed word lists.
// Classify reads strictly and calls whatever it cannot read exactly dangerous; deletionCommand reads
// leniently so that it can look inside substitutions and nested shells.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostdeck::agent {

// The risk levels of Classify and classifyWords.
inline constexpr int kRiskOrdinary = 0;
inline constexpr int kRiskDangerous = 1;

// One simple command: its words with quotes and escapes taken out, redirections and their targets dropped.
using Words = std::vector<std::string>;

// An output redirection to a file: its target as written (quotes taken out) and whether it appends (">>").
// Duplications of a descriptor (2>&1, >&-) are not files and are not listed.
struct FileWrite {
  std::string target;
  bool append = false;
  bool operator==(const FileWrite&) const = default;
};

struct SplitCommands {
  std::vector<Words> commands;    // none when the line could not be read
  std::vector<FileWrite> writes;  // every output redirection of the line, in order
  bool ok = false;
};

// Splits a line at line feeds, ";", "&" and "|" (so "&&" and "||" too). Strict mode fails on substitutions
// ("$", backquotes), grouping ("(", ")", "{", "}"), here-documents, a redirection without a target and an
// open quote or escape at the end. Lenient mode also splits at "(", ")", "{", "}", backquotes and "$(", and
// accepts an open quote or escape at the end; it still fails on here-documents and bad redirections. Input
// that is not valid UTF-8 is read with U+FFFD in place of each invalid run, so words are always valid UTF-8.
SplitCommands splitCommandsMode(std::string_view line, bool lenient);

// kRiskDangerous when the line cannot be split strictly or one of its commands is dangerous.
int Classify(std::string_view line);
// True when one command of the leniently split line deletes data or rewrites a disk; false for a line that
// cannot be split even leniently.
bool deletionCommand(std::string_view line);

// The rules for one command's words (leading assignments are skipped); nested command text (sh -c, eval)
// is judged again as a line.
int classifyWords(std::span<const std::string> words);
bool deletionWords(std::span<const std::string> words);

}  // namespace hostdeck::agent
