// The callback of the vault's debounced watchers: a watcher error goes on the watcher's status cell, a
// batch of changed paths goes, without waiting, to the task that processes it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::status {

// Hands a non-empty batch on; false when the receiving task has gone (the batch is then dropped).
using PathBatchSink = std::function<bool(std::vector<std::filesystem::path>)>;

void forward_watcher_events(std::string_view cell, const PathBatchSink& sink,
                            Result<std::vector<std::filesystem::path>> result);

}  // namespace tavrin::status
