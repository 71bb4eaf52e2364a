// The system status report: every probe started at once, each waited for within its limit, the items
// built, errors confirmed across reports, grouped and stamped; the on-demand command's body and the
// periodic publication ("system-status:updated").
//
//   Result<SystemStatus> report = co_await build_system_status_report(app, state);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "platform/framework/app.hpp"
#include "status/browser_channel_item.hpp"
#include "status/builders.hpp"

namespace tavrin::status {

inline constexpr std::string_view kSystemStatusEvent = "system-status:updated";

// The waits of the status report in one record, so that tests never wait real seconds. The program
// uses the defaults, shortened by the start-up's timing overrides.
struct StatusTimings {
  std::chrono::milliseconds probe_limit{std::chrono::seconds(3)};            // "status_probe_ms"
  std::chrono::milliseconds slow_probe_limit{std::chrono::seconds(5)};       // "status_slow_probe_ms"
  std::chrono::milliseconds error_confirmation{std::chrono::seconds(60)};    // "status_error_confirmation_ms"
  std::chrono::milliseconds first_publication{std::chrono::seconds(90)};     // "status_first_publication_ms"
  std::chrono::milliseconds publication_period{std::chrono::seconds(300)};   // "status_publication_period_ms"
};
// The defaults, shortened where `overrides` names a member.
StatusTimings status_timings(const TimingOverrides& overrides);
bool is_status_timing(std::string_view member);

struct MemoryFacts {
  bool running = false;
  // A folder-watch source is declared, so the source watchers have something to watch.
  bool source_watchers = false;
  // The daily recap can run: its mode is cloud, or local with the active chat model's file there.
  bool recap_job = false;
  // The activity summaries can run by their setting, the recap mode and the local model; they also need
  // the Time machine's capture, which the report reads itself.
  bool activity_job = false;
  std::optional<std::uint16_t> bridge_port{};
  // The provider and model that embed the memory when they are not the on-device ones ("acme", "m").
  std::optional<std::pair<std::string, std::string>> embedding_provider{};
};

struct HarnessFacts {
  std::optional<HarnessRecord> record{};
  std::optional<std::chrono::milliseconds> age{};
};

// The Time machine as the report reads it: the capture switch, the capture pause, the audio capture.
struct TimelineFacts {
  bool capture_on = false;
  bool paused = false;
  AudioCaptureSnapshot audio{};
};

// What the report learns from subsystems built after this one; handed over at start-up. A source left
// empty reports the state of a subsystem that is not running.
struct StatusFactSources {
  std::function<MemoryFacts(const platform::framework::AppHandle&)> memory;
  std::function<Result<bool>(const platform::framework::AppHandle&)> launch_at_login;  // blocking
  std::function<McpRegistrationOutcome()> mcp_registration;                             // blocking
  std::function<HarnessFacts(const platform::framework::AppHandle&)> harness;
  // The messaging channels' status object, or its error text.
  std::function<Task<Result<nlohmann::json>>()> messaging;
  // The Google services' cached status: an object of the three records, or a text why there is none.
  std::function<Task<nlohmann::json>(platform::framework::AppHandle)> google;
  std::function<std::optional<std::string>()> update_endpoint;
  // The computer-use capability check (blocking).
  std::function<CuaProbeResult()> ui_automation;
  // Read when the report begins (capturing: on and not paused) and again for the audio item.
  std::function<TimelineFacts()> timeline;
  // Whether the embedding settings file exists but could not be read; none: it reads as readable.
  std::function<bool()> embedding_settings_unreadable;
  // The screen text recognizer's check (blocking): its language, or why it cannot recognize.
  std::function<OcrProbeResult()> ocr;
  // The browser channel: its hub, the host manifest written last, the extension's folder (a few small
  // file reads).
  std::function<BrowserChannelFacts(const platform::framework::AppHandle&)> browser_channel;
  // The replay's own reading of a saved workflow's workflow.json (pure); none: only its shape is checked.
  WorkflowSidecarCheck workflow_sidecar;
};
struct StatusState;

[[nodiscard]] Task<Result<SystemStatus>> build_system_status_report(platform::framework::AppHandle app,
                                                                   std::shared_ptr<StatusState> state);

// The command's body: a fresh report on the application's status state as JSON, or the builder's text
// unchanged.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> get_system_status(platform::framework::AppHandle app);

// One report after `first_publication`, then one `publication_period` after each cycle ended; failures
// only on standard error.
[[nodiscard]] Task<void> publish_status_periodically(platform::framework::AppHandle app,
                                                     std::shared_ptr<StatusState> state);

}  // namespace tavrin::status
