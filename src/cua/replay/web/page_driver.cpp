#include "cua/replay/web/page_driver.hpp"

#include "cua/replay/web/hub_page_link.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua::replay {
namespace {

std::optional<std::string> recorded_browser(const ReplayWorkflow& workflow) {
  for (const ReplayStep& step : workflow.steps) {
    if (!step.selector || !step.selector->dom) continue;
    if (std::optional<std::string> family = browser_family(step.app)) return family;
  }
  return std::nullopt;
}

// Steps 1 to 8 of the local client; each failure is shown after "hub client: ".
Task<Result<std::shared_ptr<HubPageDriver>>> connect_local_client(const PageDriverServices& services) {
  Result<std::filesystem::path> path = services.rendezvous_file ? services.rendezvous_file() : rendezvous_path();
  if (!path) co_return fail(std::move(path.error()));
  Result<std::string> text = read_rendezvous_file(*path);
  if (!text) co_return fail(std::move(text.error()));
  Result<RendezvousRecord> record = parse_rendezvous(*text);
  if (!record) co_return fail(std::move(record.error()));
  if (record->version != 2) co_return fail("Restart Tavrin to update the browser channel");
  if (!services.connect) co_return fail("no local client to reach the hub with");
  // The secret is read as a key only once the hub's port answers: a closed port is the likelier news.
  Task<Result<std::shared_ptr<HubPageDriver>>> connecting = services.connect(*record);
  co_return co_await std::move(connecting);
}

}  // namespace

PageDriverServices default_page_driver_services(const std::atomic<bool>* stop_flag) {
  return hub_page_driver_services(nullptr, ExtensionDriverOptions{.stop_flag = stop_flag});
}

namespace {

Task<Result<std::shared_ptr<HubPageDriver>>> acquire_hub_driver(const PageDriverServices& services) {
  if (services.in_process_hub && services.in_process_hub->running()) {
    std::shared_ptr<HubPageDriver> candidate;
    if (services.in_process_hub->browser_channel_connected()) candidate = services.in_process_hub->attach_driver();
    if (candidate) {
      Task<bool> probing = candidate->probe_extension();
      const bool ready = co_await std::move(probing);
      if (ready) co_return candidate;
    }
    // The rendezvous file is this process's own: no other hub to try.
    co_return fail("no browser extension connected to the hub");
  }
  Task<Result<std::shared_ptr<HubPageDriver>>> connecting = connect_local_client(services);
  Result<std::shared_ptr<HubPageDriver>> driver = co_await std::move(connecting);
  if (!driver) co_return fail(hub_client_error(std::move(driver.error())));
  Task<bool> probing = (*driver)->probe_extension();
  const bool ready = co_await std::move(probing);
  if (!ready) co_return fail("hub reached but no browser extension is responding");
  co_return std::move(*driver);
}

}  // namespace

Task<Result<std::shared_ptr<HubPageDriver>>> connect_page_driver(PageDriverServices services) {
  Task<Result<std::shared_ptr<HubPageDriver>>> acquiring = acquire_hub_driver(services);
  Result<std::shared_ptr<HubPageDriver>> driver = co_await std::move(acquiring);
  if (!driver) co_return fail("extension: " + driver.error().what());
  co_return driver;
}

Task<Result<std::shared_ptr<BrowserPageDriver>>> acquire_page_driver(const ReplayWorkflow& /*workflow*/,
                                                                    const PageDriverServices& services) {
  Task<Result<std::shared_ptr<HubPageDriver>>> acquiring = acquire_hub_driver(services);
  Result<std::shared_ptr<HubPageDriver>> driver = co_await std::move(acquiring);
  if (!driver) co_return fail(std::move(driver.error()));
  co_return std::shared_ptr<BrowserPageDriver>(std::move(*driver));
}

Task<std::shared_ptr<BrowserPageDriver>> check_recorded_browser(const ReplayWorkflow& workflow,
                                                               std::shared_ptr<BrowserPageDriver> driver,
                                                               const RunObserver& observer,
                                                               BrowserCheckTimings timings) {
  const std::optional<std::string> recorded = recorded_browser(workflow);
  if (!driver || !recorded) co_return driver;
  std::optional<std::string> connected;
  for (int attempt = 0; attempt < timings.tries; ++attempt) {
    connected = browser_family(driver->browser_name());
    if (connected) break;
    Task<void> pausing = sleep_for(timings.pause);
    co_await std::move(pausing);
  }
  if (!connected || *connected == *recorded) co_return driver;
  if (observer) {
    observer("⚠ This workflow was recorded in " + *recorded + ", but the connected browser extension is serving " +
             *connected + " — not driving it. Enable the Tavrin extension in " + *recorded +
             " (and open the workflow's page there); web steps fall back to the model meanwhile.");
  }
  co_return nullptr;
}

}  // namespace tavrin::cua::replay
