// What the agent runtime sends during a turn, mapped to the interface's chunks (the turn item mapper)
// and, for the ChatGPT backend, to chat-completions chunks. The input is one JSON-RPC notification per
// line, fed in order through one turn's state. Every chunk is an object led by its `type` and writes
// out as JSON.
#include <nlohmann/json.hpp>

#include "codex/turn/items.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_target.hpp"
#include "models/routing/codex/events.hpp"

namespace turn = tavrin::codex::turn;
namespace events = tavrin::models::routing::codex;

namespace {

void check_chunk(const turn::UiChunk& chunk) {
  FUZZ_CHECK(chunk.is_object());
  FUZZ_CHECK(!chunk.empty() && chunk.begin().key() == "type");
  (void)chunk.dump(-1, ' ', false, turn::UiChunk::error_handler_t::replace);
}

}  // namespace

TAVRIN_FUZZ_TARGET(codex_items) {
  turn::ItemConversionState state;
  std::string_view rest = tavrin::fuzz::as_text(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto message = tavrin::parse_json(line);
    if (!message || !message->is_object()) continue;
    const nlohmann::json params = message->value("params", nlohmann::json());
    const auto method = message->find("method");
    if (method != message->end() && method->is_string()) {
      const auto converted = turn::convert_item_event(state, method->get<std::string>(), params);
      for (const auto& chunk : converted.chunks) check_chunk(chunk);
      if (converted.finished) {
        for (const auto& chunk : turn::finish_turn_chunks(params, state)) check_chunk(chunk);
      }
      (void)turn::read_terminal_status(params);
      (void)turn::event_turn_id(params);
    }
    // The same line as a Responses event of the ChatGPT backend.
    const auto outcome = events::parse_codex_events(*message);
    if (outcome.chunk) (void)outcome.chunk->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (message->contains("response")) {
      (void)events::codex_completion_from_response((*message)["response"], "gpt-5");
    }
  }
  return 0;
}
