// The client side of the OpenAI chat-completions wire that every completion backend shares: the request
// body, the reading of a whole reply and of a streamed one line by line, upstream error texts, the error
// classes of the on-device server, the error event the gateway writes into a stream, and model lists.
// Objects built here are written with their members in ascending key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::models::providers {

// One completion, streamed or not. Counts the server did not report are 0.
struct ChatCompletionResult {
  std::string finish_reason;  // "stop" when the server gave none
  std::optional<std::string> content;
  std::string model;  // the requested model when the server named none
  std::optional<nlohmann::json> tool_calls;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
};

struct StreamedToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Sees every parsed chunk of a stream (the maker cloud's first-success tracker).
using ChunkObserver = std::function<void(const nlohmann::json& chunk)>;

// What one streamed reply has given so far; owned by the task that reads the stream.
struct ChatStreamState {
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> finish_reason;
  ChunkObserver outcome_tracker;
  std::uint64_t cached_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::map<std::uint64_t, StreamedToolCall> tool_calls;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool done = false;
};

// How many bytes at the start of `text` a JSON string holds as they are: printable ASCII other than '"'
// and '\\'. Sixteen bytes (or eight) are looked at in one step, since most of a chat's texts are such runs.
std::size_t plain_ascii_prefix(std::string_view text);

// Appends `value` as dump(-1, ' ', false, handler) writes it, byte for byte (and throwing as it throws), in
// fewer steps: a string of printable ASCII with nothing to escape, as most of a chat's texts are, is copied
// as it is; any other string and every number go through the library.
void append_json_text(std::string& out, const nlohmann::json& value,
                      nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict);
// The same for a value that keeps its members' order, in that order.
void append_json_text(std::string& out, const nlohmann::ordered_json& value,
                      nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict);

// Appends the text as append_json_text writes a JSON string holding it.
void append_json_string(std::string& out, std::string_view text,
                        nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict);

// model, messages, stream, stream_options {"include_usage":true} when streaming, tools when a non-empty
// array, then every member of `extra` on top (it may replace any of them).
nlohmann::json chat_completion_request_body(std::string_view model, const nlohmann::json& messages,
                                            const std::optional<nlohmann::json>& tools, bool stream,
                                            const nlohmann::json& extra);
// The same body as text, byte for byte what dumping chat_completion_request_body gives (invalid UTF-8
// replaced), written from the parts without copying the messages or tools into a new document first.
std::string chat_completion_request_text(std::string_view model, const nlohmann::json& messages,
                                         const std::optional<nlohmann::json>& tools, bool stream,
                                         const nlohmann::json& extra);

ChatCompletionResult parse_chat_completion_reply(const nlohmann::json& reply, std::string_view requested_model);

// One line of an event stream, without its line end; anything unreadable is ignored.
void parse_chat_stream_line(ChatStreamState& state, std::string_view line);
ChatCompletionResult finish_chat_stream(ChatStreamState state, std::string_view requested_model);

// error.message when the body is JSON with a non-empty one, else the body's first 500 characters.
std::string upstream_error_message(std::string_view body);

struct LocalErrorCode {
  std::string code;  // "context_length_exceeded" or "local_error_<status>"
  std::string message;
};
LocalErrorCode local_error_code(std::uint16_t status, std::string_view body);

// "data: " + {"error":{"code":…,"message":…,"type":<code>}} + "\n\n".
std::string sse_error_event(std::string_view code, std::string_view message);

// The string `id` of every entry of a model list's `data` array, in order.
[[nodiscard]] Result<std::vector<std::string>> model_ids_from_list(const nlohmann::json& data);

// Removes every complete line from the front of `buffer`, without its end (LF, CR LF or a lone CR); the
// unfinished tail stays, a final CR with it.
std::vector<std::string> take_complete_lines(std::string& buffer);

// Where the complete line that starts at `start` ends (its first CR or LF), npos when it has not ended; a
// final CR waits for the next chunk, being maybe the first half of a CR LF.
std::size_t complete_line_end(std::string_view buffer, std::size_t start);

// The same lines handed to `line` (a std::string_view each, valid during the call) without a copy, until it
// answers true; every complete line leaves the buffer all the same. Answers whether `line` stopped.
template <class F>
bool take_complete_lines(std::string& buffer, F&& line) {
  std::size_t start = 0;
  bool stopped = false;
  for (;;) {
    const std::size_t end = complete_line_end(buffer, start);
    if (end == std::string::npos) break;
    if (!stopped) stopped = line(std::string_view(buffer).substr(start, end - start));
    start = end + (buffer[end] == '\r' && buffer[end + 1] == '\n' ? 2 : 1);
  }
  buffer.erase(0, start);
  return stopped;
}

}  // namespace tavrin::models::providers
