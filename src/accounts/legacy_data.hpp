// The once-only move of the single-user layout's data into the first account's profile: the data root's
// own data folders and files, and the home product folder ~/.tavrin (its browser-channel files stay),
// with the stored absolute paths rewritten afterwards. control/data-owner.json records which account
// received the data and whether the move finished; an unfinished move is repeated in full by the same
// account's next start, every step being safe to repeat.
//
//   Status moved = migrate_legacy_data("abc", {.is_valid_runtime_package = check});
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavrin::accounts {

// Whether an agent runtime package folder holds a usable manifest recording the folder's own name as
// its version. The runtime host owns the manifest; start-up hands its check over.
using RuntimePackageCheck = std::function<bool(const std::filesystem::path& folder)>;

struct LegacyDataMoveServices {
  // Empty: no runtime package in the shared folder is ever set aside.
  RuntimePackageCheck is_valid_runtime_package;
};

// (old place, new place), both absolute.
using PathPairs = std::vector<std::pair<std::string, std::string>>;

// The content of control/data-owner.json.
struct DataOwner {
  std::string user_id;
  bool complete = false;
};

// Errors: "Could not locate account storage", "Could not locate personal files", the file and parser
// errors of data-owner.json, and those of the steps below. What moved before a failure stays moved.
[[nodiscard]] Status migrate_legacy_data(std::string_view user_id, const LegacyDataMoveServices& services);

// Moves one file or folder tree by rename(2); a missing source is nothing to move. A folder onto a folder
// merges entry by entry; any other existing target fails with "Cannot move {from}: {to} already exists",
// a failed rename (another file system too) with "Could not move {from} to {to}: {error}".
[[nodiscard]] Status move_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the runtime packages of `from` into `to`; a valid package already in `to` stays, an invalid one
// gives way to a valid one and is set aside in `to`/.incomplete-XXXXXX.
[[nodiscard]] Status merge_runtime_packages(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const RuntimePackageCheck& is_valid_runtime_package);

// Rewrites moved paths inside memory/vaults.json, strategies.json and memory/*/sources.yaml of the
// profile; a file that does not parse is reported on standard error and left as it is.
[[nodiscard]] Status rewrite_optional_configs(const std::filesystem::path& profile, const PathPairs& pairs);

// Writes {"user_id":"<id>","complete":<bool>} owner-only, creating the folder.
[[nodiscard]] Status write_data_owner(const std::filesystem::path& path, const DataOwner& owner);

}  // namespace tavrin::accounts
