#include "memory/vault/jobs/recap.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/optional_text.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "models/chat_models.hpp"
#include "models/providers/registry.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

namespace fs = std::filesystem;
using infra::bridge::TimeSource;

constexpr std::int64_t kDaySeconds = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t day_number(std::chrono::year_month_day date) { return std::chrono::sys_days(date).time_since_epoch().count(); }

std::chrono::year_month_day date_of_day_number(std::int64_t days) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
}

std::chrono::year_month_day local_date(const TimeSource& time, std::int64_t unix_ms) {
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  return date_of_day_number(floor_div(seconds + time.offset_at(seconds), kDaySeconds));
}

// The instants (Unix seconds) at which the local clock reads `local_seconds`, earlier first: none in a
// skipped hour, two in a repeated one. The offsets a day either side straddle any change near it.
std::vector<std::int64_t> local_instants(const TimeSource& time, std::int64_t local_seconds) {
  std::vector<std::int64_t> out;
  for (std::int64_t probe : {local_seconds - kDaySeconds, local_seconds + kDaySeconds}) {
    const std::int64_t candidate = local_seconds - time.offset_at(probe);
    if (candidate + time.offset_at(candidate) == local_seconds &&
        std::find(out.begin(), out.end(), candidate) == out.end()) {
      out.push_back(candidate);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Exactly "%Y-%m-%d": four, two and two ASCII digits joined by hyphens, naming a day of the calendar.
Result<std::chrono::year_month_day> parse_date(const std::string& text) {
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail("invalid date");
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return fail("invalid date");
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m), std::chrono::day(*d)};
  if (!date.ok()) return fail("invalid date");
  return date;
}

// The settings file's path, its folder made; or why there is none.
Result<fs::path> writable_recap_config_path() {
  auto path = timeline_recap_config_path();
  if (!path) return fail("Tavrin data directory unavailable; can't persist Time machine recap mode");
  const fs::path folder = path->parent_path();
  // The account's data folder is the owner's alone, as when the account start-up makes it; kept elsewhere
  // through a link of its own, it is used where the link leads.
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir_through_link(folder), fmt::format("create {}", folder.string()));
  return *path;
}

// Every change of the file holds its folder's lock from its load to the end of its save, so two changes
// (of this process or another) never lose one another's field.
Status save_changed(const std::function<void(TimelineRecapConfig&)>& change) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, writable_recap_config_path());
  // A data folder kept elsewhere through a link of its own is locked where the link leads, so that every
  // writer meets on the same folder.
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return fail(errno_error(fmt::format("open {}", path.parent_path().string()), ec.value()));
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd held, platform::lock_folder(folder));
  TimelineRecapConfig config = load_timeline_recap_config();
  change(config);
  return save_timeline_recap_config(config);
}

// The text goes to timeline-recap.json.tmp beside the file, flushed, then renamed over it: a crash, or a
// failed write or rename, leaves the old settings (or the new), never a part of them. One fixed name, so
// a save cut short leaves one stale temporary that the next save truncates and moves into place.
Status replace_through_temporary(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary.replace_extension("json.tmp");
  const std::string write_step = fmt::format("write {}", temporary.string());
  Result<int> opened = open_regular_file_for_writing(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened) return fail(std::move(opened).error().add_context(write_step));
  const int fd = *opened;
  // Every step's cause, behind the one context of the temporary's write.
  Status written = [&]() -> Status {
    // A stale temporary from an older save may carry other permission bits.
    if (::fchmod(fd, 0600) != 0) return fail(errno_error("chmod", errno));
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error(std::strerror(errno), fmt::format("errno:{}", errno)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return fsync_file(fd);
  }();
  if (::close(fd) != 0 && written) written = fail(errno_error("close", errno));
  if (!written) return fail(std::move(written).error().add_context(write_step));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(errno_error(fmt::format("rename {}", path.string()), errno));
  }
  // The settings are in place once renamed; the folder's flush only makes that outlast a power cut.
  ignore_error(fsync_directory(path.parent_path()), "the rename is done");
  return {};
}

constexpr std::string_view kChooseSpecific = "Choose a specific cloud provider and model for daily recaps.";
constexpr std::string_view kProviderUnavailable =
    "The selected cloud provider is unavailable. Connect it or choose another model in Time Machine setup.";


// A mode's name in settings and commands, and in the log.
struct RecapModeNames {
  TimelineRecapMode mode;
  std::string_view text;
  std::string_view log_text;
};

constexpr RecapModeNames kRecapModeNames[] = {
    {TimelineRecapMode::local, "local", "Local"},
    {TimelineRecapMode::cloud, "cloud", "Cloud"},
    {TimelineRecapMode::off, "off", "Off"},
};

// Anything else reads as local, the first row.
const RecapModeNames& recap_mode_names(TimelineRecapMode mode) {
  for (const RecapModeNames& names : kRecapModeNames) {
    if (names.mode == mode) return names;
  }
  return kRecapModeNames[0];
}

}  // namespace

std::optional<TimelineRecapMode> parse_timeline_recap_mode(std::string_view text) {
  for (const RecapModeNames& names : kRecapModeNames) {
    if (names.text == text) return names.mode;
  }
  return std::nullopt;
}

Result<TimelineRecapMode> recap_mode_from_name(std::string_view text) {
  if (auto mode = parse_timeline_recap_mode(text)) return *mode;
  return fail("unknown variant `" + std::string(text) + "`, expected one of `cloud`, `local`, `off`");
}

std::string_view timeline_recap_mode_text(TimelineRecapMode mode) { return recap_mode_names(mode).text; }

std::string_view timeline_recap_mode_log_text(TimelineRecapMode mode) { return recap_mode_names(mode).log_text; }

bool effective_activity_summaries(const TimelineRecapConfig& config) {
  return config.activity_summaries_enabled.value_or(config.mode != TimelineRecapMode::cloud);
}

std::optional<fs::path> timeline_recap_config_path() {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "data" / "timeline-recap.json";
}

std::string recap_date_text(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string timeline_recap_config_json(const TimelineRecapConfig& config) {
  nlohmann::ordered_json out;
  out["mode"] = timeline_recap_mode_text(config.mode);
  if (config.activity_summaries_enabled) out["activity_summaries_enabled"] = *config.activity_summaries_enabled;
  out["cloud_target"] = config.cloud_target ? nlohmann::ordered_json(*config.cloud_target) : nullptr;
  out["last_recap_date"] =
      config.last_recap_date ? nlohmann::ordered_json(recap_date_text(*config.last_recap_date)) : nullptr;
  return out.dump(2);
}

Result<TimelineRecapConfig> parse_timeline_recap_config(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json doc, parse_json_strict(text));
  if (!doc.is_object()) return fail(json_invalid_type(nlohmann::ordered_json(doc), "struct TimelineRecapConfig"));
  TimelineRecapConfig config;
  auto mode = doc.find("mode");
  if (mode == doc.end() || !mode->is_string()) return fail("mode missing");
  TAVRIN_ASSIGN_OR_RETURN(config.mode, recap_mode_from_name(mode->get_ref<const std::string&>()));
  if (auto it = doc.find("activity_summaries_enabled"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("activity_summaries_enabled is not a boolean");
    config.activity_summaries_enabled = it->get<bool>();
  }
  if (auto it = doc.find("cloud_target"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("cloud_target is not a text");
    config.cloud_target = it->get<std::string>();
  }
  if (auto it = doc.find("last_recap_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("last_recap_date is not a text");
    TAVRIN_ASSIGN_OR_RETURN(config.last_recap_date, parse_date(it->get<std::string>()));
  }
  return config;
}

TimelineRecapConfig default_timeline_recap_config() {
  return {.mode = TimelineRecapMode::local, .activity_summaries_enabled = true, .cloud_target = {}, .last_recap_date = {}};
}

TimelineRecapConfig load_timeline_recap_config() {
  auto path = timeline_recap_config_path();
  if (!path) return default_timeline_recap_config();
  auto text = read_state_file(*path);
  if (!text) return default_timeline_recap_config();
  auto config = parse_timeline_recap_config(*text);
  return config ? *config : default_timeline_recap_config();
}

Status save_timeline_recap_config(const TimelineRecapConfig& config) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, writable_recap_config_path());
  std::string text;
  try {
    text = timeline_recap_config_json(config);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).add_context("serialize Time machine recap config"));
  }
  return replace_through_temporary(path, text);
}

Status set_last_recap_date(std::chrono::year_month_day date) {
  return save_changed([&](TimelineRecapConfig& config) { config.last_recap_date = date; });
}

Status update_timeline_recap_mode(TimelineRecapMode mode, std::optional<std::string> cloud_target) {
  return save_changed([&](TimelineRecapConfig& config) {
    config.activity_summaries_enabled = effective_activity_summaries(config);
    config.mode = mode;
    if (cloud_target) config.cloud_target = std::move(cloud_target);
  });
}

Status store_activity_summaries_enabled(bool enabled) {
  return save_changed([&](TimelineRecapConfig& config) { config.activity_summaries_enabled = enabled; });
}

bool activity_summaries_active() { return effective_activity_summaries(load_timeline_recap_config()); }

std::int64_t recap_day_start(const TimeSource& time, std::chrono::year_month_day date) {
  const std::int64_t midnight = day_number(date) * kDaySeconds;
  for (std::int64_t hour : {3, 4, 5, 6}) {
    std::vector<std::int64_t> instants = local_instants(time, midnight + hour * 3600);
    if (!instants.empty()) return instants.front() * 1000;
  }
  // No hour from 03:00 to 06:00 exists (a day the zone skipped): the day begins with the next one, so its
  // window is empty.
  return recap_day_start(time, date_of_day_number(day_number(date) + 1));
}

RecapDayWindow recap_day_window(const TimeSource& time, std::int64_t now_ms) {
  const std::chrono::year_month_day today = local_date(time, now_ms);
  const std::int64_t today_number = day_number(today);
  const std::int64_t current = now_ms >= recap_day_start(time, today) ? today_number : today_number - 1;
  const std::chrono::year_month_day completed = date_of_day_number(current - 1);
  return {completed, recap_day_start(time, completed), recap_day_start(time, date_of_day_number(current))};
}

std::chrono::milliseconds time_until_next_recap_day(const TimeSource& time, std::int64_t now_ms) {
  const std::chrono::year_month_day today = local_date(time, now_ms);
  std::int64_t next = recap_day_start(time, today);
  if (now_ms >= next) next = recap_day_start(time, date_of_day_number(day_number(today) + 1));
  return std::chrono::milliseconds(std::max<std::int64_t>(next - now_ms, 0));
}

std::string local_rfc3339(const TimeSource& time, std::int64_t unix_ms) {
  const std::int32_t offset = time.offset_at(floor_div(unix_ms, 1000));
  std::string text = format_rfc3339(unix_ms + std::int64_t{offset} * 1000, unix_ms % 1000 == 0 ? 0 : 3);
  text.pop_back();  // the "Z"
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

bool active_chat_model_present() {
  const models::LocalModelSpec spec = models::active_chat_model();
  auto folder = models::models_dir(spec.subdir);
  if (!folder) return false;
  return models::file_present(*folder / spec.chat_filename);
}

Result<std::optional<std::string>> recap_run_target(TimelineRecapMode mode) {
  const TimelineRecapConfig config = load_timeline_recap_config();
  switch (mode) {
    case TimelineRecapMode::cloud:
      return config.cloud_target;
    case TimelineRecapMode::local:
      if (!active_chat_model_present()) {
        return fail("Local Time machine recap is unavailable because no on-device chat model is installed");
      }
      return std::optional<std::string>("local:" + models::active_chat_model().id);
    case TimelineRecapMode::off:
      break;
  }
  return std::optional<std::string>();
}

Task<Result<std::optional<std::string>>> resolve_recap_model_target(
    std::shared_ptr<models::providers::ProviderStore> providers) {
  const TimelineRecapConfig config = load_timeline_recap_config();
  switch (config.mode) {
    case TimelineRecapMode::off:
      co_return std::optional<std::string>();
    case TimelineRecapMode::local:
      if (!active_chat_model_present()) co_return fail("Install an on-device chat model to generate activity summaries.");
      co_return std::optional<std::string>("local:" + models::active_chat_model().id);
    case TimelineRecapMode::cloud:
      break;
  }
  if (!config.cloud_target) co_return fail("Choose a cloud model in Time Machine setup to generate activity summaries.");
  Task<models::providers::ProvidersFile> loading = providers->load_providers();
  models::providers::ProvidersFile file = co_await std::move(loading);
  if (auto refused = validate_cloud_target(*config.cloud_target, file.providers, true)) co_return fail(*refused);
  co_return config.cloud_target;
}

std::optional<std::string> validate_cloud_target(std::string_view target,
                                                 const std::vector<models::providers::Provider>& providers,
                                                 bool signed_in) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return std::string(kChooseSpecific);
  const std::string_view provider_id = target.substr(0, colon);
  const std::string_view model_id = target.substr(colon + 1);
  if (provider_id.empty() || trim_unicode_space(model_id).empty() || provider_id == "strategy") {
    return std::string(kChooseSpecific);
  }
  auto provider = std::find_if(providers.begin(), providers.end(),
                               [&](const models::providers::Provider& p) { return p.id == provider_id; });
  if (provider == providers.end() || provider->id == "local") return std::string(kProviderUnavailable);
  bool usable = false;
  switch (provider->kind) {
    case models::providers::ProviderKind::local:
      break;
    case models::providers::ProviderKind::open_ai_codex:
      usable = true;
      break;
    case models::providers::ProviderKind::open_ai_compatible:
      usable = provider->id == "tavrin" ? signed_in : has_text(provider->base_url) && has_text(provider->api_key);
      break;
  }
  if (!usable) return std::string(kProviderUnavailable);
  if (trim_unicode_space(model_id) != model_id) return "The selected cloud model is invalid.";
  return std::nullopt;
}

}  // namespace tavrin::memory::vault::jobs
