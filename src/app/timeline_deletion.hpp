// Deleting the Time machine's data takes two steps across a restart: a request writes the marker
// <profile>/timeline/.timeline-delete-pending (the contents "pending"), and the next start-up detaches
// and removes the data folder before anything opens it (complete_pending_timeline_deletion, setup.hpp).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::app {

inline constexpr std::string_view kTimelineDeletePendingMarker = ".timeline-delete-pending";
inline constexpr std::string_view kTimelineDetachedPrefix = "data.deleting-";

// The folders directly in `timeline` whose names begin with "data.deleting-" (real folders only, never
// links), in listing order. A missing folder has none.
[[nodiscard]] Result<std::vector<std::filesystem::path>> find_detached_timeline_folders(const std::filesystem::path& dir);

// Writes the request marker. A marker already there is success at once; detached folders of an earlier
// deletion are removed first, and while one cannot be, no marker is written. Failures carry the context
// the interface is told (for example "write Time machine deletion marker").
[[nodiscard]] Status request_timeline_deletion();

}  // namespace tavrin::app
