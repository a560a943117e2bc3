#pragma once
// Which command lines the agent runs without asking. Text the agent reads from a server can steer the
// model, so a line waits for the user unless its text alone shows it is safe for the mode:
//
//   "request" (the default): only lines whose every command is known to only read: an allow-list of
//     programs and, where it matters, of their sub-commands and options; no output redirected to a file, no
//     wrapper it does not know, no inline interpreter script, no command name made by a glob, a variable or
//     a substitution.
//   "auto": every line except those that can destroy data or cut access to the server (deletion through any
//     wrapper, multi-call binary or script; truncating redirections; disk and file rewriting tools;
//     recursive permission changes; firewall changes; stopping ssh or the network; reboot and power-off)
//     and those whose commands cannot be read.
//
// The risk tags of risk.h stay as they are; this only decides which lines wait.
#include <string_view>

namespace hostdeck::agent {

// True when every command of the line only reads (mode "request" runs it unasked).
bool readsOnly(std::string_view line);

// True when the line may destroy data or cut access, or cannot be read (mode "auto" asks for it).
bool mayDestroy(std::string_view line);

// Whether a line proposed in `mode` ("auto", else "request") waits for the user's approval. Whatever waits
// in "auto" waits in "request" too.
bool needsApproval(std::string_view mode, std::string_view line);

}  // namespace hostdeck::agent
