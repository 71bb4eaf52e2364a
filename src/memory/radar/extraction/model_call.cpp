#include "memory/radar/extraction/model_call.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "memory/radar/extraction/prompt.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using nlohmann::json;

// An error response worth one more try: unauthorised (a token refreshed meanwhile), a server error, or
// a route that timed out or found no data yet.
bool transient(const TodoModelError& error) {
  if (error.unconfirmed) return false;
  if (error.status && (*error.status == 401 || (*error.status >= 500 && *error.status <= 599))) return true;
  return error.text.find("timed out") != std::string::npos || error.text.find("no data for") != std::string::npos;
}

void add_emails_of(const json& value, std::vector<std::string>& out) {
  auto add = [&](const json& element) {
    if (!element.is_object()) return;
    auto email = element.find("email");
    if (email != element.end() && email->is_string()) out.push_back(email->get<std::string>());
  };
  if (value.is_array()) {
    for (const json& element : value) add(element);
  } else {
    add(value);
  }
}

// The routing error, the maker cloud's unknown outcome and a backend's status kept apart for the retry rule.
Task<std::expected<json, TodoModelError>> complete_routed(
    models::providers::ProviderStore& registry, const models::routing::RouteServices& services, json body,
    std::function<std::optional<database::app::AppDatabase>()> usage_db) {
  namespace routing = models::routing;
  auto decision =
      co_await routing::route_gateway_request(registry, services, std::string(kTodoOperation), std::move(body), true);
  if (!decision) co_return std::unexpected(TodoModelError{std::nullopt, decision.error().what(), false});
  auto outcome = co_await routing::run_main_app_completion(std::move(*decision), usage_db());
  if (!outcome) {
    const routing::RoutedCompletionError& error = outcome.error();
    TodoModelError out{std::nullopt, routing::cloud_error_text(error), false};
    if (error.kind == routing::RoutedCompletionError::Kind::managed_unconfirmed) out.unconfirmed = true;
    if (error.kind == routing::RoutedCompletionError::Kind::backend && error.backend.status) {
      out.status = *error.backend.status;
    }
    co_return std::unexpected(std::move(out));
  }
  co_return std::move(outcome->first);
}

}  // namespace

TodoCompletion in_process_todo_completion(models::providers::ProviderStore& registry,
                                          const models::routing::RouteServices& services,
                                          std::optional<database::app::AppDatabase> usage_db) {
  return [registry = &registry, services = &services,
          usage_db = std::move(usage_db)](json body) -> Task<std::expected<json, TodoModelError>> {
    return complete_routed(*registry, *services, std::move(body), [usage_db] { return usage_db; });
  };
}

// The road is the frame's own copy, so that its registry outlives the call. The lambda and the call are
// named before the await: GCC 12 destroys a temporary of a co_await expression twice.
Task<std::expected<json, TodoModelError>> complete_on_road(models::routing::CompletionRoad road, json body) {
  std::function<std::optional<database::app::AppDatabase>()> usage_db = [road] {
    return models::routing::usage_database_of(road);
  };
  Task<std::expected<json, TodoModelError>> completing = complete_routed(*road.providers, *road.routing, std::move(body), usage_db);
  co_return co_await std::move(completing);
}

TodoCompletion in_process_todo_completion(models::routing::CompletionRoad road) {
  return [road = std::move(road)](json body) { return complete_on_road(road, std::move(body)); };
}

std::vector<std::string> source_participants(const ExtractionSource& source) {
  std::vector<std::string> out;
  for (const ExtractionMessage& message : source.messages) {
    if (!message.is_from_me) out.push_back(message.from_email);
  }
  if (source.event) {
    json organizer;  // absent counts as null
    if (source.event->organizer_json) {
      if (Result<json> read = parse_json(*source.event->organizer_json)) organizer = std::move(*read);
    }
    add_emails_of(organizer, out);
    if (Result<json> attendees = parse_json(source.event->attendees_json)) add_emails_of(*attendees, out);
  }
  return out;
}

std::string todo_prompt_learning_block(const LearningProfile& profile, std::span<const std::string> participants) {
  for (const std::string& participant : participants) {
    if (auto normal = normalize_address(participant); normal && profile.normal.contains(*normal)) return {};
  }
  return render_learning_block(profile);
}

json todo_request_body(std::string_view model, std::string_view system_prompt, std::string_view rendered, bool reask) {
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  messages.push_back({{"role", "user"}, {"content", "<source>\n" + std::string(rendered) + "\n</source>"}});
  if (reask) messages.push_back({{"role", "user"}, {"content", kReask}});
  json body = json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["temperature"] = 0;
  body["max_tokens"] = 4000;
  body["reasoning_effort"] = "low";
  body["stream"] = false;
  return body;
}

Task<Result<TodoModelReply>> call_todo_model(const TodoModelServices& services, std::string model, std::string rendered,
                                             std::vector<std::string> participants, bool reask) {
  std::string block;
  if (services.learning_profile) {
    Result<std::shared_ptr<const LearningProfile>> profile = co_await services.learning_profile();
    if (profile) {
      block = todo_prompt_learning_block(**profile, participants);
    } else {
      print_stderr_line("radar prompt learning unavailable: " + profile.error().what());
    }
  }
  std::string system_prompt(todo_extraction_prompt());
  if (!block.empty()) system_prompt += "\n\n" + block;
  const json body = todo_request_body(model, system_prompt, rendered, reask);

  const TodoCompletion complete = services.complete ? services.complete : in_process_todo_completion({});
  const auto limit = services.timings.model_limit;
  const std::string limit_text = "radar to-do extraction timed out after " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                 " seconds";
  Result<std::expected<json, TodoModelError>> answer = co_await with_timeout(complete(body), limit);
  if (answer && !*answer && !reask && transient(answer->error())) {
    if (services.pause) {
      co_await services.pause(services.timings.retry_pause);
    } else {
      co_await sleep_for(services.timings.retry_pause);
    }
    answer = co_await with_timeout(complete(body), limit);
  }
  if (!answer) {
    if (answer.error().code() == "timeout") co_return std::unexpected(Error(limit_text));
    co_return std::unexpected(Error("radar to-do model: " + answer.error().what()));
  }
  if (!*answer) co_return std::unexpected(Error("radar to-do model: " + answer->error().text));
  const json& message = **answer;
  std::string text;
  if (message.is_object()) {
    auto content = message.find("content");
    if (content != message.end() && content->is_string()) text = content->get<std::string>();
  }
  co_return TodoModelReply{std::move(text), std::move(model)};
}

Task<SourceOutcome> extract_one_source(const TodoModelServices& services, ExtractionSource source, std::string model) {
  const std::vector<std::string> participants = source_participants(source);
  const tavrin::Clock& clock = services.clock ? *services.clock : real_clock();
  const auto now_ms = static_cast<std::int64_t>(unix_millis(clock.system_now()));
  const std::string rendered = source.event ? render_event_for_extraction(*source.event, services.zone, now_ms)
                                            : render_thread_for_extraction(source.messages, services.zone, now_ms);
  SourceOutcome outcome{.failed = true, .source = std::move(source), .model = model};

  Result<TodoModelReply> first = co_await call_todo_model(services, model, rendered, participants, false);
  if (!first) {
    outcome.error = first.error().what();
    co_return outcome;
  }
  if (Result<ParsedTodoReply> parsed = parse_todo_reply(first->text, rendered, services.zone)) {
    outcome.failed = false;
    outcome.parsed = std::move(*parsed);
    co_return outcome;
  }
  Result<TodoModelReply> second = co_await call_todo_model(services, model, rendered, participants, true);
  if (!second) {
    outcome.error = second.error().what();
    outcome.raw_reply = first_chars(first->text, kMaxRawReplyChars);
    co_return outcome;
  }
  Result<ParsedTodoReply> parsed = parse_todo_reply(second->text, rendered, services.zone);
  if (!parsed) {
    outcome.error = parsed.error().what();
    outcome.raw_reply = first_chars(second->text, kMaxRawReplyChars);
    co_return outcome;
  }
  outcome.failed = false;
  outcome.parsed = std::move(*parsed);
  co_return outcome;
}

}  // namespace tavrin::memory::radar::extraction
