#include "cua/share_naming.hpp"

#include <system_error>

#include "core/files.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/recording_draft/storage.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

void prune_old_bundles(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) || entry_ec) continue;
    const fs::file_time_type modified = it->last_write_time(entry_ec);
    if (entry_ec || modified > now) continue;
    // Exactly a day old stays.
    if (now - modified > kShareBundleLifetime) fs::remove(it->path(), entry_ec);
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
