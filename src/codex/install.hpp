// The pinned agent runtime and its install: the pin the program carries, the package record an install
// or a signed update names, its download address, and the install itself (check, lock, download with
// its digest, unpack, check again, promote by one rename), followed by the prune of older versions.
//
//   TAVRIN_ASSIGN_OR_RETURN(RuntimePackage package, pinned_runtime_package());
//   Status installed = co_await install_runtime_package(app, layout.package_root, package);
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::codex {

// One downloadable runtime package; also the JSON record a signed update names.
struct RuntimePackage {
  std::string version;
  std::string target;
  std::string sha256;
  friend bool operator==(const RuntimePackage&, const RuntimePackage&) = default;
};
// Reads {"version","target","sha256"}, each a text; nothing else is checked here.
[[nodiscard]] Result<RuntimePackage> runtime_package_from_json(const nlohmann::json& value);

struct RuntimeVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
};

// The pin as the program carries it (JSON text).
std::string_view runtime_pin_text();
// The pin's target -> digest map, built once.
const std::map<std::string, std::string>& load_runtime_pin();
// The only target this build runs.
std::string_view build_runtime_target();
// The pinned version and this build's target with the pin's digest; "unsupported Codex platform" when
// the pin has none for the target.
[[nodiscard]] Result<RuntimePackage> pinned_runtime_package();
// "invalid Codex runtime requirement" unless the version parses and has at most 40 bytes, the target is
// this build's and the digest is 64 hexadecimal digits.
[[nodiscard]] Status validate_runtime_package(const RuntimePackage& package);
// Three dot-separated runs of ASCII digits, each fitting 64 bits.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);
// Another host for the runtime packages, kept on the application (tests serve them from a loopback host):
// it replaces the scheme and host of every package URL the installs of that application fetch.
struct RuntimeDownloadSource {
  std::string base;
};
// Where the package's archive is downloaded from: `base` when given, else TAVRIN_CODEX_DOWNLOAD_BASE,
// else the registry.
std::string runtime_package_url(const RuntimePackage& package, std::optional<std::string> base = std::nullopt);

// Puts `package` into `<root>/runtime/<version>` unless a package of that version and target is already
// there. Failures are texts for the user; the staging folder is gone on every way out.
Task<Status> install_runtime_package(const platform::framework::AppHandle& app, std::filesystem::path root,
                                     RuntimePackage package);
// The pinned package into the runtime root, then the prune of older versions.
Task<Status> install_codex_runtime(const platform::framework::AppHandle& app);
// Removes old versions (all but the newest older than `current_version`), leftover removal folders and
// repair folders. Blocking; failures are lines on standard error.
void prune_codex_runtimes(const std::filesystem::path& root, std::string_view current_version);

}  // namespace tavrin::codex
