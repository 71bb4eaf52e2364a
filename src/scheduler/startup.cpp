#include "scheduler/startup.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/seams.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::scheduler {

DesktopState desktop_state_of(const cua::DesktopState& probed) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return DesktopState{.available = probed.available,
                      .idle_seconds = static_cast<std::int64_t>(std::min(probed.idle_seconds, kMax)),
                      .held_by_other = probed.busy,
                      .reason = probed.reason};
}

std::vector<std::string> register_automations_startup(const platform::framework::AppHandle& app,
                                                      AutomationsRegistrations registrations) {
  AutomationsRegistrations kept;
  SeamRegistrar seams;
  seams.offer(kDesktopProbeSeam, std::move(registrations.desktop_probe),
              [&](auto probe) { kept.desktop_probe = std::move(probe); });
  seams.offer(kRunExecutorSeam, std::move(registrations.run_executor),
              [&](auto executor) { kept.run_executor = std::move(executor); });
  auto services = app.try_state<AutomationServices>();
  if (!services) {
    services = std::make_shared<AutomationServices>();
    app.manage(services);
  }
  {
    std::lock_guard lock(services->mutex);
    services->registrations = std::move(kept);
  }
  return std::move(seams).missing();
}

}  // namespace tavrin::scheduler
