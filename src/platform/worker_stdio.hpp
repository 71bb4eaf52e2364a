// Standard input and output of an extraction worker process: the whole input with a size cap, and the
// result written out completely. Both retry interrupted calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform {

// Reads standard input to its end, but never more than `max_bytes`: a caller that passes its limit + 1
// learns from the size alone whether the input was too large.
[[nodiscard]] Result<std::string> read_stdin_capped(uint64_t max_bytes);

// Writes all of `bytes` to standard output.
[[nodiscard]] Status write_stdout_all(std::string_view bytes);

}  // namespace tavrin::platform
