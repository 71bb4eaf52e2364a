#include "cua/harness/runner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/harness/transport.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

Task<void> wait_backoff(const HarnessServices& harness, std::uint32_t attempt) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(harness.clock->system_now().time_since_epoch()).count();
  const auto delay = backoff_delay(attempt, nanos);
  HarnessSleepFn sleep = harness.sleep;
  if (sleep) {
    auto sleeping = sleep(delay);
    co_await std::move(sleeping);
    co_return;
  }
  auto sleeping = sleep_for(delay);
  co_await std::move(sleeping);
}

std::uint64_t tokens_of_bytes(std::size_t bytes) { return (bytes + 3) / 4; }

}  // namespace

HarnessTranscript new_transcript(std::string label, std::string system_prompt) {
  return HarnessTranscript{std::move(label), {json{{"role", "system"}, {"content", std::move(system_prompt)}}},
                           std::nullopt};
}

Task<void> wait_before_retry(const HarnessServices& harness, std::uint32_t attempt) {
  auto waiting = wait_backoff(harness, attempt);
  co_await std::move(waiting);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::int64_t nanos) {
  const std::int64_t base = std::int64_t{1000} << std::min<std::uint32_t>(attempt, 4);
  const std::int64_t jitter = nanos < 0 ? -100 : (nanos % 1'000'000'000) % 201 - 100;
  return std::chrono::milliseconds(std::max<std::int64_t>(0, base + (base * jitter) / 1000));
}

namespace {

json request_body(const HarnessTranscript& transcript, const std::vector<json>& tools, json tool_choice) {
  json body{{"messages", transcript.messages}, {"tools", tools}, {"tool_choice", std::move(tool_choice)}};
  if (transcript.reasoning_effort) body["reasoning"] = json{{"effort", *transcript.reasoning_effort}};
  return body;
}

}  // namespace

json build_tool_call_request(const HarnessTranscript& transcript, const std::vector<json>& tools,
                             std::string_view tool_name) {
  return request_body(transcript, tools,
                      json{{"type", "function"}, {"function", json{{"name", std::string(tool_name)}}}});
}

std::optional<std::pair<std::string, json>> first_tool_call(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array() || calls->empty()) return std::nullopt;
  const json& first = (*calls)[0];
  std::string id;
  if (first.is_object()) {
    auto it = first.find("id");
    if (it != first.end() && it->is_string()) id = it->get<std::string>();
  }
  json reduced = message;
  reduced["tool_calls"] = json::array({first});
  return std::pair{std::move(id), std::move(reduced)};
}

std::optional<json> parse_tool_arguments(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

ToolCallRoad harness_tool_call_road(const HarnessServices& harness) {
  return ToolCallRoad{
      .send = [harness](json body, std::string label) {
        return send_harness_completion(harness, std::move(body), std::move(label));
      },
      .wait = [harness](std::uint32_t attempt) { return wait_backoff(harness, attempt); },
      .debug_log = harness.debug_log,
  };
}

Task<Result<HarnessToolCall>> request_tool_call(const ToolCallRoad& road, HarnessTranscript& transcript,
                                                const std::vector<json>& tools, std::string tool_choice) {
  elide_old_tool_results(transcript, road.debug_log);
  const json body = request_body(transcript, tools, json(tool_choice));
  std::string last_error = "no attempts made";
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    auto sending = road.send(body, transcript.label);
    auto reply = co_await std::move(sending);
    if (!reply) {
      last_error = reply.error().message;
      if (!reply.error().retryable) co_return fail(std::move(last_error));
      if (attempt == 2) break;
      auto waiting = road.wait(attempt);
      co_await std::move(waiting);
      continue;
    }
    auto call = first_tool_call(*reply);
    if (!call) {
      last_error = "response carried no tool call";
      continue;
    }
    const json& only = call->second["tool_calls"][0];
    auto function = only.is_object() ? only.find("function") : only.end();
    if (!only.is_object() || function == only.end()) co_return fail("tool call missing function");
    std::string name;
    std::string argument_text = "{}";
    if (function->is_object()) {
      if (auto n = function->find("name"); n != function->end() && n->is_string()) name = n->get<std::string>();
      if (auto a = function->find("arguments"); a != function->end() && a->is_string()) argument_text = a->get<std::string>();
    }
    json arguments = parse_tool_arguments(argument_text).value_or(json::object());
    transcript.messages.push_back(call->second);
    co_return HarnessToolCall{std::move(call->first), std::move(name), std::move(arguments)};
  }
  co_return fail(std::move(last_error));
}

Task<Result<HarnessToolCall>> request_tool_call(const HarnessServices& harness, HarnessTranscript& transcript,
                                                const std::vector<json>& tools, std::string tool_choice) {
  const ToolCallRoad road = harness_tool_call_road(harness);
  auto requesting = request_tool_call(road, transcript, tools, std::move(tool_choice));
  co_return co_await std::move(requesting);
}

Task<Result<json>> request_named_tool_call(const ToolCallRoad& road, HarnessTranscript& transcript,
                                           const std::vector<json>& tools, std::string tool_name,
                                           std::uint32_t max_attempts, ToolCallValidator validator) {
  Error last_error("no attempts made");
  const std::string label = transcript.label;
  for (std::uint32_t attempt = 0; attempt < max_attempts; ++attempt) {
    json body = build_tool_call_request(transcript, tools, tool_name);
    auto sending = road.send(std::move(body), label);
    auto reply = co_await std::move(sending);
    if (!reply) {
      last_error = Error(reply.error().message);
      if (!reply.error().retryable) co_return fail(std::move(last_error));
      if (attempt + 1 == max_attempts) break;
      auto waiting = road.wait(attempt);
      co_await std::move(waiting);
      continue;
    }
    Result<json> checked = validator ? validator(*reply) : Result<json>(*reply);
    if (checked) co_return std::move(*checked);
    if (auto call = first_tool_call(*reply)) {
      transcript.messages.push_back(call->second);
      transcript.messages.push_back(
          json{{"role", "tool"},
               {"tool_call_id", call->first},
               {"content", "Your `" + tool_name + "` arguments were rejected: " + checked.error().what() + ". Call `" +
                               tool_name + "` again with corrected arguments."}});
    }
    last_error = std::move(checked.error());
  }
  co_return fail(std::move(last_error));
}

Task<Result<json>> request_named_tool_call(const HarnessServices& harness, HarnessTranscript& transcript,
                                           const std::vector<json>& tools, std::string tool_name,
                                           std::uint32_t max_attempts, ToolCallValidator validator) {
  const ToolCallRoad road = harness_tool_call_road(harness);
  auto requesting =
      request_named_tool_call(road, transcript, tools, std::move(tool_name), max_attempts, std::move(validator));
  co_return co_await std::move(requesting);
}

std::uint64_t estimate_message_tokens(const std::vector<json>& messages) {
  try {
    json array = json::array();
    for (const json& m : messages) array.push_back(m);
    return tokens_of_bytes(array.dump().size());
  } catch (const json::exception&) {
    return 0;
  }
}

void elide_old_tool_results(HarnessTranscript& transcript, const std::shared_ptr<DebugLogWriter>& log) {
  const std::uint64_t before = estimate_message_tokens(transcript.messages);
  if (before <= kTranscriptTokenBudget) return;
  std::vector<std::size_t> tools;
  for (std::size_t i = 0; i < transcript.messages.size(); ++i) {
    const json& m = transcript.messages[i];
    auto role = m.is_object() ? m.find("role") : m.end();
    if (m.is_object() && role != m.end() && role->is_string() && *role == "tool") tools.push_back(i);
  }
  std::uint64_t elided = 0;
  const std::size_t candidates = tools.size() > 4 ? tools.size() - 4 : 0;
  for (std::size_t c = 0; c < candidates; ++c) {
    if (estimate_message_tokens(transcript.messages) <= kTranscriptTokenBudget) break;
    json& message = transcript.messages[tools[c]];
    auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    const std::string old = content->get<std::string>();
    if (old.size() < 241 || old.find("[\xE2\x80\xA6 elided") != std::string::npos) continue;
    const std::size_t line_end = old.find('\n');
    std::string first = old.substr(0, line_end);
    // Only the carriage return of a line ending goes; one that ends a result without a line feed is text.
    if (line_end != std::string::npos && !first.empty() && first.back() == '\r') first.pop_back();
    std::string cut;
    std::size_t points = 0;
    for (std::size_t pos = 0; pos < first.size() && points < 160; ++points) {
      std::size_t length = 1;
      const auto decoded = decode_utf8_at(first, pos, length);
      const std::size_t step = decoded ? length : 1;
      cut.append(first, pos, step);
      pos += step;
    }
    *content = cut + "\n[\xE2\x80\xA6 elided to keep the transcript within budget: this result was " +
               std::to_string(old.size()) + " chars; re-run the tool if it's needed again]";
    ++elided;
  }
  const std::uint64_t after = estimate_message_tokens(transcript.messages);
  debug_log_record(log, "transcript_elided", json{{"task", transcript.label},
                                             {"before_tokens", before},
                                             {"after_tokens", after},
                                             {"budget_tokens", kTranscriptTokenBudget},
                                             {"results_elided", elided},
                                             {"over_budget", after > kTranscriptTokenBudget}});
}

std::string fit_text_to_budget(std::string_view text, std::uint64_t budget, std::string_view label) {
  if (tokens_of_bytes(text.size()) <= budget) return std::string(text);
  const std::vector<std::string_view> lines = split_lines(text);
  const std::uint64_t head_budget = 12 * budget / 5;
  const std::uint64_t tail_budget = 4 * budget - head_budget;
  std::size_t head = 0;
  std::uint64_t used = 0;
  while (head < lines.size()) {
    const std::uint64_t cost = lines[head].size() + (head == 0 ? 0 : 1);
    if (used + cost > head_budget) break;
    used += cost;
    ++head;
  }
  // At least one line is left out, or the text would have fitted.
  if (head == lines.size()) --head;
  std::size_t tail = 0;
  used = 0;
  while (head + tail + 1 < lines.size()) {
    const std::uint64_t cost = lines[lines.size() - 1 - tail].size() + 1;
    if (used + cost > tail_budget) break;
    used += cost;
    ++tail;
  }
  std::string out;
  for (std::size_t i = 0; i < head; ++i) {
    if (i != 0) out.push_back('\n');
    out.append(lines[i]);
  }
  out += "\n[\xE2\x80\xA6 " + std::string(label) + " truncated: " + std::to_string(lines.size() - head - tail) +
         " of " + std::to_string(lines.size()) + " lines omitted to fit the context budget]";
  for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) {
    out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::optional<std::vector<json>> take_rows_argument(json arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto rows = arguments.find("rows");
  if (rows == arguments.end() || !rows->is_array()) return std::nullopt;
  return rows->get<std::vector<json>>();
}

}  // namespace tavrin::cua
