// C++ side of global_host.py: a namespace with a global address for the process's lifetime.
#include <unistd.h>

#include <stdexcept>

#include "peers.h"
#include "paths.h"

namespace hostdeck::test {
namespace {

// Puts the interpreter and the script's path in front of the arguments, so callers pass just a
// sub-command and its operands. The result carries standard output and error together, which is
// why the same field serves as the error text on failure and as the answer on success.
CommandResult globalHost(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", std::string(sourceDir()) + "/tests/support/global_host.py"});
  return runCommand(args);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

GlobalHost::GlobalHost(std::string address) : address_(std::move(address)) {
  // On success "up" prints the name of the namespace it made. Once trimmed, that name is the
  // handle which forward() and the destructor pass back to the script.
  auto r = globalHost({"up", std::to_string(::getpid()), address_});
  if (r.exitCode != 0) throw std::runtime_error("no namespace for " + address_ + ": " + trimmed(r.output));
  namespace_ = trimmed(r.output);
}

GlobalHost::~GlobalHost() {
  globalHost({"down", namespace_});
}

void GlobalHost::forward(std::uint16_t port, std::uint16_t target) {
  auto r = globalHost({"forward", namespace_, address_, std::to_string(port), std::to_string(target)});
  if (r.exitCode != 0) throw std::runtime_error("cannot forward " + address_ + ": " + trimmed(r.output));
}

}  // namespace hostdeck::test
