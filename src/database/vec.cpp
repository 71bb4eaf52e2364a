#include "database/vec.hpp"

#include "platform/system.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <system_error>

namespace tavrin::database {

Result<std::filesystem::path> default_vec_library_path() {
  if (const char* overridden = std::getenv(kVecLibraryEnv); overridden != nullptr && *overridden != '\0') {
    return std::filesystem::path(overridden);
  }
  TAVRIN_ASSIGN_OR_RETURN(auto exe, platform::current_executable(), "Cannot locate the running program");
  return exe.parent_path() / "vec0.so";
}

Status register_vec_extension_from(const std::filesystem::path& library) {
  // The library stays loaded for the life of the process: connections call into it.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(Error(why ? why : "dlopen failed")
                    .add_context("Cannot load the vector search library " + library.string()));
  }
  void* init = dlsym(handle, "sqlite3_vec_init");
  if (init == nullptr) {
    return fail("The vector search library " + library.string() + " has no sqlite3_vec_init");
  }
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
  if (rc != SQLITE_OK) {
    return fail(Error(sqlite3_errstr(rc))
                    .add_context("Cannot register the vector search library " + library.string()));
  }
  return {};
}

Status register_vec_extension() {
  // SQLite's auto-extension list is the process's: the library is loaded and registered once, and every
  // later caller gets the outcome of that one attempt.
  static const Status registered = []() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto library, default_vec_library_path());
    return register_vec_extension_from(library);
  }();
  return registered;
}

}  // namespace tavrin::database
