// What the status report learns from subsystems built after it (the memory runtime, the tray, the agent
// runtime host, the messaging channels, the updater), handed over in one record by the desktop start-up,
// which makes the report's state from it and gives it to the application.
//
//   auto missing = status::register_status_startup(app, {.memory = ..., .mcp_registration = ..., ...});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app.hpp"
#include "status/report.hpp"

namespace tavrin::status {

using StatusRegistrations = StatusFactSources;

// The names `register_status_startup` gives the members of the record.
inline constexpr std::string_view kMemoryFactsSeam = "the memory runtime facts of the status report";
inline constexpr std::string_view kLaunchAtLoginSeam = "the launch-at-login state of the status report";
inline constexpr std::string_view kMcpRegistrationSeam = "the MCP toolkit registration check of the status report";
inline constexpr std::string_view kHarnessSeam = "the agent runtime detection of the status report";
inline constexpr std::string_view kMessagingSeam = "the messaging channel status of the status report";
inline constexpr std::string_view kUpdateEndpointSeam = "the update feed endpoint of the status report";
inline constexpr std::string_view kGoogleStatusSeam = "the Google services' status of the status report";
inline constexpr std::string_view kUiAutomationSeam = "the computer-use capability check of the status report";
inline constexpr std::string_view kTimelineSeam = "the Time machine capture facts of the status report";
inline constexpr std::string_view kEmbeddingSettingsSeam = "the embedding settings check of the status report";
inline constexpr std::string_view kOcrCheckSeam = "the Time machine OCR check of the status report";
inline constexpr std::string_view kBrowserChannelSeam = "the browser channel facts of the status report";
inline constexpr std::string_view kWorkflowSidecarSeam = "the workflow sidecar reading of the status report";

// Makes the application's status state, on the real clocks and `timings`, with the record as its fact
// sources (an application that has one already keeps it), and answers the names of the members left out,
// each of which reports its subsystem as not running.
std::vector<std::string> register_status_startup(const platform::framework::AppHandle& app,
                                                 StatusRegistrations registrations, StatusTimings timings);

}  // namespace tavrin::status
