// The web cache: files of extracted page text and fetched images under the profile's `cache/web`
// folder, named "tavrin-web-<six random characters>.<extension>", written one at a time and pruned after
// each write (a week's age, then the oldest until the folder fits its size).
//
//   Result<std::string> path = save_to_web_cache(text, "txt");
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::web {

struct WebCacheLimits {
  std::chrono::seconds max_age{604'800};
  std::uint64_t max_total_bytes = 268'435'456;
  // The files' ages are read against its wall time.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

inline constexpr std::uint64_t kWebCacheMaxFileBytes = 268'435'456;

// `cache/web` inside the current profile folder; the account's text when there is no current profile.
[[nodiscard]] Result<std::filesystem::path> web_cache_dir();

// Saves `content` as a new file of `extension` (1 to 10 ASCII letters or digits) and answers its path.
// A failed write leaves no file behind.
[[nodiscard]] Result<std::string> save_to_web_cache(std::string_view content, std::string_view extension);

// Removes the cache files (regular files named "tavrin-web-…") other than `new_file` older than the
// age limit, then the oldest until the remaining files, `new_file` counted, fit the size limit.
[[nodiscard]] Status prune_web_cache(const std::filesystem::path& folder, const std::filesystem::path& new_file,
                                     const WebCacheLimits& limits = {});

}  // namespace tavrin::web
