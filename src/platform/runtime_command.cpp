#include "platform/runtime_command.hpp"

#include <string>

#include "core/ascii.hpp"
#include "platform/process.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;
namespace {

bool withheld_from_runtime(std::string_view name) {
  const std::string upper = ascii_upper(name);
  return upper.starts_with("DYLD_") || upper.starts_with("LD_") || upper == "ORT_DYLIB_PATH" ||
         upper == "GGML_BACKEND_PATH";
}

}  // namespace

Result<ProcessOptions> runtime_command(const fs::path& executable) {
  if (!executable.is_absolute()) return fail("runtime path must be absolute: " + executable.string());
  std::error_code ec;
  const fs::path canonical = fs::canonical(executable, ec);
  if (ec) return fail("resolve runtime: " + ec.message());
  if (!fs::is_regular_file(canonical, ec)) return fail("runtime path is not a file");
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return fail("runtime has no parent");

  ProcessOptions options{.program = canonical};
  options.cwd = canonical.parent_path();
  auto& env = options.env.emplace(process_environment());
  std::erase_if(env, [](const auto& entry) { return withheld_from_runtime(entry.first); });
  return options;
}

}  // namespace tavrin::platform
