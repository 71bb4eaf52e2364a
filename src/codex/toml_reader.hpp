// toml++ for reading TOML that a user may have edited. The library checks some of its own expectations about
// the input with assertions, which end the process on malformed text (or are assumed true in release
// builds); here they throw instead, so a broken file is a parse failure like any other.
#pragma once

#include <stdexcept>

#pragma push_macro("NDEBUG")
#undef NDEBUG
// A few of the checked expectations sit in functions that cannot throw; there a malformed file still ends
// the process, as the library's own assertion would.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : throw std::runtime_error("malformed TOML document"))
#include <toml++/toml.h>
#pragma GCC diagnostic pop
#pragma pop_macro("NDEBUG")
