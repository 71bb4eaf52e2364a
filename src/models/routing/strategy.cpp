#include "models/routing/strategy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/snapshot.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::models::routing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kStrategyPrefix = "strategy:";
constexpr std::string_view kNoHome = "local_ai_home unavailable; can't persist strategies";

// The notice belongs to the strategies file it was raised for (the account's, which is fixed for the
// program's life), so that a profile never sees another's. It is kept with the file rather than with an
// application: the load that repairs the file raises it, and every later load in the process, whoever
// makes it, finds the file sound and would raise nothing. Guarded by g_notice_mutex, held for one merge,
// narrowing or copy.
std::mutex g_notice_mutex;
std::map<fs::path, StrategyNotice> g_notices;

fs::path notice_key() { return strategies_path().value_or(fs::path()); }

// Held by each edit from its read to its write, so two overlapping edits (of this process or another)
// cannot lose each other: the lock of the strategies file's folder. None without a profile folder, or when
// that folder cannot be made or reached: the edit then runs its checks and its save fails at the folder step, with
// that step's text.
Result<std::optional<platform::UniqueFd>> lock_strategy_edits() {
  auto path = strategies_path();
  if (!path) return std::optional<platform::UniqueFd>();
  std::error_code ec;
  if (!ensure_private_dir_through_link(path->parent_path())) return std::optional<platform::UniqueFd>();
  // A profile folder kept elsewhere through a link is written where the link leads; its lock is taken there
  // too, so that every editor meets on the same folder.
  const fs::path folder = fs::canonical(path->parent_path(), ec);
  if (ec) return std::optional<platform::UniqueFd>();
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd held, platform::lock_folder(folder));
  return std::optional<platform::UniqueFd>(std::move(held));
}

void merge_notice(const StrategyNotice& update) {
  if (update.kind == StrategyNotice::Kind::none) return;
  std::lock_guard lock(g_notice_mutex);
  StrategyNotice& notice = g_notices[notice_key()];
  switch (update.kind) {
    case StrategyNotice::Kind::none:
      return;
    case StrategyNotice::Kind::config_fallback:
      notice = update;
      return;
    case StrategyNotice::Kind::presets_restored:
      if (notice.kind == StrategyNotice::Kind::none) {
        notice = update;
      } else if (notice.kind == StrategyNotice::Kind::presets_restored) {
        for (const auto& id : update.preset_ids) {
          if (std::find(notice.preset_ids.begin(), notice.preset_ids.end(), id) == notice.preset_ids.end()) {
            notice.preset_ids.push_back(id);
          }
        }
      }
      return;
  }
}

void confirm_in_notice(const std::string& id) {
  std::lock_guard lock(g_notice_mutex);
  auto found = g_notices.find(notice_key());
  if (found == g_notices.end()) return;
  StrategyNotice& notice = found->second;
  if (notice.kind == StrategyNotice::Kind::none) return;
  if (notice.kind == StrategyNotice::Kind::config_fallback) {
    notice.kind = StrategyNotice::Kind::presets_restored;
    notice.preset_ids.clear();
    for (const auto& preset : builtin_strategies()) notice.preset_ids.push_back(preset.id);
  }
  std::erase(notice.preset_ids, id);
  if (notice.preset_ids.empty()) g_notices.erase(found);
}

// Only a repeat of a member that is read makes the file unreadable: `strategies` at the top, a strategy's
// own keys, or a target's two. Keys the file may carry besides (another version's, the user's own) are
// skipped however often they stand, so that a file this program can use is never replaced with the presets.
bool repeats_a_read_member(const RepeatedKey& repeat) {
  constexpr std::array<std::string_view, 6> kStrategyKeys = {"id", "fast", "strong", "display_name", "threshold",
                                                             "preset"};
  const auto& at = repeat.object;
  if (at.empty()) return repeat.key == "strategies";
  if (at[0] != "strategies") return false;
  if (at.size() == 2) return std::find(kStrategyKeys.begin(), kStrategyKeys.end(), repeat.key) != kStrategyKeys.end();
  if (at.size() == 3 && (at[2] == "fast" || at[2] == "strong")) {
    return repeat.key == "provider_id" || repeat.key == "model_id";
  }
  return false;
}

Result<std::string> required_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

Result<TargetRef> target_from_json(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  return with_context(target_ref_from_json(*it), key);
}

ordered_json target_to_json(const TargetRef& target) {
  ordered_json out = ordered_json::object();
  out["provider_id"] = target.provider_id;
  out["model_id"] = target.model_id;
  return out;
}

std::string strategy_os_error(int errnum) { return std::system_category().message(errnum); }

Status write_all_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(strategy_os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Moves an unreadable strategies file to "strategies.json.unreadable-" and six random letters or digits,
// so that the presets written in its place do not destroy what the user had. Only a plain file is moved: the
// replace cannot remove anything else (it fails over a folder; over a link it replaces just the link).
Status set_aside_unreadable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail(strategy_os_error(errno));
  if (!S_ISREG(st.st_mode)) return {};
  for (int attempt = 0; attempt < 8; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6));
    const fs::path aside = path.string() + ".unreadable-" + suffix;
    Status moved = tavrin::rename_without_replacing({.from = path, .to = aside});
    if (moved) {
      (void)fsync_directory(path.parent_path());  // the repair's own write syncs the folder again
      return {};
    }
    const int err = system_error_number(moved.error());
    if (err == ENOENT) return {};  // another load set it aside first
    if (err != EEXIST) return fail(strategy_os_error(err));
  }
  return fail("no free name to set the file aside");
}

}  // namespace

Result<TargetRef> target_ref_from_json(const json& value) {
  TargetRef target;
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct TargetRef with 2 elements");
    }
    if (!value[0].is_string()) return fail("invalid type for `provider_id`: expected a string");
    if (!value[1].is_string()) return fail("invalid type for `model_id`: expected a string");
    target.provider_id = value[0].get<std::string>();
    target.model_id = value[1].get<std::string>();
    return target;
  }
  if (!value.is_object()) return fail("invalid type: expected struct TargetRef");
  // A member of the wrong type is refused wherever it stands; a missing one is told after the whole object.
  for (const char* key : {"provider_id", "model_id"}) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  }
  TAVRIN_ASSIGN_OR_RETURN(target.provider_id, required_string(value, "provider_id"));
  TAVRIN_ASSIGN_OR_RETURN(target.model_id, required_string(value, "model_id"));
  return target;
}

TargetRef default_routing_target() { return TargetRef{"tavrin", "auto"}; }

RoutingTarget parse_routing_target(std::string_view text) {
  if (text.size() >= kStrategyPrefix.size() && text.starts_with(kStrategyPrefix)) {
    return StrategyTarget{std::string(text.substr(kStrategyPrefix.size()))};
  }
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    return ModelTarget{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  }
  if (text == "auto-eco") return StrategyTarget{"economy"};
  if (text == "auto-perf") return StrategyTarget{"performance"};
  return StrategyTarget{"auto"};
}

ComplexityStrategy preset_strategy(std::string id, std::string display_name, std::int32_t threshold) {
  return ComplexityStrategy{std::move(id), std::move(display_name), default_routing_target(),
                            default_routing_target(), threshold, true};
}

ComplexityStrategy auto_preset_strategy() { return preset_strategy("auto", "Auto", 3); }

std::vector<ComplexityStrategy> builtin_strategies() {
  return {auto_preset_strategy(), preset_strategy("economy", "Economy", 5), preset_strategy("performance", "Performance", 2)};
}

ComplexityStrategy select_strategy(const std::vector<ComplexityStrategy>& strategies, std::string_view id) {
  if (strategies.empty()) return auto_preset_strategy();
  for (const auto& s : strategies) {
    if (s.id == id) return s;
  }
  return strategies.front();
}

bool is_default_routing_target(const ComplexityStrategy& strategy) {
  return strategy.fast == default_routing_target() && strategy.strong == default_routing_target();
}

bool normalize_strategy_targets(ComplexityStrategy& strategy) {
  bool changed = false;
  for (TargetRef* target : {&strategy.fast, &strategy.strong}) {
    if (target->provider_id == "tavrin" && target->model_id != "auto") {
      target->model_id = "auto";
      changed = true;
    }
  }
  return changed;
}

ordered_json strategy_to_json(const ComplexityStrategy& strategy) {
  ordered_json out = ordered_json::object();
  out["id"] = strategy.id;
  out["display_name"] = strategy.display_name;
  out["fast"] = target_to_json(strategy.fast);
  out["strong"] = target_to_json(strategy.strong);
  out["threshold"] = strategy.threshold;
  out["preset"] = strategy.preset;
  return out;
}

Result<ComplexityStrategy> strategy_from_json(const json& value) {
  if (!value.is_object()) return fail("invalid type: expected a strategy object");
  ComplexityStrategy s;
  TAVRIN_ASSIGN_OR_RETURN(s.id, required_string(value, "id"));
  TAVRIN_ASSIGN_OR_RETURN(s.display_name, required_string(value, "display_name"));
  TAVRIN_ASSIGN_OR_RETURN(s.fast, target_from_json(value, "fast"));
  TAVRIN_ASSIGN_OR_RETURN(s.strong, target_from_json(value, "strong"));
  auto threshold = value.find("threshold");
  if (threshold == value.end()) return fail("missing field `threshold`");
  if (threshold->is_number_unsigned()) {
    auto v = threshold->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail("invalid value for `threshold`: out of the 32-bit range");
    }
    s.threshold = static_cast<std::int32_t>(v);
  } else if (threshold->is_number_integer()) {
    auto v = threshold->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return fail("invalid value for `threshold`: out of the 32-bit range");
    }
    s.threshold = static_cast<std::int32_t>(v);
  } else {
    return fail("invalid type for `threshold`: expected a whole number");
  }
  if (auto preset = value.find("preset"); preset != value.end()) {
    if (!preset->is_boolean()) return fail("invalid type for `preset`: expected a boolean");
    s.preset = preset->get<bool>();
  }
  return s;
}

Result<std::vector<ComplexityStrategy>> parse_strategies_file(std::string_view text) {
  std::vector<RepeatedKey> repeated;
  TAVRIN_ASSIGN_OR_RETURN(json root, parse_json_noting_repeats(text, repeated));
  for (const RepeatedKey& repeat : repeated) {
    if (repeats_a_read_member(repeat)) return fail("duplicate field `" + repeat.key + "`");
  }
  if (!root.is_object()) return fail("invalid type: expected an object with `strategies`");
  std::vector<ComplexityStrategy> out;
  auto list = root.find("strategies");
  if (list == root.end()) return out;
  if (!list->is_array()) return fail("invalid type for `strategies`: expected an array");
  for (const auto& entry : *list) {
    TAVRIN_ASSIGN_OR_RETURN(auto s, strategy_from_json(entry), "strategies");
    out.push_back(std::move(s));
  }
  return out;
}

std::string serialize_strategies_file(const std::vector<ComplexityStrategy>& strategies) {
  ordered_json list = ordered_json::array();
  for (const auto& s : strategies) list.push_back(strategy_to_json(s));
  ordered_json root = ordered_json::object();
  root["strategies"] = std::move(list);
  return root.dump(2);
}

std::optional<fs::path> strategies_path() {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return std::nullopt;
  return *profile / "strategies.json";
}

LoadedStrategies load_strategies() {
  enum class Source { no_file, unreadable, parsed };
  Source source = Source::no_file;
  std::vector<ComplexityStrategy> list;
  const std::optional<fs::path> path = strategies_path();
  if (path) {
    auto text = read_state_file(*path);
    if (!text) {
      source = is_not_found(text.error()) ? Source::no_file : Source::unreadable;
    } else if (auto parsed = parse_strategies_file(*text)) {
      source = Source::parsed;
      list = std::move(*parsed);
    } else {
      source = Source::unreadable;
    }
  }

  StrategyNotice notice;
  if (source == Source::unreadable) {
    notice.kind = StrategyNotice::Kind::config_fallback;
  } else if (source == Source::parsed) {
    for (const auto& preset : builtin_strategies()) {
      bool present = std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == preset.id; });
      if (!present) notice.preset_ids.push_back(preset.id);
    }
    if (!notice.preset_ids.empty()) notice.kind = StrategyNotice::Kind::presets_restored;
  }

  bool changed = false;
  for (auto& s : list) changed = normalize_strategy_targets(s) || changed;
  for (const auto& preset : builtin_strategies()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == preset.id; });
    if (it == list.end()) {
      list.push_back(preset);
      changed = true;
    } else if (!it->preset) {
      it->preset = true;
      changed = true;
    }
  }
  // A failed repair leaves the file as it was; the effective list still serves this load. An unreadable
  // file is only replaced once it is set aside; when it cannot be, it stays for the next load to try.
  if (changed && source == Source::unreadable) changed = static_cast<bool>(set_aside_unreadable(*path));
  if (changed) (void)save_strategies(list);

  merge_notice(notice);
  return LoadedStrategies{std::move(list), strategy_notice()};
}

std::optional<ComplexityStrategy> find_strategy(std::string_view id) {
  for (auto& s : load_strategies().strategies) {
    if (s.id == id) return std::move(s);
  }
  return std::nullopt;
}

Status save_strategies(const std::vector<ComplexityStrategy>& strategies) {
  auto path = strategies_path();
  if (!path) return fail(std::string(kNoHome));
  const fs::path folder = path->parent_path();
  if (!folder.empty()) {
    // The profile folder is the owner's alone; kept elsewhere through a link of its own, it is used there.
    if (auto made = ensure_private_dir_through_link(folder); !made) {
      return fail("create " + folder.string() + ": " + system_reason(made.error()));
    }
  }
  std::string text;
  try {
    text = serialize_strategies_file(strategies);
  } catch (const std::exception& e) {
    return fail(std::string("serialize strategies: ") + e.what());
  }
  if (folder.empty()) return fail("strategies parent unavailable");

  const std::string shown = path->string();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    Result<std::string> suffix = random_name(6);
    if (!suffix) return fail("prepare " + shown + ": " + suffix.error().what());
    temp = folder / (".tmp" + *suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("prepare " + shown + ": " + strategy_os_error(errno));

  Status status = write_all_bytes(fd, text);
  if (!status) {
    status = fail("write " + shown + ": " + status.error().message());
  } else if (::fsync(fd) != 0) {
    status = fail("sync " + shown + ": " + strategy_os_error(errno));
  }
  ::close(fd);
  if (status) {
    if (::rename(temp.c_str(), path->c_str()) != 0) {
      status = fail("replace " + shown + ": " + strategy_os_error(errno));
    } else {
      (void)fsync_directory(folder);
      forget_routing_snapshot();
      return {};
    }
  }
  ::unlink(temp.c_str());
  return status;
}

Status upsert_strategy_entry(ComplexityStrategy strategy) {
  if (trim_unicode_space(strategy.id).empty()) return fail("strategy id is required");
  normalize_strategy_targets(strategy);

  TAVRIN_ASSIGN_OR_RETURN(std::optional<platform::UniqueFd> edit, lock_strategy_edits());
  auto list = load_strategies().strategies;
  auto stored = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == strategy.id; });

  if (!local_chat_enabled()) {
    const auto newly_local = [&](const TargetRef& wanted, TargetRef ComplexityStrategy::*tier) {
      if (wanted.provider_id != "local") return false;
      return stored == list.end() || (*stored).*tier != wanted;
    };
    if (newly_local(strategy.fast, &ComplexityStrategy::fast) ||
        newly_local(strategy.strong, &ComplexityStrategy::strong)) {
      return fail("turn on On-device AI before selecting a local model");
    }
  }

  if (stored != list.end()) {
    strategy.preset = stored->preset;
    *stored = strategy;
  } else {
    // Only the built-in presets are presets; nothing the interface creates can become one.
    strategy.preset = false;
    list.push_back(strategy);
  }
  TAVRIN_RETURN_IF_ERROR(save_strategies(list));
  confirm_in_notice(strategy.id);
  return {};
}

Status delete_strategy_entry(std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<platform::UniqueFd> edit, lock_strategy_edits());
  auto list = load_strategies().strategies;
  if (std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == id && s.preset; })) {
    return fail("preset strategies can't be removed");
  }
  std::erase_if(list, [&](const auto& s) { return s.id == id; });
  return save_strategies(list);
}

ordered_json list_strategies_command() {
  ordered_json out = ordered_json::array();
  for (const auto& s : load_strategies().strategies) out.push_back(strategy_to_json(s));
  return out;
}

Result<ordered_json> upsert_strategy_command(const json& strategy) {
  TAVRIN_ASSIGN_OR_RETURN(auto decoded, strategy_from_json(strategy));
  TAVRIN_RETURN_IF_ERROR(upsert_strategy_entry(std::move(decoded)));
  return ordered_json(nullptr);
}

Result<ordered_json> delete_strategy_command(std::string_view id) {
  TAVRIN_RETURN_IF_ERROR(delete_strategy_entry(id));
  return ordered_json(nullptr);
}

Task<ordered_json> effective_strategy_target_command(providers::ProviderStore& registry, std::string id) {
  auto strategy = find_strategy(id);
  // Unlike routing, an unknown id does not stand for the first strategy: the interface asks about
  // one it shows.
  if (!strategy) co_return ordered_json(nullptr);
  if (local_chat_enabled()) co_return ordered_json(nullptr);
  providers::ProvidersFile file = co_await registry.load_providers();
  const ComplexityStrategy fallback = find_strategy("auto").value_or(auto_preset_strategy());
  auto target = first_usable_cloud_target(*strategy, fallback, file.providers, std::nullopt, false);
  if (!target) co_return ordered_json(nullptr);
  if (target->provider_id == kMakerCloudProviderId) target->model_id = "auto";
  co_return target_to_json(*target);
}

StrategyNotice strategy_notice() {
  std::lock_guard lock(g_notice_mutex);
  auto found = g_notices.find(notice_key());
  return found == g_notices.end() ? StrategyNotice{} : found->second;
}

}  // namespace tavrin::models::routing
