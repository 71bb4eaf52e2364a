// Memory folders: the memory root of the signed-in account, the vault folders under it, the checks that
// turn a vault name or a path from the interface into a folder, the `VaultHandle` that pairs a vault
// folder with its memory index, and the four read-only commands with which the interface browses
// vaults. The commands work on the files directly; none needs the memory runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/vault/recent_writes.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

// A listing holds at most this many entries; a log page at most kMaxLogPage events (kDefaultLogPage
// when no limit is given).
inline constexpr std::size_t kMaxDirEntries = 5000;
inline constexpr std::uint32_t kMaxLogPage = 500;
inline constexpr std::uint32_t kDefaultLogPage = 100;

// <current account profile>/memory; fails with the account error's text.
[[nodiscard]] Result<std::filesystem::path> memory_root_dir();

// The folder of vault `name` under the memory root: one plain folder name (not empty, no "/" or "\",
// not "..", no leading ".") that exists. "invalid vault name: <name>", "vault not found: <name>".
[[nodiscard]] Result<std::filesystem::path> memory_dir_child(std::string_view name);

// `relative` resolved under `root` by the storage-path rules (portable components, no escape, no
// dangling link); the resolver's error text is the error.
[[nodiscard]] Result<std::filesystem::path> checked_storage_path(const std::filesystem::path& root,
                                                                 std::string_view relative);

// One vault as the vault code sees it.
struct VaultHandle {
  database::vault::Db db;
  std::filesystem::path root;
  std::string name;  // the folder's name when it is valid UTF-8, else "default"
  // The program's own recent writes: the memory runtime hands out its one record, so that the watcher
  // knows the echoes of the writes and scans made through any of its handles.
  std::shared_ptr<vault::RecentWrites> own_writes = std::make_shared<vault::RecentWrites>();
  // The application that hears of the vault's changes ("memory:vault-changed"); none: nobody does.
  std::optional<platform::framework::AppHandle> app = std::nullopt;
  // Requested when the runtime shuts down: a page parse in progress gives up rather than hold the quit.
  std::stop_token stop = {};
};

// A handle with a record of its own and no application, for work that writes no page or whose writes
// nobody watches. Its root is `root` with every link resolved (as given when it does not resolve);
// its name is taken from `root` as given.
VaultHandle new_vault_handle(database::vault::Db db, std::filesystem::path root);
// `base` (its index, record of own writes and application) on the vault folder `folder`.
VaultHandle vault_handle_for(const VaultHandle& base, const std::filesystem::path& folder);

// The display title of a page without one: the slug's last component, "-" and "_" as spaces, trimmed,
// each word's first character upper-cased; "Untitled" when nothing is left.
std::string title_from_slug(std::string_view slug);

namespace folders_impl {
// `text` lower-cased by Unicode's case mappings, character by character.
std::string lower_text(std::string_view text);
}  // namespace folders_impl

// The commands' answers. Failures are the one text the interface shows.
[[nodiscard]] Result<nlohmann::ordered_json> memory_list_vaults();
[[nodiscard]] Result<nlohmann::ordered_json> memory_list_dir(std::string_view vault, std::string_view rel_path);
[[nodiscard]] Result<nlohmann::ordered_json> memory_list_logs(std::string_view vault,
                                                              const std::optional<std::string>& before,
                                                              std::optional<std::uint32_t> limit);
[[nodiscard]] Result<nlohmann::ordered_json> memory_read_attachment(std::string_view vault, std::string_view path);

namespace folders_impl {
// Unicode lower case of each character (full mapping for U+0130).
std::string lower_text(std::string_view text);
// A Unicode letter or digit.
bool is_letter_or_digit(char32_t c);
}  // namespace folders_impl

}  // namespace tavrin::memory
