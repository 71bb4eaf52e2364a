// What an agent-started replay adds to the run records: the refusal of a second pending run in words,
// and the run's summary. The run itself is reserved and finished by the automation store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::mcp {

// "This automation already has a run in progress. Stop it or wait for it to finish." for the refusal of a
// second pending run; the error's own text otherwise.
std::string run_conflict_message(const Error& error);

// Stores the run's summary text.
[[nodiscard]] Status set_run_summary(database::Connection& conn, std::int64_t run_id, std::string_view summary);

}  // namespace tavrin::mcp
