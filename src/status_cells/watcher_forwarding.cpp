#include "status_cells/watcher_forwarding.hpp"

#include "status_cells/cells.hpp"

namespace tavrin::status {

void forward_watcher_events(std::string_view cell, const PathBatchSink& sink,
                            Result<std::vector<std::filesystem::path>> result) {
  if (!result) {
    record_status_error(cell, result.error());
    return;
  }
  if (result->empty()) return;
  sink(std::move(*result));
}

}  // namespace tavrin::status
