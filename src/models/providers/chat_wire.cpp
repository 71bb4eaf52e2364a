#include "models/providers/chat_wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/text.hpp"

namespace tavrin::models::providers {
namespace {

using nlohmann::json;

// A count is taken only as a non-negative integer within 64 bits.
std::optional<std::uint64_t> wire_count(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t nested_count(const json& usage, std::string_view details, std::string_view key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(details);
  if (it == usage.end()) return 0;
  return wire_count(*it, key).value_or(0);
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const json* first_choice(const json& reply) {
  const json* choices = json_member(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace

namespace {

bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != '\\'; }

}  // namespace

std::size_t plain_ascii_prefix(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step, and the first byte to stop at found from the step's mask without a second pass.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // Compared as signed bytes, those below 0x20 and those of 0x80 and above are all less than 0x20.
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, quote)),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, backslash), _mm_cmpeq_epi8(bytes, del)));
    if (const int mask = _mm_movemask_epi8(marks); mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte's high bit is set here when it is below 0x20, a quote, a backslash, 0x7f or above; a carry or
    // borrow can mark a byte wrongly only past one marked rightly, so any mark means the word holds one.
    const std::uint64_t marks = (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                 ((backslash - kOnes) & ~backslash) | (word + kOnes) | word) &
                                kHighs;
    if (marks != 0) break;
  }
  while (at < text.size() && plain_ascii(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

void append_json_string(std::string& out, std::string_view text, json::error_handler_t handler) {
  if (plain_ascii_prefix(text) != text.size()) {
    out += json(std::string(text)).dump(-1, ' ', false, handler);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

namespace {

// Both object forms: members in the order the value keeps them, as its own dump writes them.
template <class Json>
void append_any_json_text(std::string& out, const Json& value, json::error_handler_t handler) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key(), handler);
        out += ':';
        append_any_json_text(out, it.value(), handler);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_any_json_text(out, element, handler);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>(), handler);
      return;
    case Json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      out += value.dump(-1, ' ', false, handler);
      return;
  }
}

}  // namespace

void append_json_text(std::string& out, const json& value, json::error_handler_t handler) {
  append_any_json_text(out, value, handler);
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, json::error_handler_t handler) {
  append_any_json_text(out, value, handler);
}

json chat_completion_request_body(std::string_view model, const json& messages, const std::optional<json>& tools,
                                  bool stream, const json& extra) {
  json body = json::object();
  body["model"] = model;
  body["messages"] = messages;
  body["stream"] = stream;
  if (stream) body["stream_options"] = json{{"include_usage", true}};
  if (tools && tools->is_array() && !tools->empty()) body["tools"] = *tools;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) body[key] = value;
  }
  return body;
}

std::string chat_completion_request_text(std::string_view model, const json& messages, const std::optional<json>& tools,
                                         bool stream, const json& extra) {
  constexpr auto kReplace = json::error_handler_t::replace;
  // Each member is a value of the parts or a text of ours; no document is built for ours.
  struct Member {
    std::string_view name;
    const json* value = nullptr;
    std::string_view text;  // when value is null: a string to quote, or JSON as it is written
    bool quoted = false;
  };
  std::vector<Member> members;
  members.reserve(5 + (extra.is_object() ? extra.size() : 0));
  members.push_back({"messages", &messages, {}, false});
  members.push_back({"model", nullptr, model, true});
  members.push_back({"stream", nullptr, stream ? "true" : "false", false});
  if (stream) members.push_back({"stream_options", nullptr, R"({"include_usage":true})", false});
  if (tools && tools->is_array() && !tools->empty()) members.push_back({"tools", &*tools, {}, false});
  // A member of `extra` stands in for one of ours; the body's members then go in name order, as a
  // document keeps them.
  if (extra.is_object()) {
    const std::size_t ours = members.size();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      const std::string_view name = it.key();
      auto same = std::find_if(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(ours),
                               [name](const Member& member) { return member.name == name; });
      if (same != members.begin() + static_cast<std::ptrdiff_t>(ours)) {
        *same = {name, &it.value(), {}, false};
      } else {
        members.push_back({name, &it.value(), {}, false});
      }
    }
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  }
  std::string text = "{";
  for (const Member& member : members) {
    if (text.size() > 1) text += ',';
    append_json_string(text, member.name, kReplace);
    text += ':';
    if (member.value != nullptr) {
      append_json_text(text, *member.value, kReplace);
    } else if (member.quoted) {
      append_json_string(text, member.text, kReplace);
    } else {
      text += member.text;
    }
  }
  text += '}';
  return text;
}

ChatCompletionResult parse_chat_completion_reply(const json& reply, std::string_view requested_model) {
  ChatCompletionResult result;
  result.finish_reason = "stop";
  if (const json* choice = first_choice(reply)) {
    if (const json* message = json_member(*choice, "message")) {
      result.content = string_member(*message, "content");
      if (const json* calls = json_member(*message, "tool_calls")) result.tool_calls = *calls;
    }
    if (auto reason = string_member(*choice, "finish_reason")) result.finish_reason = std::move(*reason);
  }
  result.model = string_member(reply, "model").value_or(std::string(requested_model));
  if (const json* usage = json_member(reply, "usage")) {
    result.prompt_tokens = wire_count(*usage, "prompt_tokens").value_or(0);
    result.completion_tokens = wire_count(*usage, "completion_tokens").value_or(0);
    result.cached_tokens = nested_count(*usage, "prompt_tokens_details", "cached_tokens");
    result.reasoning_tokens = nested_count(*usage, "completion_tokens_details", "reasoning_tokens");
  }
  return result;
}

void parse_chat_stream_line(ChatStreamState& state, std::string_view line) {
  if (line.size() < 5 || !is_valid_utf8(line) || !line.starts_with("data:")) return;
  const std::string_view payload = trim_unicode_space(line.substr(5));
  if (payload == "[DONE]") {
    state.done = true;
    return;
  }
  auto parsed = parse_json(payload);
  if (!parsed) return;
  const json& chunk = *parsed;
  if (state.outcome_tracker) state.outcome_tracker(chunk);
  if (auto model = string_member(chunk, "model")) state.model = std::move(*model);
  if (const json* usage = json_member(chunk, "usage"); usage != nullptr && !usage->is_null()) {
    if (auto prompt = wire_count(*usage, "prompt_tokens")) state.prompt_tokens = *prompt;
    if (auto completion = wire_count(*usage, "completion_tokens")) state.completion_tokens = *completion;
    state.cached_tokens = std::max(state.cached_tokens, nested_count(*usage, "prompt_tokens_details", "cached_tokens"));
    state.reasoning_tokens =
        std::max(state.reasoning_tokens, nested_count(*usage, "completion_tokens_details", "reasoning_tokens"));
  }
  const json* choice = first_choice(chunk);
  if (choice == nullptr) return;
  if (auto reason = string_member(*choice, "finish_reason")) state.finish_reason = std::move(*reason);
  const json* delta = json_member(*choice, "delta");
  if (delta == nullptr) return;
  if (auto content = string_member(*delta, "content")) state.text += *content;
  const json* calls = json_member(*delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const json& fragment : *calls) {
    StreamedToolCall& call = state.tool_calls[wire_count(fragment, "index").value_or(0)];
    if (auto id = string_member(fragment, "id")) call.id += *id;
    if (const json* function = json_member(fragment, "function")) {
      if (auto name = string_member(*function, "name")) call.name += *name;
      if (auto arguments = string_member(*function, "arguments")) call.arguments += *arguments;
    }
  }
}

ChatCompletionResult finish_chat_stream(ChatStreamState state, std::string_view requested_model) {
  ChatCompletionResult result;
  result.finish_reason = state.finish_reason.value_or("stop");
  if (!state.text.empty()) result.content = std::move(state.text);
  result.model = state.model.value_or(std::string(requested_model));
  if (!state.tool_calls.empty()) {
    json calls = json::array();
    for (auto& [index, call] : state.tool_calls) {
      calls.push_back(json{{"function", json{{"arguments", std::move(call.arguments)}, {"name", std::move(call.name)}}},
                           {"id", std::move(call.id)},
                           {"type", "function"}});
    }
    result.tool_calls = std::move(calls);
  }
  result.prompt_tokens = state.prompt_tokens;
  result.cached_tokens = state.cached_tokens;
  result.completion_tokens = state.completion_tokens;
  result.reasoning_tokens = state.reasoning_tokens;
  return result;
}

std::string upstream_error_message(std::string_view body) {
  if (auto parsed = parse_json(body)) {
    if (const json* error = json_member(*parsed, "error")) {
      if (auto message = string_member(*error, "message"); message && !message->empty()) return std::move(*message);
    }
  }
  return first_characters(lossy_utf8(body), 500);
}

LocalErrorCode local_error_code(std::uint16_t status, std::string_view body) {
  // Only ASCII letters can lower-case into the two words, so ASCII lower-casing decides as Unicode's would.
  std::string lower(body);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  LocalErrorCode out;
  if (lower.find("exceed") != std::string::npos && lower.find("context") != std::string::npos) {
    out.code = "context_length_exceeded";
  } else {
    out.code = "local_error_" + std::to_string(status);
  }
  out.message = upstream_error_message(body);
  return out;
}

std::string sse_error_event(std::string_view code, std::string_view message) {
  json event = json{{"error", json{{"code", code}, {"message", message}, {"type", code}}}};
  return "data: " + event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

Result<std::vector<std::string>> model_ids_from_list(const json& data) {
  if (!data.is_array()) return fail("response does not contain a model data array");
  std::vector<std::string> ids;
  for (const json& entry : data) {
    auto id = string_member(entry, "id");
    if (!id) return fail("response contains a model without a string id");
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::size_t complete_line_end(std::string_view buffer, std::size_t start) {
  // A lone CR ends a line too, as event-stream readers take it: a line passed on with a CR inside would
  // become two lines (or an event and its blank line) at the caller. The two searches run over memory in
  // wide steps, where a search for either byte would look at each byte in turn.
  if (start >= buffer.size()) return std::string_view::npos;
  const char* from = buffer.data() + start;
  const std::size_t rest = buffer.size() - start;
  const auto* feed = static_cast<const char*>(std::memchr(from, '\n', rest));
  const std::size_t before_feed = feed == nullptr ? rest : static_cast<std::size_t>(feed - from);
  const auto* carriage = static_cast<const char*>(std::memchr(from, '\r', before_feed));
  if (carriage != nullptr) {
    const auto end = static_cast<std::size_t>(carriage - buffer.data());
    return end + 1 == buffer.size() ? std::string_view::npos : end;
  }
  return feed == nullptr ? std::string_view::npos : static_cast<std::size_t>(feed - buffer.data());
}

std::vector<std::string> take_complete_lines(std::string& buffer) {
  std::vector<std::string> lines;
  take_complete_lines(buffer, [&lines](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  return lines;
}

}  // namespace tavrin::models::providers
