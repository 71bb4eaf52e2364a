#include "models/routing/codex/complete.hpp"

#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "models/providers/chat_wire.hpp"

namespace tavrin::models::routing::codex {
namespace {

using nlohmann::json;
using providers::BackendError;


BackendError stream_error(std::string message, BackendError::Kind kind, const providers::BackendStart& start) {
  BackendError error;
  error.message = "codex complete stream: " + std::move(message);
  error.kind = kind;
  error.elapsed = start.elapsed();
  return error;
}

// What one event line does to the run: nothing, or its end with a completion or an error.
struct LineOutcome {
  std::optional<providers::BackendResult<BackendCompletion>> terminal;
};

LineOutcome handle_line(const std::string& raw, std::vector<json>& items, const CodexEndpoint& endpoint,
                        const providers::BackendStart& start) {
  const std::string line = lossy_utf8(raw);
  if (line.size() < 5 || !line.starts_with("data:")) return {};
  auto parsed = parse_json(trim_unicode_space(std::string_view(line).substr(5)));
  if (!parsed || !parsed->is_object()) return {};
  const json& event = *parsed;
  auto type_member = event.find("type");
  if (type_member == event.end() || !type_member->is_string()) return {};
  const std::string& type = type_member->get_ref<const std::string&>();
  if (type == "error" || type == "response.failed") {
    return {std::unexpected(
        stream_error(std::string(provider_failure_message(event)), BackendError::Kind::undecodable, start))};
  }
  if (type == "response.output_item.done") {
    if (auto item = event.find("item"); item != event.end()) items.push_back(*item);
    return {};
  }
  if (type == "response.completed") {
    auto found = event.find("response");
    json response = found != event.end() && found->is_object() ? *found : json::object();
    auto output = response.find("output");
    const bool no_output = output == response.end() || !output->is_array() || output->empty();
    if (no_output && !items.empty()) response["output"] = std::move(items);
    return {codex_completion_from_response(response, endpoint.model)};
  }
  return {};
}

// An error answer's text, up to the cap every upstream error body is held to; empty when the body broke
// off before its end.
Task<std::string> read_codex_error_body(HttpBodyStream& stream) {
  std::string body;
  while (body.size() < providers::kMaxUpstreamErrorBody) {
    Result<std::optional<std::string>> piece = co_await stream.next();
    if (!piece) co_return std::string();
    if (!*piece) break;
    body.append(**piece, 0, providers::kMaxUpstreamErrorBody - body.size());
  }
  co_return body;
}

}  // namespace

Task<providers::BackendResult<BackendCompletion>> codex_complete(CodexEndpoint endpoint, json messages,
                                                                 std::optional<json> tools, json extra,
                                                                 CodexStreamTimings timings) {
  const providers::BackendStart start(endpoint.clock);
  Result<HttpBodyStream> opened = co_await send_codex_chat(endpoint, messages, tools, true, extra);
  if (!opened) co_return std::unexpected(providers::backend_transport_error("codex complete request", opened.error(), start));
  HttpBodyStream& stream = *opened;

  const int status = stream.status();
  if (status < 200 || status > 299) {
    const std::string text = co_await read_codex_error_body(stream);
    const std::string message = providers::upstream_error_message(text);
    co_return std::unexpected(providers::backend_status_error(
        static_cast<std::uint16_t>(status), fmt::format("codex_error_{}: {}", status, message), start));
  }

  std::chrono::milliseconds limit = timings.first_chunk;
  std::string_view limit_name = "300";
  std::string buffer;
  std::vector<json> items;
  for (;;) {
    Task<Result<std::optional<std::string>>> next = stream.next();
    Result<std::optional<std::string>> chunk = co_await with_timeout(std::move(next), limit);
    if (!chunk) {
      const Error expired = timeout_error();
      if (chunk.error().code() == expired.code() && chunk.error().message() == expired.message()) {
        co_return std::unexpected(stream_error(fmt::format("upstream stream: no data for {}s", limit_name),
                                               BackendError::Kind::transport, start));
      }
      co_return std::unexpected(stream_error(chunk.error().what(), BackendError::Kind::transport, start));
    }
    if (!*chunk) {
      co_return std::unexpected(stream_error("closed before completion", BackendError::Kind::undecodable, start));
    }
    buffer += **chunk;
    // A line that arrived whole in one read is held to the same cap as one still being received.
    bool overlong = false;
    for (const std::string& line : providers::take_complete_lines(buffer)) {
      overlong = line.size() > providers::kMaxUpstreamLine;
      if (overlong) break;
      LineOutcome outcome = handle_line(line, items, endpoint, start);
      if (outcome.terminal) co_return std::move(*outcome.terminal);
    }
    if (overlong || buffer.size() > providers::kMaxUpstreamLine) {
      co_return std::unexpected(stream_error(fmt::format("line longer than {} bytes", providers::kMaxUpstreamLine),
                                             BackendError::Kind::undecodable, start));
    }
    limit = timings.later_chunk;
    limit_name = "120";
  }
}

}  // namespace tavrin::models::routing::codex
