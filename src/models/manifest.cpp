#include "models/manifest.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::models {
namespace fs = std::filesystem;
namespace {

// The manifest is three short ids; anything much larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::string manifest_value(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value).dump() : std::string("null");
}

Result<platform::UniqueFd> lock_data_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path target = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("{} cannot be reached: {}", folder.string(), ec.message()));
  return platform::lock_folder(target);
}

template <class Change>
void update_manifest(Change change) {
  auto path = manifest_path();
  Status written = fail("local_ai_home unavailable; can't persist manifest");
  if (path) {
    // The folder's lock: it holds between threads and between processes alike, as the file is theirs too.
    // A data folder kept elsewhere through a link of its own is locked where the link leads, so that every
    // writer meets on the same folder.
    const fs::path folder = path->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    Result<platform::UniqueFd> held =
        ec ? Result<platform::UniqueFd>(fail(fmt::format("create {}: {}", folder.string(), ec.message())))
           : lock_data_folder(folder);
    if (!held) {
      written = fail(held.error().what());
    } else {
      InstallManifest manifest = read_install_manifest(*path);
      change(manifest);
      written = write_install_manifest(*path, manifest);
    }
  }
  if (!written) log_warn("models", "manifest write failed: {}", written.error().what());
}

// A rename refused only for the moment: the target (or its folder) busy or held by someone else.
bool manifest_rename_may_pass_later(int err) { return err == EBUSY || err == ETXTBSY || err == EACCES; }

}  // namespace

std::optional<fs::path> manifest_path() {
  auto root = platform::app_data_root();
  if (!root) return std::nullopt;
  return *root / "state.json";
}

InstallManifest read_install_manifest(const fs::path& path) {
  auto text = read_state_file(path, kMaxManifestBytes);
  if (!text) return {};
  auto parsed = parse_json_strict(*text);  // a member given twice is refused here
  if (!parsed || !parsed->is_object()) return {};
  InstallManifest manifest;
  for (auto [key, member] : {std::pair{"runtime_version", &manifest.runtime_version},
                             std::pair{"chat_model_id", &manifest.chat_model_id},
                             std::pair{"embed_model_id", &manifest.embed_model_id}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *member = it->get<std::string>();
  }
  return manifest;
}

InstallManifest load_install_manifest() {
  auto path = manifest_path();
  return path ? read_install_manifest(*path) : InstallManifest{};
}

std::string serialize_install_manifest(const InstallManifest& manifest) {
  return fmt::format("{{\n  \"runtime_version\": {},\n  \"chat_model_id\": {},\n  \"embed_model_id\": {}\n}}",
                     manifest_value(manifest.runtime_version), manifest_value(manifest.chat_model_id),
                     manifest_value(manifest.embed_model_id));
}

Status write_install_manifest(const fs::path& path, const InstallManifest& manifest) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("create {}: {}", parent.string(), ec.message()));
  }
  const std::string text = serialize_install_manifest(manifest);
  fs::path temporary = path;
  temporary.replace_extension("json.tmp");

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    // Whatever holds the temporary's name (a link left there, say) is removed, so the next write can go
    // through.
    ::unlink(temporary.c_str());
    return fail(fmt::format("create {}: {}", temporary.string(), std::strerror(err)));
  }
  auto give_up = [&](std::string text_of_failure) -> Status {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(std::move(text_of_failure));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(fmt::format("write {}: {}", temporary.string(), std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return give_up(fmt::format("sync {}: {}", temporary.string(), std::strerror(errno)));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return give_up(fmt::format("atomic replace {} to {} failed: {}", temporary.string(), path.string(),
                               std::strerror(errno)));
  }
  ::close(fd);
  ignore_error(fsync_directory(parent.empty() ? fs::path(".") : parent),
               "the file is complete; the flush only guards the rename against a power cut");
  return {};
}

void record_runtime_version_in_manifest() {
  update_manifest([](InstallManifest& m) { m.runtime_version = std::string(kManifestRuntimeVersion); });
}

void record_runtime_install_in_manifest() {
  update_manifest([](InstallManifest& m) {
    m.runtime_version = std::string(kManifestRuntimeVersion);
    m.embed_model_id = std::string(kManifestEmbedModelId);
  });
}

void record_chat_model_in_manifest(std::string_view model_id) {
  update_manifest([model_id](InstallManifest& m) { m.chat_model_id = std::string(model_id); });
}

void clear_chat_model_in_manifest() {
  update_manifest([](InstallManifest& m) { m.chat_model_id.reset(); });
}

void clear_embed_model_in_manifest() {
  update_manifest([](InstallManifest& m) { m.embed_model_id.reset(); });
}

Task<Status> replace_with_retry(fs::path from, fs::path to, std::span<const std::chrono::milliseconds> retry_delays,
                               RenameCall rename_call) {
  for (std::size_t attempt = 1;; ++attempt) {
    if (rename_call(from.c_str(), to.c_str()) == 0) {
      ignore_error(fsync_directory(to.has_parent_path() ? to.parent_path() : fs::path(".")),
                   "the file is complete; the flush only guards the rename against a power cut");
      co_return Status{};
    }
    const int err = errno;
    if (manifest_rename_may_pass_later(err) && attempt <= retry_delays.size()) {
      co_await sleep_for(retry_delays[attempt - 1]);
      continue;
    }
    ::unlink(from.c_str());
    co_return fail(fmt::format("atomic replace {} to {} failed with OS code {} after {} attempt(s): {}",
                               from.string(), to.string(), err, attempt, std::strerror(err)));
  }
}

}  // namespace tavrin::models
