#include "models/routing/llama_compat/response.hpp"

#include <cstdio>
#include <memory>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tavrin::models::routing::llama_compat {
namespace {

using nlohmann::json;

std::string text_member_or_empty(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_data_line(std::string_view line) { return line.size() >= 5 && line.starts_with("data:"); }
bool is_event_line(std::string_view line) { return line.size() > 5 && line.starts_with("event:"); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

std::string passed_on(std::string_view text) { return std::string(text) + "\n\n"; }

}  // namespace

std::optional<std::string> reply_summary(const LlamaReplyStats& stats) {
  const std::tuple<unsigned, std::uint64_t, std::string_view> counters[] = {
      {7, stats.calls_restored, "calls restored"},
      {2, stats.freeform_calls, "freeform calls"},
      {8, stats.reasoning_deltas_indexed, "reasoning deltas indexed"},
      {9, stats.reasoning_closed_early, "reasoning closed early"},
      {9, stats.late_reasoning_deltas_dropped, "late reasoning deltas dropped"},
      {11, stats.params_restored, "params restored"},
  };
  std::vector<std::string> entries;
  for (const auto& [rule, count, label] : counters) {
    if (count != 0) entries.push_back(summary_entry(rule, count, label));
  }
  if (entries.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(entries, ", "));
}

json close_reasoning_item(const OpenReasoningItem& open) {
  json item = open.item;
  if (!item.is_object()) return item;
  item.erase("status");
  item["content"] = json::array({json{{"type", "reasoning_text"}, {"text", open.text}}});
  return item;
}

LlamaStreamRewriter::LlamaStreamRewriter(CompatToolMaps maps, CompatRules rules)
    : maps_(std::move(maps)), rules_(rules) {}

std::string LlamaStreamRewriter::split_sse_events(std::string_view chunk) {
  pending_.append(chunk);
  std::string out;
  std::size_t start = 0;
  while (pending_.size() - start > 1) {
    const auto lf = pending_.find("\n\n", start);
    const auto crlf = pending_.find("\r\n\r\n", start);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    const bool lf_first = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
    const std::size_t at = lf_first ? lf : crlf;
    const std::string_view event(pending_.data() + start, at - start);
    out += rewrite_sse_event(event);
    start = at + (lf_first ? 2 : 4);
  }
  pending_.erase(0, start);
  return out;
}

std::string LlamaStreamRewriter::rewrite_sse_event(std::string_view text) {
  if (!is_valid_utf8(text)) return passed_on(text);
  const std::vector<std::string_view> lines = split_lines(text);
  std::string payload;
  bool has_data = false;
  for (std::string_view line : lines) {
    if (!is_data_line(line)) continue;
    // Leading white space of any kind goes, trailing stays: the payload's end is the JSON reader's.
    std::string_view rest = line.substr(5);
    const std::string_view trimmed = trim_unicode_space(rest);
    rest.remove_prefix(trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data()));
    if (has_data) payload += '\n';
    payload += rest;
    has_data = true;
  }
  if (!has_data) return passed_on(text);
  auto parsed = parse_json(payload);
  if (!parsed) return passed_on(text);
  json event = std::move(*parsed);

  const std::string type = text_member_or_empty(event, "type");
  std::string item_id;
  if (event.is_object() && event.contains("item_id")) {
    item_id = text_member_or_empty(event, "item_id");
  } else if (event.is_object() && event.contains("item")) {
    item_id = text_member_or_empty(event["item"], "id");
  }
  std::vector<json> before;

  if (rules_.is_on(9)) {
    if (type == "response.reasoning_text.delta") {
      if (closed_ids_.contains(item_id)) {
        ++stats_.late_reasoning_deltas_dropped;
        return {};
      }
      if (open_ && open_->id == item_id) open_->text += text_member_or_empty(event, "delta");
    } else if (type == "response.output_item.added") {
      if (open_ && open_->id != item_id) {
        closed_ids_.insert(open_->id);
        ++stats_.reasoning_closed_early;
        before.push_back(json{{"type", "response.output_item.done"}, {"item", close_reasoning_item(*open_)}});
        open_.reset();
      }
      const json* item = event.is_object() && event.contains("item") ? &event["item"] : nullptr;
      if (item && text_member_or_empty(*item, "type") == "reasoning") {
        open_ = OpenReasoningItem{item_id, {}, *item};
      }
    } else if (type == "response.output_item.done") {
      if (closed_ids_.contains(item_id)) return {};
      if (open_ && open_->id == item_id) open_.reset();
    }
  }

  bool changed = !before.empty();
  if (!maps_.empty()) {
    ResponseFixCounters counters;
    restore_tool_calls(event, maps_, rules_, counters);
    stats_.calls_restored += counters.calls_restored;
    stats_.freeform_calls += counters.freeform_calls;
    stats_.params_restored += counters.params_restored;
    changed = changed || counters.any();
  }
  if (rules_.is_on(8) && type == "response.reasoning_text.delta" && event.is_object() &&
      !event.contains("content_index")) {
    event["content_index"] = 0;
    ++stats_.reasoning_deltas_indexed;
    changed = true;
  }
  if (!changed) return passed_on(text);

  before.push_back(std::move(event));
  std::string out;
  std::optional<std::string_view> event_line;
  for (std::string_view line : lines) {
    if (is_event_line(line)) {
      if (!event_line) event_line = line;
    } else if (!is_data_line(line)) {
      out += line;
      out += '\n';
    }
  }
  for (const json& item : before) {
    if (event_line) {
      if (auto found = item.is_object() ? item.find("type") : item.end(); item.is_object() && found != item.end() &&
                                                                           found->is_string()) {
        out += "event: " + found->get<std::string>() + "\n";
      } else {
        out += std::string(*event_line) + "\n";
      }
    }
    out += "data: " + item.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
  }
  return out;
}

std::string LlamaStreamRewriter::finish() {
  const bool blank = pending_.find_first_not_of(" \t\n\f\r") == std::string::npos;
  std::string out;
  if (!blank) out = rewrite_sse_event(pending_);
  pending_.clear();
  return out;
}

namespace {

struct WrappedLlamaStream {
  UpstreamReader upstream;
  LlamaStreamRewriter rewriter;
  bool finished = false;
};

// A free coroutine holding its state by value: the reader may be moved while a pull is suspended.
Task<Result<std::optional<std::string>>> next_rewritten(std::shared_ptr<WrappedLlamaStream> state) {
  for (;;) {
    if (state->finished) co_return std::optional<std::string>();
    Result<std::optional<std::string>> item = co_await state->upstream();
    if (!item) {
      state->finished = true;
      co_return std::unexpected(std::move(item).error());
    }
    if (*item) {
      std::string out = state->rewriter.split_sse_events(**item);
      if (out.empty()) continue;
      co_return std::optional<std::string>(std::move(out));
    }
    state->finished = true;
    std::string last = state->rewriter.finish();
    if (auto summary = reply_summary(state->rewriter.stats())) {
      // A detail of one answer, as the request's summary is: the log keeps it, the terminal is not told.
      log_line(LogLevel::info, "[routing] ", "llama compat reply: " + *summary, LogReach::log_only);
    }
    if (last.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(last));
  }
}

}  // namespace

UpstreamReader wrap_llama_stream(UpstreamReader upstream, CompatToolMaps maps, CompatRules rules) {
  auto state = std::make_shared<WrappedLlamaStream>(
      WrappedLlamaStream{std::move(upstream), LlamaStreamRewriter(std::move(maps), rules), false});
  return [state]() { return next_rewritten(state); };
}

}  // namespace tavrin::models::routing::llama_compat
