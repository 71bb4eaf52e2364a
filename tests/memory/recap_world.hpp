// A recap test's memory runtime: the default vault with its index (VaultWorld) and a timeline database of
// its own, as the recap jobs receive them.
#pragma once

#include <optional>

#include "database/database_thread.hpp"
#include "memory/infra/runtime.hpp"
#include "vault_world.hpp"

namespace tavrin::memory::testing {

class RecapWorld : public VaultWorld {
 protected:
  void open_memory() {
    ASSERT_NO_FATAL_FAILURE(open_vault([](const nlohmann::json& p) { return p.dump(); }));
    auto timeline = database::DatabaseHandle::open((temp() / "timeline.sqlite").string());
    ASSERT_TRUE(timeline) << timeline.error().what();
    memory_.emplace(MemoryRuntime{*db_, std::move(*timeline), root(), {}});
  }

  std::optional<MemoryRuntime> memory_;
};

}  // namespace tavrin::memory::testing
