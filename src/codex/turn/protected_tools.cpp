#include "codex/turn/protected_tools.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/control_characters.hpp"
#include "core/task_handle.hpp"

namespace tavrin::codex::turn {

using nlohmann::json;

ChildCancelToken::ChildCancelToken(const CancelToken& parent)
    : token_(), link_(parent.stop_token(), Forward{token_}) {}

ProtectedTurnContext::ProtectedTurnContext(std::string run_key, std::string thread_id, std::string turn_id,
                                           const CancelToken& run_token, bool call_approval, bool rerod_available,
                                           ProtectedActionRunner runner)
    : run_key(std::move(run_key)),
      thread_id(std::move(thread_id)),
      turn_id(std::move(turn_id)),
      cancel(run_token),
      call_approval(call_approval),
      rerod_available(rerod_available),
      runner(std::move(runner)) {}

RerodArguments::RerodArguments() = default;
RerodArguments::~RerodArguments() = default;
RerodArguments::RerodArguments(RerodArguments&&) noexcept = default;
RerodArguments& RerodArguments::operator=(RerodArguments&&) noexcept = default;
RerodArguments::RerodArguments(const RerodArguments&) = default;

Status send_protected_call_chunk(const ProtectedCallContext& context, UiChunk chunk) {
  if (!context.chunks || !context.chunks->chunks.push(std::move(chunk))) {
    return fail("The originating run is no longer available.");
  }
  return {};
}

namespace {

constexpr std::string_view kCancelledCall =
    "The run was cancelled. A submitted action may have completed; do not resend automatically.";

bool text_equals(const json& params, const char* key, std::string_view expected) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<RerodArguments> read_rerod_arguments(const json& value) {
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  for (const char* key : {"connection_id", "tool", "arguments"}) {
    if (!value.contains(key)) return std::nullopt;
  }
  if (!value["connection_id"].is_string() || !value["tool"].is_string()) return std::nullopt;
  RerodArguments out;
  out.connection_id = value["connection_id"].get<std::string>();
  out.tool = value["tool"].get<std::string>();
  out.arguments = value["arguments"];
  return out;
}

struct ProtectedCallState {
  std::mutex mutex;
  std::optional<Result<json>> outcome;  // guarded by mutex
};

Task<void> run_protected_call(ProtectedActionRunner run, std::shared_ptr<ProtectedCallState> state, AsyncEvent wake,
                              ProtectedCallContext context,
                              RerodArguments arguments) {
  Task<Result<json>> calling = call_protected_integration(std::move(run), std::move(context), std::move(arguments));
  Result<json> outcome = co_await std::move(calling);
  {
    std::lock_guard lock(state->mutex);
    state->outcome = std::move(outcome);
  }
  wake.set();
}

bool tool_result_is_error(const json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("isError");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool is_valid_call_id(std::string_view text) { return !text.empty() && !has_control_character(text); }

Result<CheckedProtectedCall> check_protected_tool_request(ProtectedTurnContext& turn, const json& params) {
  if (!turn.rerod_available || turn.cancel.token().cancelled()) {
    return fail("Rerod is unavailable for this run.");
  }
  const json object = params.is_object() ? params : json::object();
  auto ns = object.find("namespace");
  if (!text_equals(object, "threadId", turn.thread_id) || !text_equals(object, "turnId", turn.turn_id) ||
      !text_equals(object, "tool", "rerod_call") || (ns != object.end() && !ns->is_null())) {
    return fail("The protected tool request does not belong to this run.");
  }
  auto call_id = object.find("callId");
  if (call_id == object.end() || !call_id->is_string() || !is_valid_call_id(call_id->get_ref<const std::string&>())) {
    return fail("The protected tool request has no valid call identity.");
  }
  auto arguments = read_rerod_arguments(object.contains("arguments") ? object["arguments"] : json(nullptr));
  if (!arguments || arguments->connection_id.empty() || arguments->tool.empty() || !arguments->arguments.is_object()) {
    return fail("Invalid Rerod operation arguments.");
  }
  std::string id = call_id->get<std::string>();
  if (!turn.handled_call_ids.insert(id).second) {
    return fail("This protected tool request was already handled; it cannot be replayed.");
  }
  ProtectedCallContext context{
      .turn_id = turn.turn_id,
      .run_key = turn.run_key,
      .call_id = std::move(id),
      .cancel = turn.cancel.token(),
      .chunks = std::make_shared<ProtectedChunkChannel>(),
      .call_approval = turn.call_approval,
  };
  return CheckedProtectedCall{std::move(context), std::move(*arguments)};
}

Task<Result<json>> call_protected_integration(ProtectedActionRunner run, ProtectedCallContext context,
                                              RerodArguments arguments) {
  if (!run) co_return fail(std::string(kProtectedActionUnavailable));
  Task<Result<json>> running = run(std::move(context), std::move(arguments));
  Result<json> outcome = co_await std::move(running);
  co_return outcome;
}

json protected_tool_reply(const Result<json>& outcome) {
  std::string text = outcome ? outcome->dump(-1, ' ', false, json::error_handler_t::replace) : outcome.error().what();
  bool success = outcome && !tool_result_is_error(*outcome);
  return json{{"contentItems", json::array({json{{"type", "inputText"}, {"text", text}}})}, {"success", success}};
}

Task<json> answer_protected_tool_call(ProtectedTurnContext& turn, json params, RunChunkSink& sink) {
  auto checked = check_protected_tool_request(turn, params);
  if (!checked) co_return protected_tool_reply(fail(checked.error()));

  const std::string call_id = checked->context.call_id;
  sink.push_chunk(tool_input_start_chunk(call_id, "rerod_call"));
  sink.push_chunk(tool_input_available_chunk(call_id, "rerod_call", UiChunk(params["arguments"])));

  std::shared_ptr<ProtectedChunkChannel> channel = checked->context.chunks;
  CancelToken cancel = turn.cancel.token();
  AsyncEvent wake = channel->wake;
  auto state = std::make_shared<ProtectedCallState>();
  auto wake_on_cancel = [wake] { wake.set(); };
  std::stop_callback<decltype(wake_on_cancel)> on_cancel(cancel.stop_token(), wake_on_cancel);
  auto executor = co_await boost::asio::this_coro::executor;
  TaskHandle call = spawn_with_handle(
      executor, run_protected_call(turn.runner, state, wake, std::move(checked->context), std::move(checked->arguments)),
      "protected tool call");

  Result<json> outcome;
  for (;;) {
    if (cancel.cancelled()) {
      outcome = fail(std::string(kCancelledCall));
      call.abort();
      break;
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->outcome) {
        outcome = std::move(*state->outcome);
        break;
      }
    }
    while (auto chunk = channel->chunks.try_pop()) sink.push_chunk(std::move(*chunk));
    Status woken = co_await wake.wait();
    if (!woken) {
      // The turn itself is being torn down: the call goes with it.
      outcome = fail(std::string(kCancelledCall));
      call.abort();
      break;
    }
  }
  while (auto chunk = channel->chunks.try_pop()) sink.push_chunk(std::move(*chunk));
  channel->chunks.close(true);

  if (!outcome) {
    sink.push_chunk(tool_output_error_chunk(call_id, outcome.error().what()));
  } else if (tool_result_is_error(*outcome)) {
    sink.push_chunk(tool_output_error_chunk(call_id, outcome->dump(-1, ' ', false, json::error_handler_t::replace)));
  } else {
    sink.push_chunk(tool_output_available_chunk(call_id, UiChunk(*outcome)));
  }
  co_return protected_tool_reply(outcome);
}

}  // namespace tavrin::codex::turn
