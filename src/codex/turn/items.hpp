// The interface's chunk stream of an agent turn, and the conversion of the runtime's turn and item
// notifications into it. The conversion is pure: it reads a notification and a small per-turn state.
//
//   ItemConversionState state;
//   ConvertedEvent out = convert_item_event(state, "item/agentMessage/delta", params);
//   for (auto& chunk : out.chunks) sink.push_chunk(std::move(chunk));
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::codex::turn {

// One interface chunk: a JSON object whose first member is `type`.
using UiChunk = nlohmann::ordered_json;

UiChunk plain_chunk(std::string_view type);  // start, start-step, finish-step, finish
UiChunk id_chunk(std::string_view type, std::string_view id);
UiChunk delta_chunk(std::string_view type, std::string_view id, std::string_view delta);
UiChunk data_chunk(std::string_view type, std::string_view id, UiChunk data);
UiChunk error_chunk(std::string_view error_text);
UiChunk tool_input_start_chunk(std::string_view call_id, std::string_view tool_name);
UiChunk tool_input_available_chunk(std::string_view call_id, std::string_view tool_name, UiChunk input);
UiChunk tool_output_available_chunk(std::string_view call_id, UiChunk output);
UiChunk tool_output_error_chunk(std::string_view call_id, std::string_view error_text);

// The chunk's `type`, empty when it has none.
std::string chunk_type(const UiChunk& chunk);

enum class StreamKind { text, reasoning };
enum class StreamPhase { opened, streaming, ended };

// Lives for one turn.
struct ItemConversionState {
  std::optional<std::string> last_diff;
  std::optional<nlohmann::json> last_token_usage;
  std::map<std::pair<StreamKind, std::string>, StreamPhase> stream_phases;

  ItemConversionState();
  ~ItemConversionState();
  ItemConversionState(ItemConversionState&&) noexcept;
  ItemConversionState& operator=(ItemConversionState&&) noexcept;
};

struct ConvertedEvent {
  std::vector<UiChunk> chunks;
  // True only for the turn's end: "turn/completed", "turn/failed" and an error that is not retried.
  bool finished = false;
};

ConvertedEvent convert_item_event(ItemConversionState& state, std::string_view method, const nlohmann::json& params);

// The runtime's terminal status of a turn; unknown when the turn ended without one, cancelled when the run
// was stopped before its turn began.
enum class TurnStatus { completed, interrupted, failed, unknown, cancelled };

// The status at /turn/status of a "turn/completed"; an unknown or missing status is the error text.
[[nodiscard]] Result<TurnStatus> read_terminal_status(const nlohmann::json& params);

// The params' `turnId`, else the `id` of its `turn`, when a string.
std::optional<std::string> event_turn_id(const nlohmann::json& params);

// The close of a completed turn: its status, file-change summary and usage.
std::vector<UiChunk> finish_turn_chunks(const nlohmann::json& params, const ItemConversionState& state);

// The final component of a slash-separated path, or the whole path when it has none.
std::string last_path_component(std::string_view path);

}  // namespace tavrin::codex::turn
