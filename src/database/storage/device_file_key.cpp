#include "database/storage/device_file_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "core/files.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/utf8.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::storage {

namespace fs = std::filesystem;

namespace device_key_detail {

std::mutex g_id_mutex;
std::optional<std::string> g_id;  // guarded by g_id_mutex; the first identifier stored wins

std::mutex g_context_mutex;
std::map<std::string, FileKeyContext, std::less<>> g_contexts;  // guarded by g_context_mutex

// Under the lock: the stored identifier when usable, else a new one written to `file-key-id`.
Result<std::string> read_or_create_id(const fs::path& folder) {
  fs::path id_path = folder / "file-key-id";
  auto stored = read_state_file(id_path, 4096);
  if (stored) {
    // Only the form this system writes is accepted: the sealed file header has room for exactly
    // 36 characters, so an identifier in another spelling would seal files that never open again.
    if (is_valid_utf8(*stored) && is_canonical_key_id(*stored)) {
      auto context = file_key_context(*stored);
      if (context) return *stored;
      if (context.error().locked) return fail(std::string(context.error().text()));
    }
  } else if (!is_not_found(stored.error())) {
    return fail("Cannot read file key metadata");
  }

  // The data-protection key comes first: without a usable identifier nothing sealed here can be found, so a
  // missing key may be made now; once the identifier is written, a missing key means sealed files whose key is
  // lost, and sealing refuses to make another.
  if (auto ready = platform::data_protection_available([] { return false; }); !ready) {
    return fail(std::move(ready).error().message());
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string id, new_key_id());
  if (auto context = file_key_context(id); !context) return fail(std::string(context.error().text()));
  TAVRIN_RETURN_IF_ERROR(write_private_file(id_path, std::string_view(id)));
  return id;
}

}  // namespace device_key_detail

using namespace device_key_detail;

bool is_canonical_key_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool sealed_data_may_exist() {
  auto folder = key_folder();
  if (!folder) return true;
  struct stat st {};
  return ::lstat((*folder / "file-key-id").c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<fs::path> key_folder() {
  auto root = platform::app_data_root();
  if (!root || !root->is_absolute()) return std::nullopt;
  return *root;
}

std::expected<FileKeyContext, ProtectedDataError> file_key_context(std::string_view key_id) {
  std::lock_guard lock(g_context_mutex);
  if (auto it = g_contexts.find(key_id); it != g_contexts.end()) return it->second;
  auto key = credential_key_from_id(key_id);
  if (!key) return std::unexpected(ProtectedDataError{.locked = false});
  g_contexts.emplace(std::string(key_id), *key);
  return *key;
}

Result<std::string> device_file_key_id() {
  {
    std::lock_guard lock(g_id_mutex);
    if (g_id) return *g_id;
  }
  auto folder = key_folder();
  if (!folder) return fail("App directory unavailable");
  if (!platform::make_private_dir(*folder)) return fail("Cannot create key directory");

  platform::UniqueFd lock_fd(::open((*folder / "file-key.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd) return fail("Cannot open key lock");
  // An OFD lock: it excludes other threads of this process as well as other processes.
  if (!platform::lock_exclusive(lock_fd.get())) return fail("Cannot lock file key");
  auto id = read_or_create_id(*folder);
  lock_fd.reset();  // closing releases the lock
  if (!id) return id;

  std::lock_guard lock(g_id_mutex);
  if (!g_id) g_id = *id;
  return *g_id;
}

void reset_device_file_key_cache_for_testing() {
  std::lock_guard lock(g_id_mutex);
  g_id.reset();
}

}  // namespace tavrin::database::storage
