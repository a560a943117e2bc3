#include "monitor/hub.h"

namespace hostdeck::monitor {

Snapshot MonitorHub::collect(const std::string& key, const Context& ctx, ssh::CommandRunner& runner,
                             const std::vector<std::string>& services) {
  std::shared_ptr<Target> t;
  {
    std::lock_guard lk(mu_);
    auto& slot = targets_[key];
    if (!slot) slot = std::make_shared<Target>();
    t = slot;
  }
  Snapshot s;
  {
    std::lock_guard lk(t->mu);
    s = t->sampler.Collect(ctx, runner, services);
  }
  // A sample whose command failed outright still counts (its figures are zero): the chart shows the gap.
  // One abandoned because the asker went away says nothing about the server and is not kept.
  bool abandoned = !s.error.empty() && ctx.err() && ctx.err()->message() == Context::kCanceled;
  if (s.cpuReady && !abandoned) history_.Append(key, sampleFromSnapshot(s));
  return s;
}

}  // namespace hostdeck::monitor
