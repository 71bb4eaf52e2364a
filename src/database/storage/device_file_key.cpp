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

std::optional<fs::path> folder_of(const KeyLocation& location) {
  if (location.key_folder.empty()) return key_folder();
  if (!location.key_folder.is_absolute()) return std::nullopt;
  return location.key_folder;
}

Result<std::string> read_or_create_id(DeviceFileKey& keys, const fs::path& folder) {
  fs::path id_path = folder / "file-key-id";
  auto stored = read_state_file(id_path, 4096);
  if (stored) {
    // Only the form this system writes is accepted: the sealed file header has room for exactly
    // 36 characters, so an identifier in another spelling would seal files that never open again.
    if (is_valid_utf8(*stored) && is_canonical_key_id(*stored)) {
      auto context = keys.context(*stored);
      if (context) return *stored;
      if (context.error().locked) return fail(std::string(context.error().text()));
    }
  } else if (!is_not_found(stored.error()) && stored.error().code() != "file_too_large") {
    // Content too long to be an identifier is no identifier either, and is replaced like one.
    return fail("Cannot read file key metadata");
  }

  // The data-protection key comes first: without a usable identifier nothing sealed here can be found, so a
  // missing key may be made now; once the identifier is written, a missing key means sealed files whose key is
  // lost, and sealing refuses to make another.
  if (auto ready = platform::data_protection_available([] { return false; }, keys.location().protection_key_file);
      !ready) {
    return fail(std::move(ready).error().message());
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string id, new_key_id());
  if (auto context = keys.context(id); !context) return fail(std::string(context.error().text()));
  TAVRIN_RETURN_IF_ERROR(write_private_file(id_path, byte_view(id), keys.location().key_folder));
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

bool sealed_data_may_exist(const KeyLocation& location) {
  auto folder = folder_of(location);
  if (!folder) return true;
  struct stat st {};
  return ::lstat((*folder / "file-key-id").c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<fs::path> key_folder() {
  auto root = platform::app_data_root();
  if (!root || !root->is_absolute()) return std::nullopt;
  return *root;
}

std::optional<fs::path> DeviceFileKey::key_folder() const { return folder_of(location_); }

std::expected<FileKeyContext, ProtectedDataError> DeviceFileKey::context(std::string_view key_id) {
  std::lock_guard lock(context_mutex_);
  if (auto it = contexts_.find(key_id); it != contexts_.end()) return it->second;
  auto key = credential_key_from_id(key_id, location_);
  if (!key) return std::unexpected(ProtectedDataError{.locked = false});
  contexts_.emplace(std::string(key_id), *key);
  return *key;
}

Result<std::string> DeviceFileKey::id() {
  auto folder = key_folder();
  if (!folder) return fail("App directory unavailable");
  {
    std::lock_guard lock(id_mutex_);
    if (auto it = ids_.find(*folder); it != ids_.end()) return it->second;
  }
  // A data folder kept elsewhere through a link of its own is made private where the link leads.
  if (!platform::make_private_dir_through_link(*folder)) return fail("Cannot create key directory");

  Result<platform::UniqueFd> opened = platform::open_lock_file(*folder / "file-key.lock", platform::LockOpen::create);
  if (!opened) return fail("Cannot open key lock");
  platform::UniqueFd lock_fd = std::move(*opened);
  // An OFD lock: it excludes other threads of this process as well as other processes.
  if (!platform::lock_exclusive(lock_fd.get())) return fail("Cannot lock file key");
  auto id = read_or_create_id(*this, *folder);
  lock_fd.reset();  // closing releases the lock
  if (!id) return id;

  std::lock_guard lock(id_mutex_);
  return ids_.try_emplace(*folder, std::move(*id)).first->second;
}

DeviceFileKey& user_device_file_key() {
  // One for the process: sealing runs in every subsystem and helper mode, and the identifier and the
  // contexts it caches live as long as the process.
  static DeviceFileKey keys;
  return keys;
}

Result<std::string> device_file_key_id() { return user_device_file_key().id(); }

std::expected<FileKeyContext, ProtectedDataError> file_key_context(std::string_view key_id) {
  return user_device_file_key().context(key_id);
}

}  // namespace tavrin::database::storage
