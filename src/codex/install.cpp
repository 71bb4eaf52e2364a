#include "codex/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/host_locks.hpp"
#include "codex/runtime_pin_config.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "models/install/archive.hpp"
#include "models/install/download.hpp"
#include "platform/framework/app.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex {
namespace fs = std::filesystem;

namespace {
namespace install_impl {

constexpr std::string_view kDefaultDownloadBase = "https://registry.npmjs.org";
constexpr std::string_view kInstallProgressComponent = "codex_runtime";
constexpr std::string_view kInstallStage = "Downloading the Codex runtime";

std::string error_text(const std::error_code& ec) { return ec.message(); }

// A fresh folder `<prefix><six random characters>` in `parent`, made with one mkdir (retried on a taken name).
Result<fs::path> make_fresh_folder(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6));
    fs::path candidate = parent / (std::string(prefix) + suffix);
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail("no free name");
}

// Deletes the folder on every way out; a failure to delete is ignored.
struct RemoveOnExit {
  fs::path folder;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// Where an unpacked archive keeps its package: at the top, or in the npm tarball's vendor folder of the
// target.
std::optional<PackageManifest> unpacked_package(const fs::path& unpacked, std::string_view target) {
  if (auto manifest = read_codex_package_manifest(unpacked)) return manifest;
  return read_codex_package_manifest(unpacked / "package" / "vendor" / std::string(target));
}

// The system's text of a failure that carries its error number, else the failure's own text.
std::string system_text(const Error& error) {
  if (error.code().starts_with("errno:")) return std::strerror(std::atoi(error.code().c_str() + 6));
  return error.what();
}

}  // namespace install_impl
}  // namespace

Result<RuntimePackage> runtime_package_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("a runtime package is an object");
  RuntimePackage package;
  for (auto [key, field] : {std::pair{"version", &package.version}, std::pair{"target", &package.target},
                            std::pair{"sha256", &package.sha256}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return fail(fmt::format("runtime package: {} must be a text", key));
    *field = it->get<std::string>();
  }
  return package;
}

std::string_view runtime_pin_text() { return runtime_pin_config::kPinJson; }

const std::map<std::string, std::string>& load_runtime_pin() {
  static const std::map<std::string, std::string> pin = [] {
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(runtime_pin_text());
    } catch (const std::exception&) {
      log_line(LogLevel::error, "", "bundled Codex runtime pin");
      std::abort();
    }
    std::map<std::string, std::string> map;
    const nlohmann::json packages = parsed.value("packages", nlohmann::json());
    if (!packages.is_object()) {
      log_line(LogLevel::error, "", "bundled Codex checksums");
      std::abort();
    }
    for (const auto& [target, digest] : packages.items()) {
      if (!digest.is_string()) {
        log_line(LogLevel::error, "", "bundled Codex checksums");
        std::abort();
      }
      map.emplace(target, digest.get<std::string>());
    }
    return map;
  }();
  return pin;
}

std::string_view build_runtime_target() { return runtime_pin_config::kTarget; }

Result<RuntimePackage> pinned_runtime_package() {
  const auto& pin = load_runtime_pin();
  auto it = pin.find(std::string(build_runtime_target()));
  if (it == pin.end()) return fail("unsupported Codex platform");
  return RuntimePackage{std::string(pinned_runtime_version()), std::string(build_runtime_target()), it->second};
}

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  std::array<uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t at = 0;
  for (;;) {
    if (index == parts.size()) return std::nullopt;
    const auto dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts[index++] = value;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (index != parts.size()) return std::nullopt;
  return RuntimeVersion{parts[0], parts[1], parts[2]};
}

Status validate_runtime_package(const RuntimePackage& package) {
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const bool ok = parse_runtime_version(package.version).has_value() && package.version.size() <= 40 &&
                  package.target == build_runtime_target() && package.sha256.size() == 64 &&
                  std::all_of(package.sha256.begin(), package.sha256.end(), is_hex);
  if (!ok) return fail("invalid Codex runtime requirement");
  return {};
}

std::string runtime_package_url(const RuntimePackage& package, std::optional<std::string> base_in) {
  std::string base(install_impl::kDefaultDownloadBase);
  // Like the model hosts, the package host can be moved at run time (a mirror, or a closed port in tests).
  if (const char* moved = std::getenv("TAVRIN_CODEX_DOWNLOAD_BASE"); moved != nullptr && *moved != '\0') {
    base = moved;
    while (base.ends_with('/')) base.pop_back();
  }
  if (base_in) base = std::move(*base_in);
  // The runtime's npm package for this build's target (x86_64 Linux) is published as "-linux-x64".
  return fmt::format("{}/@openai/codex/-/codex-{}-linux-x64.tgz", base, package.version);
}

Task<Status> install_runtime_package(const platform::framework::AppHandle& app, fs::path root, RuntimePackage package) {
  if (Status valid = validate_runtime_package(package); !valid) co_return valid;
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<CodexHostLocks> locks, host_locks_of(app));
  auto locking = locks->runtime_install.lock();
  AsyncMutex::Lock held = co_await std::move(locking);

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) co_return fail("create Codex runtime directory: " + install_impl::error_text(ec));

  const fs::path version_folder = root / "runtime" / package.version;
  if (auto installed = read_codex_package_manifest(version_folder)) {
    if (installed->version == package.version && installed->target == package.target) co_return Status();
    co_return fail("installed Codex package does not match the required version/platform");
  }

  const std::shared_ptr<RuntimeDownloadSource> download_source = app.try_state<RuntimeDownloadSource>();
  auto staging = install_impl::make_fresh_folder(root, ".install-");
  if (!staging) co_return fail("create Codex staging directory: " + staging.error().what());
  // Declared after `held`, so the folder is gone before the lock is released.
  install_impl::RemoveOnExit cleanup{*staging};
  const fs::path archive = *staging / "package.tar.gz";
  const fs::path unpacked = *staging / "package";

  models::install::FileDownloadRequest request{
      .url = runtime_package_url(package, download_source ? std::optional(download_source->base) : std::nullopt),
      .destination = archive,
      .stage_label = std::string(install_impl::kInstallStage),
      .integrity = models::install::Sha256Integrity{package.sha256},
      .progress = {.component = std::string(install_impl::kInstallProgressComponent)},
      .percent_base = 0,
      .percent_span = 90,
  };
  Task<Status> downloading = models::install::download_to_file(app, std::move(request));
  if (Status downloaded = co_await std::move(downloading); !downloaded) co_return downloaded;

  // Unpacked only now that its digest matched the pin.
  auto unpack = [archive, unpacked] { return unpack_codex_package(archive, unpacked); };
  Status unpack_result;
  try {
    Task<Status> unpacking = run_blocking(std::move(unpack));
    unpack_result = co_await std::move(unpacking);
  } catch (const std::exception& e) {
    co_return fail(std::string("the unpack task failed: ") + e.what());
  }
  if (!unpack_result) co_return unpack_result;

  auto manifest = install_impl::unpacked_package(unpacked, package.target);
  if (!manifest) co_return fail("the downloaded package has no readable codex-package.json");
  if (manifest->version != package.version || manifest->target != package.target) {
    co_return fail(fmt::format("the package reports version {} / {} but {} / {} was requested", manifest->version,
                               manifest->target, package.version, package.target));
  }
  // Only the package's own folder moves: a link out of it to elsewhere in the archive would point beside
  // the runtime folder once moved.
  if (auto leaving = models::install::first_link_leaving(manifest->folder)) {
    co_return fail("unpack the Codex package: link entry leaves the package folder: " + leaving->string());
  }
  if (fs::exists(version_folder, ec) || ec) {
    co_return fail("the Codex runtime directory is incomplete or already installed; quit Tavrin before repairing it");
  }
  fs::create_directories(version_folder.parent_path(), ec);
  if (ec) co_return fail(fmt::format("create {}: {}", version_folder.parent_path().string(), install_impl::error_text(ec)));
  fs::rename(manifest->folder, version_folder, ec);
  if (ec) co_return fail("move the runtime into place: " + install_impl::error_text(ec));
  co_return Status();
}

Task<Status> install_codex_runtime(const platform::framework::AppHandle& app) {
  auto layout = codex_runtime_root();
  if (!layout) co_return fail(layout.error().what());
  auto package = pinned_runtime_package();
  if (!package) co_return fail(package.error().what());
  const fs::path root = layout->package_root;
  Task<Status> installing = install_runtime_package(app, root, std::move(*package));
  if (Status installed = co_await std::move(installing); !installed) co_return installed;

  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<CodexHostLocks> locks, host_locks_of(app));
  auto locking = locks->runtime_install.lock();
  AsyncMutex::Lock held = co_await std::move(locking);
  auto prune = [root] { prune_codex_runtimes(root, pinned_runtime_version()); };
  try {
    Task<void> pruning = run_blocking(std::move(prune));
    co_await std::move(pruning);
  } catch (const std::exception&) {
    // The install stands whatever the prune did.
  }
  co_return Status();
}

void prune_codex_runtimes(const fs::path& root, std::string_view current_version) {
  const auto current = parse_runtime_version(current_version);
  if (!current) return;
  platform::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return;
  for (const std::string& name : platform::folder_entry_names(root_fd.get())) {
    if (name.starts_with(".remove-")) (void)platform::remove_tree_at(root_fd.get(), name);
  }

  // A runtime folder replaced by a link is not listed: the old versions would be taken, and deleted,
  // from wherever it points.
  auto runtime = platform::open_beneath(root_fd.get(), "runtime", O_RDONLY | O_DIRECTORY);
  if (!runtime) return;
  struct Candidate {
    RuntimeVersion version;
    std::string name;
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : platform::folder_entry_names(runtime->get())) {
    struct stat st {};
    if (::fstatat(runtime->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (name.starts_with(".repair-")) {
      (void)platform::remove_tree_at(runtime->get(), name);
      continue;
    }
    auto version = parse_runtime_version(name);
    if (version && *version < *current) candidates.push_back({*version, name});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.version != b.version ? a.version < b.version : a.name < b.name;
  });
  if (!candidates.empty()) candidates.pop_back();  // the newest older version stays
  for (const auto& candidate : candidates) {
    const auto report = [&](const std::string& why) {
      log_line(LogLevel::warn, "",
               fmt::format("codex: could not remove {}: {}", (root / "runtime" / candidate.name).string(), why));
    };
    auto removal = install_impl::make_fresh_folder(root, ".remove-");
    if (!removal) {
      report(removal.error().what());
      continue;
    }
    const std::string removal_name = removal->filename().string();
    platform::UniqueFd removal_fd(
        ::openat(root_fd.get(), removal_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!removal_fd || ::renameat(runtime->get(), candidate.name.c_str(), removal_fd.get(), "runtime") != 0) {
      report(std::strerror(errno));
      (void)platform::remove_tree_at(root_fd.get(), removal_name);
      continue;
    }
    if (Status removed = platform::remove_tree_at(root_fd.get(), removal_name); !removed) {
      report(install_impl::system_text(removed.error()));
    }
  }
}

}  // namespace tavrin::codex
