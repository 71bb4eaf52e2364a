// The to-do model asked about one source: the rendered source between <source> tags under the fixed
// system prompt (with the learned guidance when none of the source's people has a normal preference),
// through the routing server's in-process completion "radar-todos"; a transient failure is sent once
// more after a pause, and an unreadable reply is asked again once with a plain instruction.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/local_zone.hpp"
#include "memory/radar/extraction/render.hpp"
#include "memory/radar/extraction/reply.hpp"
#include "memory/radar/extraction/run.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::models::providers {
class ProviderStore;
}

namespace tavrin::memory::radar::extraction {

inline constexpr std::string_view kTodoOperation = "radar-todos";
inline constexpr std::string_view kReask = "Reply with only the JSON array.";
inline constexpr std::size_t kMaxRawReplyChars = 2'000;

// One cached thread or event selected for the model.
struct ExtractionSource {
  std::string kind;  // "thread" or "event"
  std::string id;
  std::string content_hash;
  std::vector<ExtractionMessage> messages;  // a thread's, oldest first
  std::optional<ExtractionEvent> event;
};

struct SourceOutcome {
  bool failed = false;
  ExtractionSource source;
  std::string model;
  std::optional<ParsedTodoReply> parsed = {};  // on success
  std::optional<std::string> error = {};       // on failure
  std::optional<std::string> raw_reply = {};   // on failure, its first 2,000 characters, when a reply came
};

// A completion call's failure: the HTTP status when one was received, the text, and whether it was the
// maker cloud's unconfirmed outcome (never sent again: it may have been served).
struct TodoModelError {
  std::optional<int> status;
  std::string text;
  bool unconfirmed = false;
};
// The assistant message of one request body.
using TodoCompletion = std::function<Task<std::expected<nlohmann::json, TodoModelError>>(nlohmann::json body)>;
// Routed by `registry` and `services` (both outlive the completion) and completed in this process, fallback
// allowed; the usage row goes to `usage_db` (none: no row).
[[nodiscard]] TodoCompletion in_process_todo_completion(models::providers::ProviderStore& registry,
                                                        const models::routing::RouteServices& services,
                                                        std::optional<database::app::AppDatabase> usage_db);
// The same on `road`: its provider registry, the usage row in the app database its source answers at each
// call (none: no row).
[[nodiscard]] TodoCompletion in_process_todo_completion(models::routing::CompletionRoad road);

struct TodoModelServices {
  TodoCompletion complete;
  // The run's shared learning profile; empty or failing: no learned guidance.
  std::function<Task<Result<std::shared_ptr<const LearningProfile>>>()> learning_profile;
  // Waits before the retry; empty: the runtime's timer.
  std::function<Task<void>(std::chrono::milliseconds)> pause;
  ExtractionTimings timings;
  LocalZone zone = LocalZone::current();
  // The "Today:" line; empty: the system's.
  std::shared_ptr<const tavrin::Clock> clock;
};

// The other parties' addresses: a thread's senders not the user, an event's organizer and attendees.
[[nodiscard]] std::vector<std::string> source_participants(const ExtractionSource& source);
// Empty when a participant has a normal preference; else the profile's block.
[[nodiscard]] std::string todo_prompt_learning_block(const LearningProfile& profile,
                                                     std::span<const std::string> participants);
[[nodiscard]] nlohmann::json todo_request_body(std::string_view model, std::string_view system_prompt,
                                               std::string_view rendered, bool reask);

struct TodoModelReply {
  std::string text;
  std::string model;
};
[[nodiscard]] Task<Result<TodoModelReply>> call_todo_model(const TodoModelServices& services, std::string model,
                                                           std::string rendered, std::vector<std::string> participants,
                                                           bool reask);
// Never fails as a whole: every failure is a failed outcome.
[[nodiscard]] Task<SourceOutcome> extract_one_source(const TodoModelServices& services, ExtractionSource source,
                                                     std::string model);

}  // namespace tavrin::memory::radar::extraction
