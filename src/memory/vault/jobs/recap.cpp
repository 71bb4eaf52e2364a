#include "memory/vault/jobs/recap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/account_context.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

namespace fs = std::filesystem;

std::string_view mode_text(TimelineRecapMode mode) {
  switch (mode) {
    case TimelineRecapMode::cloud:
      return "cloud";
    case TimelineRecapMode::off:
      return "off";
    case TimelineRecapMode::local:
      break;
  }
  return "local";
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("write", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_temporary(const fs::path& temporary, std::string_view text) {
  int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return fail(errno_error(fmt::format("create {}", temporary.string()), errno));
  auto written = [&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(write_all(raw, text));
    return fsync_file(raw);
  }();
  if (::close(raw) != 0 && written) written = fail(errno_error("close", errno));
  if (!written) written.error().add_context(fmt::format("write {}", temporary.string()));
  return written;
}

}  // namespace

std::optional<fs::path> timeline_recap_config_path() {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return std::nullopt;
  return *profile / "data" / "timeline-recap.json";
}

std::string timeline_recap_config_json(const TimelineRecapConfig& config) {
  nlohmann::ordered_json out;
  out["mode"] = mode_text(config.mode);
  if (config.activity_summaries_enabled) out["activity_summaries_enabled"] = *config.activity_summaries_enabled;
  out["cloud_target"] = config.cloud_target ? nlohmann::ordered_json(*config.cloud_target) : nullptr;
  if (const auto& date = config.last_recap_date) {
    out["last_recap_date"] = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date->year()),
                                         static_cast<unsigned>(date->month()), static_cast<unsigned>(date->day()));
  } else {
    out["last_recap_date"] = nullptr;
  }
  return out.dump(2);
}

Status save_timeline_recap_config(const TimelineRecapConfig& config) {
  auto path = timeline_recap_config_path();
  if (!path) return fail("Tavrin data directory unavailable; can't persist Time machine recap mode");
  const fs::path folder = path->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(errno_error(fmt::format("create {}", folder.string()), ec.value()));

  const fs::path temporary = fs::path(*path).replace_extension("json.tmp");
  if (auto written = write_temporary(temporary, timeline_recap_config_json(config)); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (auto renamed = durable_rename(temporary, *path); !renamed) {
    ::unlink(temporary.c_str());
    return fail(std::move(renamed.error()).add_context(fmt::format("rename {}", path->string())));
  }
  return {};
}

}  // namespace tavrin::memory::vault::jobs
