// The Radar workspace: the user's areas, lists, filing of items, focus set and source switches, kept as
// one revisioned JSON document in the app settings under "radar.workspace.v1", beside the external task
// lists. Here: the document's default, validation and pruning, the reader of the three Radar settings,
// and the record that carries the app database and the one lock every read-modify-write of them holds.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto db, workspace.app_database());
//   auto held = co_await workspace.lock->lock();
//   TAVRIN_CO_ASSIGN_OR_RETURN(json doc, co_await load_workspace_setting(db, kWorkspaceKey, default_radar_workspace()));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "memory/radar/radar_analytics_sink.hpp"

namespace tavrin::memory::radar::external {
class LinearConnections;
}

namespace tavrin::memory::radar::workspace {

inline constexpr std::string_view kWorkspaceKey = "radar.workspace.v1";
inline constexpr std::string_view kExternalTasksKey = "radar.external-tasks.v1";
inline constexpr std::string_view kExternalHiddenKey = "radar.external-hidden.v1";
inline constexpr std::string_view kUnreadableText = "Radar data could not be read. No changes were made.";
// Deeper stored settings are unreadable: they are copied and written again, which recurses per level.
inline constexpr int kMaxSettingDepth = 128;
// Linear's values are kept as it sends them; one nested past kMaxSettingDepth would leave every later read
// of the task list unreadable, so it is never stored.
inline constexpr std::string_view kTooDeepFromLinearText =
    "Linear returned data too deeply nested for Radar to keep. Existing tasks were kept.";

// The operation's analytics identity at its start travels with each event (none: analytics unreachable).
using AnalyticsSink = RadarAnalyticsSink;

// The Radar workspace lock and the Linear import's one-run gate: one pair per program, kept on the
// application.
struct RadarWorkspaceLocks {
  std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<PermitQueue> import_gate = std::make_shared<PermitQueue>(1);
};

// What the workspace and external-task operations take, made for each operation around the program's
// one RadarWorkspaceLocks.
struct RadarWorkspace {
  // open_radar_app_db.
  std::function<Result<database::app::AppDatabase>()> app_database;
  // The saved managed connections; the managed integration service's error when there is none.
  std::function<Result<std::shared_ptr<external::LinearConnections>>()> managed = {};
  // "radar:todos-changed" {added, updated}; empty: none.
  std::function<void(std::uint32_t added, std::uint32_t updated)> todos_changed = {};
  // Radar analytics events; empty: none.
  AnalyticsSink analytics = {};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // The help context's wait for Linear's issue.
  std::chrono::milliseconds help_deadline{20'000};

  // The Radar workspace lock, and the Linear import's one-run gate.
  std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<PermitQueue> import_gate = std::make_shared<PermitQueue>(1);

  std::int64_t now_millis() const { return static_cast<std::int64_t>(unix_millis(clock->system_now())); }
};

// A source's boolean `enabled`; without one, the Google sources are on and the others off.
bool radar_source_enabled(const nlohmann::json& document, std::string_view source_key);

nlohmann::json default_radar_workspace();
// "Missing areas", "Missing lists", "Missing id", "Invalid name", "Duplicate id", "Unknown area",
// "Missing assignments", "Unknown list" or "Invalid Radar settings", the first that applies.
[[nodiscard]] Status validate_radar_workspace(const nlohmann::json& document);
// Drops assignments and focus entries naming no known item; true when something went.
bool prune_workspace_references(nlohmann::json& document, const std::set<std::string>& known_item_ids);
// "area", "list", "done", "todos", "focus", "review" or "sources", exactly.
bool is_analytics_surface(std::string_view text);
// The surface analytics reports for a caller's name: the name when it is one, else "todos".
std::string analytics_surface_or_todos(const std::optional<std::string>& surface);

// One JSON value of any type, trailing white space allowed, at most kMaxSettingDepth levels deep;
// kUnreadableText otherwise.
[[nodiscard]] Result<nlohmann::json> parse_radar_setting(std::string_view text);
// Nesting depth of arrays and objects.
int json_depth(const nlohmann::json& value);

// The setting, `fallback` when it has no row; the settings read's own error, or kUnreadableText.
[[nodiscard]] Task<Result<nlohmann::json>> load_workspace_setting(database::app::AppDatabase db, std::string_view key,
                                                                  nlohmann::json fallback);

// Whether the Gmail and the Calendar source are on: an entry's boolean `enabled`, else on; both on when
// the document cannot be read.
[[nodiscard]] Task<std::array<bool, 2>> radar_google_sources_enabled(const RadarWorkspace& workspace);

}  // namespace tavrin::memory::radar::workspace
