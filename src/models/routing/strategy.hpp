// Routing targets and the account's routing strategies: the target text a thread, a header or a call
// carries ("strategy:<id>", "<provider>:<model>", "auto", "auto-eco", "auto-perf"), the strategy record
// with its three built-in presets, the file `strategies.json` in the profile folder with its read, repair
// and write rules, the edits behind the strategy commands, and the process-wide notice that tells the
// approval-review guard and the status report which strategies were restored to defaults.
//
//   auto [strategies, notice] = load_strategies();
//   const ComplexityStrategy& s = select_strategy(strategies, "auto");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::models::providers {
class ProviderStore;
}

namespace tavrin::models::routing {

struct TargetRef {
  std::string provider_id;
  std::string model_id;
  friend bool operator==(const TargetRef&, const TargetRef&) = default;
};

struct ComplexityStrategy {
  std::string id;
  std::string display_name;
  TargetRef fast;
  TargetRef strong;
  std::int32_t threshold = 0;
  bool preset = false;
  friend bool operator==(const ComplexityStrategy&, const ComplexityStrategy&) = default;
};

// The parsed target text: an explicit provider and model, or a strategy id (either may be empty).
struct ModelTarget {
  std::string provider_id;
  std::string model_id;
  friend bool operator==(const ModelTarget&, const ModelTarget&) = default;
};
struct StrategyTarget {
  std::string id;
  friend bool operator==(const StrategyTarget&, const StrategyTarget&) = default;
};
using RoutingTarget = std::variant<ModelTarget, StrategyTarget>;

// Which strategies were restored to defaults since the process started and not saved again since.
struct StrategyNotice {
  enum class Kind { none, config_fallback, presets_restored };
  Kind kind = Kind::none;
  std::vector<std::string> preset_ids;  // presets_restored only; no duplicates, first-recorded order
  friend bool operator==(const StrategyNotice&, const StrategyNotice&) = default;
};

// Provider `tavrin`, model `auto`.
TargetRef default_routing_target();

// A target as a strategy names it: an object with the strings `provider_id` and `model_id` (other members
// skipped), or the array of those two strings. Nothing is trimmed or looked up.
[[nodiscard]] Result<TargetRef> target_ref_from_json(const nlohmann::json& value);
RoutingTarget parse_routing_target(std::string_view text);

ComplexityStrategy preset_strategy(std::string id, std::string display_name, std::int32_t threshold);
// The Auto preset alone.
ComplexityStrategy auto_preset_strategy();
// Auto (3), Economy (5), Performance (2), in that order.
std::vector<ComplexityStrategy> builtin_strategies();
// The first entry with `id`, else the first entry, else the Auto preset.
ComplexityStrategy select_strategy(const std::vector<ComplexityStrategy>& strategies, std::string_view id);
bool is_default_routing_target(const ComplexityStrategy& strategy);
// A maker-cloud target always asks for its automatic model; answers whether anything changed.
bool normalize_strategy_targets(ComplexityStrategy& strategy);

// The strategy object as stored and as the commands exchange it (keys in field order).
nlohmann::ordered_json strategy_to_json(const ComplexityStrategy& strategy);
// Reads one strategy object: `id`, `display_name`, `fast`, `strong` and `threshold` required, `preset`
// false when absent, other keys ignored, `threshold` a whole number within 32 bits.
[[nodiscard]] Result<ComplexityStrategy> strategy_from_json(const nlohmann::json& value);
// The whole file text, strictly: anything but white space after the root object is an error.
[[nodiscard]] Result<std::vector<ComplexityStrategy>> parse_strategies_file(std::string_view text);
// Two-space indented, no trailing line break.
std::string serialize_strategies_file(const std::vector<ComplexityStrategy>& strategies);

// <profile>/strategies.json of the signed-in account, or none.
std::optional<std::filesystem::path> strategies_path();

struct LoadedStrategies {
  std::vector<ComplexityStrategy> strategies;
  StrategyNotice notice;
};
// The effective list (file order, missing presets appended) and a copy of the notice; repairs the file
// when it had to. Never fails.
LoadedStrategies load_strategies();
std::optional<ComplexityStrategy> find_strategy(std::string_view id);
[[nodiscard]] Status save_strategies(const std::vector<ComplexityStrategy>& strategies);

// The edits behind `upsert_strategy` and `delete_strategy`. Edits run one at a time in the process.
// A new strategy is always stored as a non-preset; an existing one keeps its stored preset flag.
[[nodiscard]] Status upsert_strategy_entry(ComplexityStrategy strategy);
[[nodiscard]] Status delete_strategy_entry(std::string_view id);

// The command bodies: `list_strategies` (an array of strategy objects), `upsert_strategy` and
// `delete_strategy` (null), each taking the already decoded argument.
nlohmann::ordered_json list_strategies_command();
[[nodiscard]] Result<nlohmann::ordered_json> upsert_strategy_command(const nlohmann::json& strategy);
[[nodiscard]] Result<nlohmann::ordered_json> delete_strategy_command(std::string_view id);

// `get_effective_strategy_target`: the cloud target requests routed through strategy `id` reach while
// On-device AI is off, as {"provider_id", "model_id"}; null when no strategy has that id, when On-device
// AI is on (requests are then rated one by one) or when no cloud target is usable.
Task<nlohmann::ordered_json> effective_strategy_target_command(providers::ProviderStore& registry, std::string id);

// A copy of the notice of the account's strategies file.
StrategyNotice strategy_notice();

}  // namespace tavrin::models::routing
