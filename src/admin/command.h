#pragma once
// How administration commands report: a failed command's detail is its trimmed output, or the command
// error's text when it printed nothing.
#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "ssh/service.h"

namespace hostdeck::admin {

inline std::string commandDetail(const ssh::CommandResult& r) {
  std::string out(trimSpace(r.output));
  return out.empty() && !r.status ? r.status.error().message() : out;
}

// Runs a changing command; its failure carries the detail.
inline Status runOK(const Context& ctx, ssh::CommandRunner& r, const std::string& cmd,
                    std::chrono::milliseconds timeout) {
  auto res = r.RunCommand(ctx, cmd, timeout);
  if (!res.status) return Error(commandDetail(res));
  return {};
}

}  // namespace hostdeck::admin
