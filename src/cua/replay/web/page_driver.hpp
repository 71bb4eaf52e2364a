// The page-driving interface of the browser channel, and how a replay run gets one: attached to the hub
// when the hub runs in this process, else as a local client of the hub over loopback through the
// rendezvous file. A run looks for a driver when a page step first needs it and keeps it from then on; a
// run that cannot get one, or whose driver serves another browser than the recording's, goes on without
// one and its web steps fall back.
//
//   auto driver = co_await acquire_page_driver(workflow, services);          // failure: the text shown
//   if (driver) run.page_driver = co_await check_recorded_browser(workflow, *driver, observer);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "cua/replay/web/channel_client.hpp"
#include "cua/replay/web/page_link.hpp"
#include "cua/replay/web/web_decisions.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

// The page-driving interface, its operations in a fixed order. A failed request answers false, an empty
// text or an error; `focus`, `tab_info` and `navigate` have 20 seconds each.
class BrowserPageDriver {
 public:
  virtual ~BrowserPageDriver() = default;
  // Installs a DOM sink and arms the page: false when the extension cannot script this page.
  virtual Task<Result<bool>> arm() = 0;
  // None when no sink is installed or it closed.
  virtual Task<std::optional<DomSinkMessage>> next_dom_message() = 0;
  // True done; false not done before its deadline or refused by the page; an error where the action
  // cannot be carried out at all.
  virtual Task<Result<bool>> actuate(PageAction action, DomSelector dom) = 0;
  // The element's current value (none when it has none), within 20 seconds.
  virtual Task<Result<std::optional<std::string>>> read_back(DomSelector dom) = 0;
  // Until the page reports "complete", 150 ms apart, at most 20 asks.
  virtual Task<void> wait_ready() = 0;
  // Indexed element lines "[i] …", scoped to the recorded ancestors and nearby text when given; an
  // element shown as "[i]" is then addressed by the css `[data-tavrin-idx="i"]`.
  virtual Task<std::string> snapshot(std::vector<std::string> scopes, std::optional<std::string> near) = 0;
  virtual Task<std::string> page_text() = 0;
  virtual Task<bool> click_at(double x, double y) = 0;
  // The image bytes as the extension encoded them.
  virtual Task<std::optional<std::string>> screenshot() = 0;
  // (0, 0) when the page gave no size.
  virtual Task<std::pair<double, double>> viewport() = 0;
  virtual Task<bool> navigate(std::string url) = 0;
  // The active tab's address; empty when none is known.
  virtual Task<std::string> tab_info() = 0;
  // Brings the browser tab to the front.
  virtual Task<bool> focus() = 0;
  // Changes only the current page's fragment.
  virtual Task<bool> navigate_fragment(std::string url) = 0;
  virtual Task<bool> element_present(DomSelector dom) = 0;
  // Present within 8 checks 250 ms apart; false at once when the replay is asked to stop.
  virtual Task<bool> wait_for_element(DomSelector dom) = 0;
  // The browser name the extension last reported; empty until it reported one.
  virtual std::string browser_name() const = 0;
  virtual bool drives_browser_page() const = 0;
};

// A page driver over the hub, which can also tell whether the extension answers at all.
class HubPageDriver : public BrowserPageDriver {
 public:
  // Whether the extension answers `tab_info` within 3 seconds.
  virtual Task<bool> probe_extension() = 0;
};

// The browser channel hub when it runs in this process.
class InProcessHub {
 public:
  virtual ~InProcessHub() = default;
  // Bound and listening; a hub that is not makes the driver a local client like any helper process.
  virtual bool running() const = 0;
  // The browser relay's last status is at most 4 seconds old, else the hub's connected flag.
  virtual bool browser_channel_connected() const = 0;
  // A driver attached to the hub's browser relay.
  virtual std::shared_ptr<HubPageDriver> attach_driver() = 0;
};

// The local client's connection to the hub at 127.0.0.1 and the record's port, then the key from the
// record's secret and the challenge exchange (5 seconds), the sealed hello and the reading task. Its
// failure texts are shown after "hub client: ".
using HubClientConnect = std::function<Task<Result<std::shared_ptr<HubPageDriver>>>(const RendezvousRecord& record)>;

struct PageDriverServices {
  // None when the hub runs in another process.
  std::shared_ptr<InProcessHub> in_process_hub{};
  // Where the rendezvous file is; rendezvous_path() when empty.
  std::function<Result<std::filesystem::path>()> rendezvous_file{};
  HubClientConnect connect{};
};

// A helper process's: the local client to the desktop process's hub, `stop_flag` observed (none: never
// stopped).
PageDriverServices default_page_driver_services(const std::atomic<bool>* stop_flag);

// A driver for the page, or the failure text "extension: {cause}".
[[nodiscard]] Task<Result<std::shared_ptr<HubPageDriver>>> connect_page_driver(PageDriverServices services);

// The run's driver, or the failure text the run driver shows inside its "DOM channel unavailable" line.
[[nodiscard]] Task<Result<std::shared_ptr<BrowserPageDriver>>> acquire_page_driver(const ReplayWorkflow& workflow,
                                                                                  const PageDriverServices& services);

struct BrowserCheckTimings {
  int tries = 12;
  std::chrono::milliseconds pause = std::chrono::milliseconds(20);  // after a try that named no browser
};

// The driver, or none (after one observer line) when it serves another browser than the one the
// workflow's first web step was recorded in.
[[nodiscard]] Task<std::shared_ptr<BrowserPageDriver>> check_recorded_browser(const ReplayWorkflow& workflow,
                                                                             std::shared_ptr<BrowserPageDriver> driver,
                                                                             const RunObserver& observer,
                                                                             BrowserCheckTimings timings = {});

}  // namespace tavrin::cua::replay
