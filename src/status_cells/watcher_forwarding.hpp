// The callback of the vault's debounced watchers: a watcher error goes on the watcher's status cell, a
// batch of changed paths goes, without waiting, to the task that processes it. It runs on the watcher's
// own thread, so it does nothing else.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::status {

// Hands a non-empty batch on; a receiving task that has gone drops it.
using PathBatchSink = std::function<void(std::vector<std::filesystem::path>)>;

void forward_watcher_events(std::string_view cell, const PathBatchSink& sink,
                            Result<std::vector<std::filesystem::path>> result);

}  // namespace tavrin::status
