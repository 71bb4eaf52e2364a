#include "codex/turn/items.hpp"

#include <cstdint>
#include <limits>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tavrin::codex::turn {

using nlohmann::json;

ItemConversionState::ItemConversionState() = default;
ItemConversionState::~ItemConversionState() = default;
ItemConversionState::ItemConversionState(ItemConversionState&&) noexcept = default;
ItemConversionState& ItemConversionState::operator=(ItemConversionState&&) noexcept = default;

UiChunk plain_chunk(std::string_view type) {
  UiChunk chunk = UiChunk::object();
  chunk["type"] = type;
  return chunk;
}

UiChunk id_chunk(std::string_view type, std::string_view id) {
  UiChunk chunk = plain_chunk(type);
  chunk["id"] = id;
  return chunk;
}

UiChunk delta_chunk(std::string_view type, std::string_view id, std::string_view delta) {
  UiChunk chunk = id_chunk(type, id);
  chunk["delta"] = delta;
  return chunk;
}

UiChunk data_chunk(std::string_view type, std::string_view id, UiChunk data) {
  UiChunk chunk = id_chunk(type, id);
  chunk["data"] = std::move(data);
  return chunk;
}

UiChunk error_chunk(std::string_view error_text) {
  UiChunk chunk = plain_chunk("error");
  chunk["errorText"] = error_text;
  return chunk;
}

namespace {

// A chunk of the tool call `call_id`: its id, `members` in order, and the mark every tool chunk carries.
UiChunk tool_chunk(std::string_view type, std::string_view call_id,
                   std::initializer_list<std::pair<const char*, UiChunk>> members) {
  UiChunk chunk = plain_chunk(type);
  chunk["toolCallId"] = call_id;
  for (const auto& [key, value] : members) chunk[key] = value;
  chunk["dynamic"] = true;
  return chunk;
}

}  // namespace

UiChunk tool_input_start_chunk(std::string_view call_id, std::string_view tool_name) {
  return tool_chunk("tool-input-start", call_id, {{"toolName", tool_name}});
}

UiChunk tool_input_available_chunk(std::string_view call_id, std::string_view tool_name, UiChunk input) {
  return tool_chunk("tool-input-available", call_id, {{"toolName", tool_name}, {"input", std::move(input)}});
}

UiChunk tool_output_available_chunk(std::string_view call_id, UiChunk output) {
  return tool_chunk("tool-output-available", call_id, {{"output", std::move(output)}});
}

UiChunk tool_output_error_chunk(std::string_view call_id, std::string_view error_text) {
  return tool_chunk("tool-output-error", call_id, {{"errorText", error_text}});
}

std::string chunk_type(const UiChunk& chunk) {
  if (!chunk.is_object()) return {};
  auto it = chunk.find("type");
  if (it == chunk.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string last_path_component(std::string_view path) {
  // A backslash is an ordinary file-name character here, not a separator. Slashes at the end close the
  // last component ("dir/" is dir); a path of slashes alone has none.
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::string(path);
  auto cut = trimmed.rfind('/');
  if (cut == std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(cut + 1));
}

namespace {

const json kNullJson = nullptr;

const json& member(const json& value, std::string_view key) {
  if (!value.is_object()) return kNullJson;
  auto it = value.find(key);
  if (it == value.end()) return kNullJson;
  return *it;
}

bool has_member(const json& value, std::string_view key) { return value.is_object() && value.contains(key); }

std::optional<std::string> string_member(const json& value, std::string_view key) {
  const json& m = member(value, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

UiChunk ordered(const json& value) { return UiChunk(value); }

// Strings, or objects with a string `text`; empty texts skipped.
std::vector<std::string> element_texts(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    std::string text;
    if (element.is_string()) {
      text = element.get<std::string>();
    } else if (auto t = string_member(element, "text")) {
      text = std::move(*t);
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

void open_stream(ItemConversionState& state, StreamKind kind, const std::string& id, std::vector<UiChunk>& out) {
  auto key = std::make_pair(kind, id);
  if (state.stream_phases.contains(key)) return;
  state.stream_phases.emplace(key, StreamPhase::opened);
  out.push_back(id_chunk(kind == StreamKind::text ? "text-start" : "reasoning-start", id));
}

// The stream's phase, the stream opened first when it had none; none once it has ended, as nothing follows an end.
StreamPhase* live_stream(ItemConversionState& state, StreamKind kind, const std::string& id,
                         std::vector<UiChunk>& out) {
  auto it = state.stream_phases.find(std::make_pair(kind, id));
  if (it != state.stream_phases.end() && it->second == StreamPhase::ended) return nullptr;
  open_stream(state, kind, id, out);
  return &state.stream_phases[std::make_pair(kind, id)];
}

void stream_delta(ItemConversionState& state, StreamKind kind, const std::string& id, std::string_view delta,
                  std::vector<UiChunk>& out) {
  StreamPhase* phase = live_stream(state, kind, id, out);
  if (!phase) return;
  *phase = StreamPhase::streaming;
  out.push_back(delta_chunk(kind == StreamKind::text ? "text-delta" : "reasoning-delta", id, delta));
}

void finish_stream(ItemConversionState& state, StreamKind kind, const std::string& id, std::string_view full_text,
                   std::vector<UiChunk>& out) {
  StreamPhase* phase = live_stream(state, kind, id, out);
  if (!phase) return;
  if (*phase != StreamPhase::streaming && !full_text.empty()) {
    out.push_back(delta_chunk(kind == StreamKind::text ? "text-delta" : "reasoning-delta", id, full_text));
  }
  *phase = StreamPhase::ended;
  out.push_back(id_chunk(kind == StreamKind::text ? "text-end" : "reasoning-end", id));
}

void tool_input(std::string_view id, std::string_view tool_name, UiChunk input, std::vector<UiChunk>& out) {
  out.push_back(tool_input_start_chunk(id, tool_name));
  out.push_back(tool_input_available_chunk(id, tool_name, std::move(input)));
}

UiChunk file_change_summary(const json& item) {
  UiChunk changes = UiChunk::array();
  const json& list = member(item, "changes");
  if (list.is_array()) {
    for (const auto& element : list) {
      std::string path = string_member(element, "path").value_or("");
      UiChunk entry = UiChunk::object();
      entry["path"] = path;
      entry["name"] = last_path_component(path);
      entry["kind"] = string_member(member(element, "kind"), "type").value_or("update");
      entry["diff"] = string_member(element, "diff").value_or("");
      changes.push_back(std::move(entry));
    }
  }
  UiChunk summary = UiChunk::object();
  summary["changes"] = std::move(changes);
  return summary;
}

std::string mcp_tool_name(const json& item) {
  return string_member(item, "server").value_or("mcp") + "." + string_member(item, "tool").value_or("call");
}

std::optional<std::int64_t> exit_code(const json& item) {
  const json& code = member(item, "exitCode");
  if (code.is_number_integer() && !code.is_number_unsigned()) return code.get<std::int64_t>();
  if (code.is_number_unsigned()) {
    auto value = code.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

bool result_is_error(const json& item) {
  const json& flag = member(member(item, "result"), "isError");
  return flag.is_boolean() && flag.get<bool>();
}

bool error_absent(const json& item) { return member(item, "error").is_null(); }

std::string tool_failure_text(const json& item, std::string_view label) {
  if (has_member(item, "error") && !member(item, "error").is_null()) {
    const json& error = member(item, "error");
    std::string text;
    if (auto message = string_member(error, "message")) {
      text = std::move(*message);
    } else if (error.is_string()) {
      text = error.get<std::string>();
    } else if (auto t = string_member(error, "text")) {
      text = std::move(*t);
    }
    if (!blank(text)) return text;
  }
  const json& content = member(member(item, "result"), "content");
  if (content.is_array()) {
    std::string text = join(element_texts(content), "\n");
    if (!blank(text)) return text;
  }
  auto status = string_member(item, "status");
  std::string suffix = "did not complete";
  if (status == "declined") {
    suffix = "was declined";
  } else if (status == "failed" || result_is_error(item)) {
    suffix = "failed";
  }
  return std::string(label) + " " + suffix;
}

UiChunk mcp_output(const json& item) {
  const json& result = member(item, "result");
  auto server = string_member(item, "server");
  auto tool = string_member(item, "tool").value_or("");
  if (server != "tavrin" || tool.size() <= 8 || !tool.starts_with("computer.")) return ordered(result);

  UiChunk output;
  const json* structured = nullptr;
  if (has_member(result, "structuredContent")) {
    structured = &result["structuredContent"];
  } else if (has_member(result, "structured_content")) {
    structured = &result["structured_content"];
  }
  if (structured != nullptr && !structured->is_null()) {
    output = ordered(*structured);
  } else if (member(result, "content").is_array()) {
    std::vector<std::string> texts;
    for (const auto& element : result["content"]) {
      if (string_member(element, "type") != "text") continue;
      if (auto t = string_member(element, "text")) texts.push_back(std::move(*t));
    }
    std::string joined = join(texts, "\n");
    if (joined.empty()) {
      output = nullptr;
    } else if (auto parsed = parse_json(joined)) {
      output = ordered(*parsed);
    } else {
      output = joined;
    }
  } else {
    output = ordered(result);
  }
  // The interface never receives a window's accessibility tree.
  if (output.is_object() && output.contains("window")) output.erase("accessibility");
  return output;
}

void item_started(ItemConversionState& state, const json& params, std::vector<UiChunk>& out) {
  const json& item = member(params, "item");
  auto id = string_member(item, "id");
  if (!id || id->empty()) return;
  auto type = string_member(item, "type").value_or("");
  if (type == "agentMessage") {
    open_stream(state, StreamKind::text, *id, out);
  } else if (type == "reasoning") {
    open_stream(state, StreamKind::reasoning, *id, out);
  } else if (type == "commandExecution") {
    UiChunk input = UiChunk::object();
    input["command"] = ordered(member(item, "command"));
    input["cwd"] = ordered(member(item, "cwd"));
    tool_input(*id, "shell", std::move(input), out);
  } else if (type == "fileChange") {
    tool_input(*id, "edit", file_change_summary(item), out);
  } else if (type == "mcpToolCall") {
    tool_input(*id, mcp_tool_name(item), ordered(member(item, "arguments")), out);
  } else if (type == "webSearch") {
    tool_input(*id, "web_search", ordered(member(item, "query")), out);
  }
}

void tool_outcome(const std::string& id, bool ok, UiChunk output, const std::string& failure,
                  std::vector<UiChunk>& out) {
  if (ok) {
    out.push_back(tool_output_available_chunk(id, std::move(output)));
  } else {
    out.push_back(tool_output_error_chunk(id, failure));
  }
}

void item_completed(ItemConversionState& state, const json& params, std::vector<UiChunk>& out) {
  const json& item = member(params, "item");
  auto id = string_member(item, "id");
  if (!id || id->empty()) return;
  auto type = string_member(item, "type").value_or("");
  auto status = string_member(item, "status");
  if (type == "agentMessage") {
    finish_stream(state, StreamKind::text, *id, string_member(item, "text").value_or(""), out);
  } else if (type == "reasoning") {
    std::vector<std::string> texts = element_texts(member(item, "summary"));
    for (auto& text : element_texts(member(item, "content"))) texts.push_back(std::move(text));
    finish_stream(state, StreamKind::reasoning, *id, join(texts, "\n"), out);
  } else if (type == "commandExecution") {
    auto code = exit_code(item);
    std::string output = string_member(item, "aggregatedOutput").value_or("");
    if (code == 0) {
      UiChunk value = UiChunk::object();
      value["output"] = output;
      out.push_back(tool_output_available_chunk(*id, std::move(value)));
    } else {
      std::string text = code ? "command exited with status " + std::to_string(*code)
                              : std::string("command did not report an exit status");
      if (!blank(output)) text += "\n" + output;
      out.push_back(tool_output_error_chunk(*id, text));
    }
  } else if (type == "fileChange") {
    bool ok = status == "completed";
    tool_outcome(*id, ok, ok ? file_change_summary(item) : UiChunk(), ok ? "" : tool_failure_text(item, "File change"),
                 out);
  } else if (type == "mcpToolCall") {
    bool ok = status == "completed" && error_absent(item) && !result_is_error(item);
    tool_outcome(*id, ok, ok ? mcp_output(item) : UiChunk(), ok ? "" : tool_failure_text(item, "MCP tool"), out);
  } else if (type == "webSearch") {
    const json& raw_status = member(item, "status");
    bool ok = (!raw_status.is_string() || status == "completed") && error_absent(item);
    tool_outcome(*id, ok, ok ? ordered(member(item, "results")) : UiChunk(),
                 ok ? "" : tool_failure_text(item, "Web search"), out);
  }
}

// The error object of a failed turn: the `error` inside `turn` when that key exists, else the params' own.
std::string turn_failure_message(const json& params) {
  const json& turn = member(params, "turn");
  const json& error = has_member(turn, "error") ? turn["error"] : member(params, "error");
  return string_member(error, "message").value_or("the turn failed");
}

}  // namespace

std::optional<std::string> event_turn_id(const json& params) {
  if (auto id = string_member(params, "turnId")) return id;
  return string_member(member(params, "turn"), "id");
}

Result<TurnStatus> read_terminal_status(const json& params) {
  const json& status = member(member(params, "turn"), "status");
  if (!status.is_string()) return fail("Codex ended the turn without a terminal status");
  const auto& text = status.get_ref<const std::string&>();
  if (text == "completed") return TurnStatus::completed;
  if (text == "interrupted") return TurnStatus::interrupted;
  if (text == "failed") return TurnStatus::failed;
  return fail("Codex ended the turn with an unsupported status: " + text);
}

namespace {

struct DiffEntry {
  std::string path;
  std::string status = "modified";
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

std::vector<DiffEntry> parse_unified_diff(std::string_view text) {
  std::vector<DiffEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("diff --git ")) {
      DiffEntry entry;
      // Split at any Unicode white space, so that a path holding a no-break or ideographic space is
      // dropped like one holding a plain space.
      const std::string words = collapse_whitespace(line.substr(11));
      std::vector<std::string_view> pieces;
      for (std::size_t i = 0; i < words.size();) {
        std::size_t j = words.find(' ', i);
        if (j == std::string::npos) j = words.size();
        pieces.push_back(std::string_view(words).substr(i, j - i));
        i = j + 1;
      }
      if (pieces.size() >= 2 && pieces[1].starts_with("b/")) entry.path = std::string(pieces[1].substr(2));
      entries.push_back(std::move(entry));
      continue;
    }
    if (entries.empty()) continue;
    DiffEntry& entry = entries.back();
    if (line.starts_with("new file mode")) {
      entry.status = "added";
    } else if (line.starts_with("deleted file mode")) {
      entry.status = "deleted";
    } else if (line.empty() || line.starts_with("+++") || line.starts_with("---")) {
      continue;
    } else if (line.starts_with('+')) {
      ++entry.additions;
    } else if (line.starts_with('-')) {
      ++entry.deletions;
    }
  }
  std::erase_if(entries, [](const DiffEntry& e) { return e.path.empty(); });
  return entries;
}

}  // namespace

std::vector<UiChunk> finish_turn_chunks(const json& params, const ItemConversionState& state) {
  auto status = read_terminal_status(params);
  if (!status) return {error_chunk(status.error().what())};
  if (*status == TurnStatus::failed) return {error_chunk(turn_failure_message(params))};

  std::vector<UiChunk> out;
  if (state.last_diff) {
    auto entries = parse_unified_diff(*state.last_diff);
    if (!entries.empty()) {
      UiChunk files = UiChunk::array();
      std::uint64_t total_additions = 0;
      std::uint64_t total_deletions = 0;
      for (const auto& entry : entries) {
        UiChunk file = UiChunk::object();
        file["relPath"] = entry.path;
        file["title"] = last_path_component(entry.path);
        file["status"] = entry.status;
        file["additions"] = entry.additions;
        file["deletions"] = entry.deletions;
        files.push_back(std::move(file));
        total_additions += entry.additions;
        total_deletions += entry.deletions;
      }
      UiChunk data = UiChunk::object();
      data["files"] = std::move(files);
      data["totalAdditions"] = total_additions;
      data["totalDeletions"] = total_deletions;
      out.push_back(data_chunk("data-turn-diff", "turn-diff", std::move(data)));
    }
  }

  std::optional<std::uint64_t> duration;
  const json& duration_ms = member(member(params, "turn"), "durationMs");
  if (duration_ms.is_number_unsigned()) {
    duration = duration_ms.get<std::uint64_t>();
  } else if (duration_ms.is_number_integer() && duration_ms.get<std::int64_t>() >= 0) {
    duration = static_cast<std::uint64_t>(duration_ms.get<std::int64_t>());
  }
  bool has_last = state.last_token_usage && has_member(*state.last_token_usage, "last");
  if (duration || has_last) {
    UiChunk data = UiChunk::object();
    if (has_last) {
      const json& last = (*state.last_token_usage)["last"];
      if (last.is_object()) {
        for (const char* key : {"inputTokens", "outputTokens", "totalTokens"}) {
          if (last.contains(key)) data[key] = ordered(last[key]);
        }
      }
    }
    if (duration) data["durationMs"] = *duration;
    out.push_back(data_chunk("data-usage", "usage", std::move(data)));
  }
  out.push_back(plain_chunk("finish-step"));
  return out;
}

ConvertedEvent convert_item_event(ItemConversionState& state, std::string_view method, const json& params) {
  ConvertedEvent out;
  if (method == "turn/started") {
    out.chunks.push_back(plain_chunk("start"));
    out.chunks.push_back(plain_chunk("start-step"));
  } else if (method == "item/started") {
    item_started(state, params, out.chunks);
  } else if (method == "item/completed") {
    item_completed(state, params, out.chunks);
  } else if (method == "item/agentMessage/delta") {
    auto id = string_member(params, "itemId");
    auto delta = string_member(params, "delta");
    // A delta needs a named item: one without an id could belong to any stream.
    if (id && !id->empty() && delta && !delta->empty()) stream_delta(state, StreamKind::text, *id, *delta, out.chunks);
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    auto id = string_member(params, "itemId");
    if (!id) id = string_member(params, "id");
    auto delta = string_member(params, "delta");
    if (id && !id->empty() && delta && !delta->empty()) {
      stream_delta(state, StreamKind::reasoning, *id, *delta, out.chunks);
    }
  } else if (method == "turn/diff/updated") {
    state.last_diff = string_member(params, "diff");
  } else if (method == "thread/tokenUsage/updated") {
    const json& usage = member(params, "tokenUsage");
    if (has_member(params, "tokenUsage") && !usage.is_null()) {
      state.last_token_usage = usage;
    } else {
      state.last_token_usage.reset();
    }
  } else if (method == "item/autoApprovalReview/started" || method == "item/autoApprovalReview/completed") {
    if (auto review_id = string_member(params, "reviewId")) {
      UiChunk data = UiChunk::object();
      data["review"] = ordered(member(params, "review"));
      data["action"] = ordered(member(params, "action"));
      out.chunks.push_back(data_chunk("data-auto-approval-review", *review_id, std::move(data)));
    }
  } else if (method == "turn/completed") {
    out.chunks = finish_turn_chunks(params, state);
    out.finished = true;
  } else if (method == "turn/failed") {
    out.chunks.push_back(error_chunk(turn_failure_message(params)));
    out.finished = true;
  } else if (method == "error") {
    const json& retry = member(params, "willRetry");
    if (retry.is_boolean() && retry.get<bool>()) return out;
    out.chunks.push_back(
        error_chunk(string_member(member(params, "error"), "message").value_or("the agent reported an error")));
    out.finished = true;
  }
  return out;
}

}  // namespace tavrin::codex::turn
