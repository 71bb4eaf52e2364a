#include "mcp/tool_call.hpp"

#include <algorithm>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/control_characters.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tool_results.hpp"
#include "mcp/workflow_tools.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;

namespace {

std::string fallback_session_key() { return "mcp:" + std::to_string(::getpid()); }

ToolOutcome tool_call_cancelled() { return fail(std::string("Tool call cancelled")); }

}  // namespace

std::string tool_call_thread_key(const std::optional<nlohmann::json>& meta) {
  if (!meta || !meta->is_object()) return fallback_session_key();
  const nlohmann::json* candidate = nullptr;
  if (auto it = meta->find("threadId"); it != meta->end() && it->is_string()) {
    candidate = &*it;
  } else if (auto sid = meta->find("sessionId"); sid != meta->end() && sid->is_string()) {
    candidate = &*sid;
  }
  if (candidate == nullptr) return fallback_session_key();
  const auto& text = candidate->get_ref<const std::string&>();
  if (trim_unicode_space(text).empty() || has_control_character(text)) return fallback_session_key();
  return text;
}

std::string current_session_key(const ToolEnv& env) { return env.session_key.value_or(fallback_session_key()); }

std::string current_session_key() { return fallback_session_key(); }

Task<ToolOutcome> serve_tool_call(ToolEnv env, ToolCallRequest request, CancellationSignal signal, ListedTools listed) {
  env.session_key = tool_call_thread_key(request.meta);
  nlohmann::json arguments =
      request.arguments ? std::move(*request.arguments) : nlohmann::json::object();
  co_return co_await call_listed_tool(std::move(env), std::move(request.name), std::move(arguments), std::move(signal),
                                      std::move(listed));
}

Task<ToolOutcome> call_listed_tool(ToolEnv env, std::string name, nlohmann::json arguments, CancellationSignal signal,
                                   ListedTools listed) {
  const bool known = listed && std::any_of(listed->begin(), listed->end(),
                                           [&name](const ToolDefinition& tool) { return tool.name == name; });
  if (!known) co_return fail(unknown_tool_text(name));
  std::optional<CancellationSignal> maybe_signal(std::move(signal));
  co_return co_await run_tool_call(std::move(env), std::move(name), std::move(arguments), std::move(maybe_signal));
}

Task<ToolOutcome> run_tool_call(ToolEnv env, std::string name, nlohmann::json arguments,
                                    std::optional<CancellationSignal> signal) {
  if (name.size() >= 4 && name.compare(0, 4, "cua.") == 0) {
    co_return co_await handle_cua_tool(std::move(env), std::move(name), std::move(arguments), std::move(signal));
  }
  if (!signal) co_return co_await dispatch_tool_call(std::move(env), std::move(name), std::move(arguments));
  if (signal->fired()) co_return tool_call_cancelled();
  using namespace asio::experimental::awaitable_operators;
  Task<ToolOutcome> dispatching = dispatch_tool_call(std::move(env), std::move(name), std::move(arguments));
  Task<void> cancelled = signal->wait();
  // `||` cancels the loser and waits for it to wind down, so no dispatcher work outlives the call.
  std::variant<ToolOutcome, std::monostate> winner = co_await (std::move(dispatching) || std::move(cancelled));
  if (signal->fired() || winner.index() == 1) co_return tool_call_cancelled();
  co_return std::move(std::get<0>(winner));
}

Task<ToolOutcome> run_tool_blocking(ToolEnv env, std::string name, nlohmann::json arguments) {
  auto work = [env = std::move(env), name = std::move(name),
               arguments = std::move(arguments)]() mutable -> ToolOutcome {
    try {
      return run_current_thread(run_tool_call(std::move(env), std::move(name), std::move(arguments), std::nullopt));
    } catch (const std::exception& error) {
      return fail(std::string(error.what()));
    }
  };
  co_return co_await run_blocking(std::move(work));
}

Task<std::optional<database::app::CaptureContext>> load_capture_context(database::app::AppDatabase db) {
  auto loaded = co_await database::app::load_analytics_context(std::move(db));
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

Task<void> queue_tool_analytics_event(std::optional<database::app::AppDatabase> db,
                                      database::app::CaptureContext context, nlohmann::json properties,
                                      std::string event, std::string effective_locale,
                                      const tavrin::Clock& clock) {
  // Read before the first suspension: the clock need not outlive the call.
  const std::int64_t created_at = now_unix_millis(clock);
  if (!db || !properties.is_object()) co_return;
  database::app::QueuedAnalyticsEvent row{event, std::move(context), std::move(properties), created_at};
  Status queued =
      co_await database::app::queue_analytics_event(std::move(*db), std::move(row), std::move(effective_locale));
  if (!queued) {
    print_stderr_line("mcp: failed to queue " + event + " analytics: " + queued.error().what());
  }
}

}  // namespace tavrin::mcp
