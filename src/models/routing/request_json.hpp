// The gateway's reading of a request body (and of a provider's whole answer): most bodies are plain JSON (objects, arrays, texts with at most the
// short escapes, whole numbers, true, false, null), which a scan of our own reads in one pass; anything else
// (a \u escape, a fraction, a repeated key, deep nesting, an error) is read by the general parser from the
// start, so the value and every refusal are the general parser's.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "models/providers/chat_wire.hpp"

namespace tavrin::models::routing {

// The value of `text` when the scan reads it whole; nullopt when it leaves the text to the general parser.
std::optional<nlohmann::json> read_plain_json(std::string_view text);

// The same in the object form that keeps member order, for a body forwarded as it came.
std::optional<nlohmann::ordered_json> read_plain_ordered_json(std::string_view text);

// Of a top-level object, only the members named in `names`, built as the general parser builds them; the
// other members are checked as closely but skipped. Nullopt when the scan leaves the text to the general
// parser (not an object, a named member repeated, or anything read_plain_json leaves to it).
std::optional<nlohmann::json> read_plain_members(std::string_view text, std::initializer_list<std::string_view> names);

// What parse_chat_completion_reply gives for a whole chat completion, read without building its tree;
// nullopt when the reply is one for the tree and the general parser (or not a chat completion at all).
std::optional<providers::ChatCompletionResult> read_plain_chat_reply(std::string_view text,
                                                                    std::string_view requested_model);

// What the gateway reads of a Responses body that the scan reads whole, taken without building its tree:
// the body as the tree's compact dump writes it, and the members the route and the relay read. Where a
// member is of a kind the tree reads otherwise (a model, prompt_cache_key or client_metadata.thread_id
// that is not a text or holds an escape, a name with an escape, a repeated name at any depth) the body
// is left to the tree.
struct PlainResponsesBody {
  // Where a text is in `compact`: its bytes between the quotes, which are its value (it holds no escape).
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::string compact;
  std::optional<Span> model_value;  // the "model" member's value, quotes included
  std::optional<Span> model;
  bool stream = false;  // "stream" is true
  std::optional<Span> prompt_cache_key;
  std::optional<Span> thread_id;  // client_metadata's
  // The last item of an "input" array is an object whose "type" is a text of at least seven bytes ending in
  // "_output": the turn continues a tool call.
  bool continuation = false;

  std::optional<std::string_view> text(const std::optional<Span>& span) const {
    if (!span) return std::nullopt;
    return std::string_view(compact).substr(span->at, span->size);
  }
  // The body as its tree, with "model" set to `model` unless that is empty, is written by its dump.
  std::string upstream_text(std::string_view model) const;
};

// Nullopt when the body is one for the tree (not an object, or anything above).
std::optional<PlainResponsesBody> read_plain_responses_body(std::string_view text);

// What parse_json (parse_ordered_json) gives for `text`, by the scan where it can.
Result<nlohmann::json> parse_request_json(std::string_view text);
Result<nlohmann::ordered_json> parse_request_ordered_json(std::string_view text);

}  // namespace tavrin::models::routing
