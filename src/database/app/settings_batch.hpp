// Several `settings` rows stored together: all land or none does.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

// Upserts each (key, value) pair in list order inside one "BEGIN IMMEDIATE" transaction, so a writer in
// another process cannot slip in between the rows. The first failing row rolls everything back and its
// error is answered. Runs inside an AppDatabase::call closure.
[[nodiscard]] Status put_settings_batch(Connection& conn,
                                        std::span<const std::pair<std::string, std::string>> entries);

}  // namespace tavrin::database::app
