// The receipts of the built-in example automations as the interface asks about them: which seeded
// examples still have their automation and have not been announced yet.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app::scheduled {

// The example ids seeded, not yet announced, whose automation still exists, in ascending text order.
[[nodiscard]] Result<std::vector<std::string>> pending_example_ids(database::Connection& conn);

}  // namespace tavrin::database::app::scheduled
