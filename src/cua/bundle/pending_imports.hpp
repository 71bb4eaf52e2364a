// Bundles the system opened with the program (a launch or a second launch's forwarded arguments) are
// imported before the interface asks for them; their {"stem", "deterministic"} records wait here, oldest
// first, until the interface takes them all at once. Managed on the app, one per process, never stored.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::cua {

class PendingWorkflowImports {
 public:
  void add(nlohmann::ordered_json imported) {
    std::lock_guard lock(mutex_);
    imports_.push_back(std::move(imported));
  }
  std::vector<nlohmann::ordered_json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(imports_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::ordered_json> imports_;  // guarded by mutex_
};

}  // namespace tavrin::cua
