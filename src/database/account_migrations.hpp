// After an account's data tree has moved, the absolute paths its databases store still name the old
// places. rewrite_account_paths re-roots them, database by database, each in one transaction, on
// connections of its own (not the owners' shared handles).
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "database/vault/account_paths.hpp"

namespace tavrin::database {

// Visits data/app.sqlite, codex/state_5.sqlite, timeline/data/.db/timeline.sqlite and
// timeline/data/.db/recall.sqlite under `account_root` (missing files skipped) and rewrites the known
// path columns and the paths inside stored chat messages. Stops at the first database that fails with
// "Could not update file paths in <database>: <error>", that database rolled back and the ones before
// it kept.
[[nodiscard]] Status rewrite_account_paths(const std::filesystem::path& account_root,
                                           const std::vector<vault::AccountPathMove>& moves);

}  // namespace tavrin::database
