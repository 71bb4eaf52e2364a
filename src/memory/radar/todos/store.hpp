// Statements of the Radar to-do store on the memory database.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::todos {

// Adds a to-do the user or the agent created: kind "manual", already accepted, due all day when a due
// time is given, created, updated and decided at `now_ms`. Runs on the memory database's connection
// thread; answers the insert's error as it is.
[[nodiscard]] Status insert_manual_todo(database::Connection& conn, std::string_view id, std::string_view title,
                                        std::optional<std::int64_t> due_at, std::int64_t now_ms);

}  // namespace tavrin::memory::radar::todos
