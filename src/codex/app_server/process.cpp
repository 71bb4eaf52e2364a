#include "codex/app_server/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "codex/app_server/containment.hpp"
#include "codex/runtime_pin_config.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "database/storage/storage_path.hpp"
#include "models/install/archive.hpp"

namespace tavrin::codex {
namespace fs = std::filesystem;

namespace {
namespace process_impl {

std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// An entry path that stays inside the destination: relative, without "." or ".." parts.
bool is_safe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

// No folder between the destination and the entry may be a link: an earlier entry could have planted one.
bool passes_no_link(const fs::path& destination, std::string_view relative) {
  fs::path walk = destination;
  const fs::path rel(relative);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) break;
    walk /= *it;
    std::error_code ec;
    const auto status = fs::symlink_status(walk, ec);
    if (!ec && fs::is_symlink(status)) return false;
  }
  return true;
}

}  // namespace process_impl
}  // namespace

std::string_view pinned_runtime_version() { return runtime_pin_config::kVersion; }

std::optional<PackageManifest> read_codex_package_manifest(const fs::path& folder) {
  auto text = read_state_file(folder / "codex-package.json", 1 << 20);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& object = *parsed;
  PackageManifest manifest;
  try {
    const auto& layout = object.at("layoutVersion");
    if (!layout.is_number_unsigned() || layout.get<uint64_t>() > 1) return std::nullopt;
    manifest.layout_version = layout.get<uint32_t>();
    if (!object.at("version").is_string() || !object.at("entrypoint").is_string()) return std::nullopt;
    manifest.version = object.at("version").get<std::string>();
    manifest.entrypoint = object.at("entrypoint").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  bool wrong_type = false;
  manifest.target = optional_text_member(object, "target", wrong_type).value_or("");
  manifest.path_dir = optional_text_member(object, "pathDir", wrong_type);
  manifest.resources_dir = optional_text_member(object, "resourcesDir", wrong_type);
  if (wrong_type) return std::nullopt;

  std::vector<std::string> paths = {manifest.entrypoint};
  if (manifest.path_dir) paths.push_back(*manifest.path_dir);
  if (manifest.resources_dir) paths.push_back(*manifest.resources_dir);
  for (const auto& path : paths) {
    if (!database::storage::check_portable_relative_path(path)) return std::nullopt;
  }
  if (!folder.is_absolute()) return std::nullopt;
  for (const auto& path : paths) {
    if (!database::storage::resolve_storage_path(folder, path)) return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(folder / fs::path(manifest.entrypoint), ec)) return std::nullopt;
  manifest.folder = folder;
  return manifest;
}

std::optional<PackageManifest> read_pinned_codex_runtime(const CodexRuntimeLayout& layout) {
  auto manifest = read_codex_package_manifest(layout.package_root / "runtime" / std::string(pinned_runtime_version()));
  if (!manifest || manifest->version != pinned_runtime_version()) return std::nullopt;
  // A package built for another platform (a data folder carried over from another machine) cannot run
  // here; the installer replaces it the same way.
  if (!manifest->target.empty() && manifest->target != runtime_pin_config::kTarget) return std::nullopt;
  return manifest;
}

nlohmann::ordered_json codex_runtime_install_state() {
  bool ready = false;
  if (auto layout = codex_runtime_root()) ready = read_pinned_codex_runtime(*layout).has_value();
  nlohmann::ordered_json record;
  record["id"] = "codex";
  record["name"] = "Codex";
  record["status"] = ready ? "ready" : "missing";
  record["version"] = std::string(pinned_runtime_version());
  record["models"] = nlohmann::ordered_json::array();
  record["default_model"] = nullptr;
  record["default_reasoning_effort"] = nullptr;
  nlohmann::ordered_json capabilities;
  for (const char* name : {"interactive_permissions", "clarifying_questions", "image_attachments", "file_attachments",
                           "partial_messages"}) {
    capabilities[name] = true;
  }
  record["capabilities"] = std::move(capabilities);
  return record;
}

AppServerLaunch resolve_app_server_path(const CodexRuntimeLayout& layout, std::string router_key) {
  AppServerLaunch launch{.layout = layout, .router_key = std::move(router_key)};
  if (const char* override_path = std::getenv("TAVRIN_CODEX_APP_SERVER")) {
    launch.executable = override_path;
    launch.managed = false;
    return launch;
  }
  if (auto manifest = read_pinned_codex_runtime(layout)) {
    launch.executable = manifest->folder / fs::path(manifest->entrypoint);
    if (manifest->path_dir) launch.path_folder = manifest->folder / fs::path(*manifest->path_dir);
    return launch;
  }
  launch.executable = layout.package_root / "runtime" / std::string(pinned_runtime_version()) / "bin" / "codex";
  return launch;
}

std::shared_ptr<CodexRuntimeState> new_harness_state(const CodexRuntimeLayout& layout, fs::path receipt_root,
                                                     std::string router_key) {
  auto state = std::make_shared<CodexRuntimeState>();
  state->receipt_root = std::move(receipt_root);
  state->launch = resolve_app_server_path(layout, std::move(router_key));
  return state;
}

std::string prepend_to_path(const fs::path& folder) {
  const std::string first = folder.string();
  // A PATH entry cannot hold the separator at all.
  if (first.find(':') != std::string::npos) return first;
  std::string joined = first;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const auto colon = rest.find(':');
      joined += ':';
      joined += rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return joined;
}

Status send_notification(AppServerWriterQueue& writer, std::string_view method, const nlohmann::json& params) {
  std::string line;
  try {
    nlohmann::ordered_json message;
    message["method"] = std::string(method);
    message["params"] = params;
    line = message.dump();
  } catch (const std::exception& e) {
    return fail("serialize " + std::string(method) + ": " + e.what());
  }
  if (!writer.push(std::move(line))) return fail("writer closed");
  return {};
}

void record_runtime_exit(RestartBackoff& backoff, std::chrono::steady_clock::time_point now) {
  if (!backoff.last_connected || now - *backoff.last_connected < std::chrono::seconds(30)) {
    if (backoff.failures != UINT64_MAX) ++backoff.failures;
  } else {
    backoff.failures = 0;
  }
  backoff.last_connected.reset();
}

std::chrono::milliseconds restart_delay(uint64_t count) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kDelays[] = {milliseconds(0), milliseconds(250), milliseconds(500),
                                             milliseconds(1000), milliseconds(2000), milliseconds(4000)};
  return kDelays[std::min<uint64_t>(count, 5)];
}

Status unpack_codex_package(const fs::path& archive_path, const fs::path& requested, const UnpackLimits& limits) {
  std::error_code ec;
  fs::create_directories(requested, ec);
  if (ec) return fail("create " + requested.string() + ": " + ec.message());
  // Written through its resolved path: libarchive's link check then meets no link among the destination's
  // own ancestors (those are the user's business) and refuses only links inside it.
  const fs::path destination = fs::canonical(requested, ec);
  if (ec) return fail("create " + requested.string() + ": " + ec.message());
  std::FILE* file = std::fopen(archive_path.c_str(), "rb");
  if (file == nullptr) return fail(errno_error("open " + archive_path.string(), errno).what());
  std::fclose(file);

  const auto unpack_error = [](std::string text) { return fail("unpack the Codex package: " + std::move(text)); };
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entry paths are also checked here, so a refusal names the entry.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return unpack_error(process_impl::archive_error_text(reader.get()));
  }
  // The package is a gzip stream; libarchive would also read an uncompressed tar.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return unpack_error("invalid gzip header");
  uint64_t entries = 0;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return unpack_error(process_impl::archive_error_text(reader.get()));
    if (++entries > limits.max_entries) return unpack_error("too many entries");
    const char* name = archive_entry_pathname(entry);
    const std::string path = name != nullptr ? name : "";
    if (!process_impl::is_safe_entry_path(path) || !process_impl::passes_no_link(destination, path)) {
      return unpack_error("entry leaves the destination: " + path);
    }
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) return unpack_error("hard link entry refused: " + path);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return unpack_error("special file entry refused: " + path);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      const std::string link = target != nullptr ? target : "";
      const std::string resolved = (fs::path(path).parent_path() / link).lexically_normal().string();
      if (link.empty() || link.front() == '/' || !process_impl::is_safe_entry_path(resolved) || resolved.starts_with("..")) {
        return unpack_error("link entry leaves the destination: " + path);
      }
    }
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
      total += static_cast<uint64_t>(archive_entry_size(entry));
      if (total > limits.max_total_bytes) return unpack_error("the package is too large");
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (destination / path).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return unpack_error(process_impl::archive_error_text(writer.get()));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      uint64_t written = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return unpack_error(process_impl::archive_error_text(reader.get()));
        written += size;
        if (written > limits.max_total_bytes) return unpack_error("the package is too large");
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return unpack_error(process_impl::archive_error_text(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return unpack_error(process_impl::archive_error_text(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return unpack_error(process_impl::archive_error_text(writer.get()));
  if (auto leaving = models::install::first_link_leaving(destination)) {
    return unpack_error("link entry leaves the destination: " + leaving->string());
  }
  return {};
}

}  // namespace tavrin::codex
