#include "models/routing/local_chat.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "models/routing/snapshot.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models::routing {
namespace {

// The preference files whose failure was logged; one in the program, whose account is fixed. As wide as
// the log it keeps from repeating, which is the process's standard error.
std::mutex g_logged_mutex;
std::set<std::filesystem::path> g_logged;

std::mutex g_current_model_mutex;
std::optional<LocalModelSpec> g_current_model;

// Why the file could not be read, in the system's words ("Is a directory" for a folder in its place): the
// read's own message repeats the path the text already names.
std::string read_failure_reason(const std::filesystem::path& path, const Error& error) {
  if (error.code() != "not_regular_file") return system_reason(error);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::strerror(EISDIR);
  return "not a regular file";
}

}  // namespace

std::optional<std::filesystem::path> local_chat_config_path() {
  auto account = platform::current_account_id();
  if (!account) return std::nullopt;
  auto dir = platform::profile_dir_for_user(*account);
  if (!dir) return std::nullopt;
  return *dir / "local-chat.json";
}

Result<LocalChatConfig> read_local_chat_config() {
  auto path = local_chat_config_path();
  if (!path) return fail("local_ai_home unavailable; can't load local chat");
  auto text = read_state_file(*path, 1 << 20);
  if (!text) {
    if (is_not_found(text.error())) return LocalChatConfig{};
    return fail("read " + path->string() + ": " + read_failure_reason(*path, text.error()));
  }
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail("parse " + path->string() + ": " + parsed.error().what());
  if (!parsed->is_object()) return fail("parse " + path->string() + ": invalid type: expected an object");
  auto enabled = parsed->find("enabled");
  if (enabled == parsed->end()) return fail("parse " + path->string() + ": missing field `enabled`");
  if (!enabled->is_boolean()) return fail("parse " + path->string() + ": invalid type for `enabled`: expected a boolean");
  return LocalChatConfig{enabled->get<bool>()};
}

Status save_local_chat_config(bool enabled) {
  auto path = local_chat_config_path();
  if (!path) return fail("local_ai_home unavailable; can't persist local chat");
  // The profile folder is the owner's alone; kept elsewhere through a link of its own, it is used there.
  if (auto made = ensure_private_dir_through_link(path->parent_path()); !made) {
    return fail("create " + path->parent_path().string() + ": " + system_reason(made.error()));
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["enabled"] = enabled;
  // Replaced whole through a temporary file: a crash mid-write must not leave a preference that no
  // longer parses.
  if (auto written = atomic_write_file(*path, value.dump(2)); !written) {
    return fail("write " + path->string() + ": " + system_reason(written.error()));
  }
  forget_routing_snapshot();
  return {};
}

bool local_chat_enabled() {
  auto config = read_local_chat_config();
  if (config) return config->enabled;
  bool first = false;
  {
    std::lock_guard lock(g_logged_mutex);
    first = g_logged.insert(local_chat_config_path().value_or(std::filesystem::path())).second;
  }
  if (first) {
    print_stderr_line("[routing] local chat preference unavailable: " + config.error().what());
  }
  return false;
}

LocalModelSpec current_chat_model() {
  if (auto recorded = recorded_chat_model()) return std::move(*recorded);
  return active_chat_model();
}

std::optional<LocalModelSpec> recorded_chat_model() {
  std::lock_guard lock(g_current_model_mutex);
  return g_current_model;
}

std::optional<std::string> recorded_chat_model_id() {
  std::lock_guard lock(g_current_model_mutex);
  if (!g_current_model) return std::nullopt;
  return g_current_model->id;
}

void set_current_chat_model(std::optional<LocalModelSpec> spec) {
  std::lock_guard lock(g_current_model_mutex);
  g_current_model = std::move(spec);
}

}  // namespace tavrin::models::routing
