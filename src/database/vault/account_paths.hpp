// The rule by which stored absolute paths follow an account's data when it moves: a path (or a file
// URL) under a moved location is re-rooted at that location's new place, once.
//
//   rewrite_account_path("/old/data/a.txt", {{"/old/data", "/new/data"}})  -> "/new/data/a.txt"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::database::vault {

// (old location, new location), both absolute.
using AccountPathMove = std::pair<std::string, std::string>;

// The rewritten text, or none when the text is not a path under an old location, already lies under a
// new location, climbs with "..", or is a file URL that does not convert. "/" separates components, and
// so does "\" in a path written the Windows way (a drive path, or one beginning with "\"); elsewhere a
// backslash is part of a name. Repeated separators and "." are ignored, drive letters compare without
// case. Among the old locations that hold the path the longest wins (the later on a tie). The rest of the path is joined
// with the new location's separator ("\" when it uses only that). A file URL comes back as a file URL.
std::optional<std::string> rewrite_account_path(std::string_view text, const std::vector<AccountPathMove>& moves);

// Rewrites every string value inside `document` (member names untouched). True when any changed.
bool rewrite_paths_in_json(nlohmann::json& document, const std::vector<AccountPathMove>& moves);

}  // namespace tavrin::database::vault
