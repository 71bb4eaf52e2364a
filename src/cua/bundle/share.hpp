// Handing a workflow bundle to the system share sheet. Sharing builds the bundle in the profile's
// `cache/share` and requests the sheet on the UI thread; the command returns at once and the interface
// learns the outcome from `workflow:share-finished` (true when a sheet was shown). Linux has no share
// sheet, so there the event carries false and the failure goes to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/sanitize.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kShareFinishedEvent = "workflow:share-finished";

// The file's name without its last extension ("w" for "w.tavrinworkflow"), or "Tavrin workflow" for a
// path without one.
std::string share_sheet_title(const std::filesystem::path& path);

// The standard-error line of a failed share: "cua: share sheet failed: " and the platform's message with its
// code in parentheses ("... (0x80004001)"), or the code alone when there is no message.
std::string share_failure_line(const Error& error);

// Checks that a file is there ("nothing to share at <path>", for a folder too) and the window ("no native
// window: <reason>", with `window_missing` the reason when there is none), then posts the share to the UI
// thread ("share sheet: <reason>" when that fails). The posted task logs "cua: share sheet failed: <error>" and emits the event.
[[nodiscard]] Status show_share_sheet(const platform::framework::AppHandle& app,
                                      std::optional<std::string> window_missing, const std::filesystem::path& path);

// Exports the workflow into the share folder (old bundles pruned), requests the sheet for it and
// answers the bundle's path.
[[nodiscard]] Result<std::filesystem::path> share_workflow_skill(const platform::framework::AppHandle& app,
                                                                 std::optional<std::string> window_missing,
                                                                 std::string_view name,
                                                                 const std::vector<Redaction>& redactions);

}  // namespace tavrin::cua
