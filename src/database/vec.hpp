// sqlite-vec: the `vec0` virtual table for vector search. Its loadable library (vec0.so) sits beside
// the program and is registered as an SQLite auto-extension at start-up, before any database opens,
// so every later connection has `vec0`. Databases that don't use `vec0` open without it.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace tavrin::database {

// The environment variable that names another vec0.so (tests, development runs).
inline constexpr const char* kVecLibraryEnv = "TAVRIN_VEC0_PATH";

// $TAVRIN_VEC0_PATH when set, else vec0.so in the folder of the running executable.
[[nodiscard]] Result<std::filesystem::path> default_vec_library_path();

// Loads `library` and registers its sqlite3_vec_init for every connection opened afterwards.
// A missing or unusable library fails with an error that names the file.
[[nodiscard]] Status register_vec_extension_from(const std::filesystem::path& library);

// register_vec_extension_from(default_vec_library_path()), tried once in the process; later calls give that
// outcome again.
[[nodiscard]] Status register_vec_extension();

}  // namespace tavrin::database
