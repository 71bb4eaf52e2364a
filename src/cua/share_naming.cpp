#include "cua/share_naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/recording_draft/storage.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

// Forgets the files of <profile>/cache/share older than a day, walking from the profile folder without
// following a link: a cache folder linked elsewhere must not lose its old files.
void prune_old_bundles(const fs::path& share, fs::file_time_type now) {
  const fs::path profile = share.parent_path().parent_path();
  platform::UniqueFd root(::open(profile.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;
  auto folder = platform::open_beneath(root.get(), fs::path(share.parent_path().filename()) / share.filename(),
                                       O_RDONLY | O_DIRECTORY);
  if (!folder) return;
  for (const std::string& name : platform::folder_entry_names(folder->get())) {
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    const auto modified = std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(at));
    if (modified > now) continue;
    // Exactly a day old stays.
    if (now - modified > kShareBundleLifetime) (void)::unlinkat(folder->get(), name.c_str(), 0);
  }
}

}  // namespace

Result<std::string> bundle_file_name(std::string_view name) { return suggested_bundle_name(name); }

Result<fs::path> write_share_bundle(const ShareBundleServices& services, std::string_view name,
                                    const nlohmann::json& options) {
  auto share = share_cache_dir();
  if (!share) return std::unexpected(share.error());
  if (auto made = ensure_private_dir(*share); !made) return std::unexpected(storage_io_error(made.error().what()));
  prune_old_bundles(*share, std::chrono::file_clock::from_sys(services.clock->system_now()));
  TAVRIN_ASSIGN_OR_RETURN(std::string file, bundle_file_name(name));
  if (!services.write_bundle) return std::unexpected(storage_agent_error("workflow bundles cannot be written here"));
  return services.write_bundle(name, *share / file, options);
}

}  // namespace tavrin::cua
