// What an agent-started replay adds to the run records: the refusal of a second pending run in words. The
// run itself is reserved, summarised and finished by the automation store.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tavrin::mcp {

// "This automation already has a run in progress. Stop it or wait for it to finish." for the refusal of a
// second pending run; the error's own text otherwise.
std::string run_conflict_message(const Error& error);

}  // namespace tavrin::mcp
