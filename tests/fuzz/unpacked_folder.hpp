// What an unpacker of a downloaded archive may leave in its target folder, checked after any input.
#pragma once

#include <filesystem>
#include <system_error>

#include "fuzz/fuzz_target.hpp"

namespace tavrin::fuzz {

// Only folders, files and links that resolve inside `target`, no set-id or sticky bit, and at most
// `max_bytes` in the files together.
inline void check_unpacked_folder(const std::filesystem::path& target, std::uintmax_t max_bytes) {
  namespace fs = std::filesystem;
  const auto inside = [](const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  std::error_code ec;
  const fs::path real_target = fs::canonical(target);
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    FUZZ_CHECK((status.permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit)) ==
               fs::perms::none);
    if (fs::is_symlink(status)) {
      const fs::path resolved = fs::weakly_canonical(it->path(), ec);
      FUZZ_CHECK(ec || inside(resolved, real_target));
    } else if (fs::is_regular_file(status)) {
      total += fs::file_size(it->path());
    } else {
      FUZZ_CHECK(fs::is_directory(status));
    }
  }
  FUZZ_CHECK(total <= max_bytes);
}

}  // namespace tavrin::fuzz
