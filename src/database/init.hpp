// Start-up of the database layer: the encrypting engine (before anything else touches SQLite), then
// sqlite-vec for every connection. Call once, early in main.
#pragma once

#include "core/error.hpp"

namespace tavrin::database {

// The engine's failure is returned first; a missing vec0 library is returned after the engine is
// up, so a caller may log it and go on (databases without `vec0` still open).
[[nodiscard]] Status initialize_sqlite();

}  // namespace tavrin::database
