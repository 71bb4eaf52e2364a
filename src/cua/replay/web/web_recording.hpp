// The web side of a recording: the active tab is armed through the browser extension, and the page's
// DOM events become the recording's web steps (clicks, typing, keys and navigations, with what each
// action did to the page). Without an extension, or on a page it cannot script, the recording goes on
// through the accessibility tree alone.
//
//   auto state = std::make_shared<BrowserRecordingState>();
//   run.browser = [=] { return record_web_session(services, shared.actions, shared.progress, state); };
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/record/browser_filter.hpp"
#include "cua/record/recorder.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/web/link.hpp"

namespace tavrin::cua::replay {

using record::ActionList;
using record::BrowserCapture;
using record::BrowserRecordingState;
using record::ProgressSink;
using record::SharedActions;

struct WebSessionServices {
  // connect_page_driver: the failure's text begins with "extension: ".
  std::function<Task<Result<std::shared_ptr<HubPageDriver>>>()> connect{};
  // The executable name of the foreground window's process; empty when there is none.
  std::function<std::string()> foreground_app{};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Between the reads of the browser name the extension reported (12 at most).
  std::function<Task<void>(std::chrono::milliseconds)> sleep{};
  std::chrono::milliseconds name_pause{20};
  // Standard error when empty.
  std::function<void(std::string_view)> warn{};
};

// The application name of a browser family word in steps: "edge" → "msedge"; chrome, brave, opera,
// firefox, vivaldi and arc unchanged; none for anything else.
std::optional<std::string> normalise_browser_name(std::string_view family);

// One "navigate" step, and "Recorded (web): navigate".
void record_web_navigation(const tavrin::Clock& clock, const SharedActions& actions, const ProgressSink& progress,
                           const std::string& app, std::string url);

// Runs until the DOM sink closes or the task is cancelled; never fails (it writes why it ends).
Task<void> record_web_session(WebSessionServices services, SharedActions actions, ProgressSink progress,
                              std::shared_ptr<BrowserRecordingState> state);

// The end of a recording in the process that runs the hub: the page is told to stop recording, waiting
// at most `limit`. A failure is only written ("cua::web: disarm not acknowledged (…) — the extension may
// still be armed", to `warn`, standard error when empty); without a browser on the hub (`link` none)
// nothing is sent.
Task<void> disarm_recorded_page(std::shared_ptr<web::BrowserLink> link, std::chrono::milliseconds limit,
                                std::function<void(std::string_view)> warn = {});

}  // namespace tavrin::cua::replay
