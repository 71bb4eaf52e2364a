#include "codex/turn/commands.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/turn/replies.hpp"

namespace tavrin::codex::turn {

namespace {

// The runtime client's wording for a reply that could not be queued: a gone input is the transport's
// end, any other failure (an answer that cannot be encoded) the client's own error.
Error reply_failure(const Error& error) {
  if (error.code() == kWriterClosedCode) return Error("app-server transport closed: " + error.what());
  return Error("app-server error: " + error.what());
}

Task<Status> check_request_channel(PendingApprovalRegistry& registry, const ChannelOwnershipCheck& channel_check,
                                   const std::string& request_id) {
  std::optional<std::string> thread_id = registry.with_entries([&](auto& entries) -> std::optional<std::string> {
    auto it = entries.find(request_id);
    if (it == entries.end() || !it->second.payload.is_object()) return std::nullopt;
    auto thread = it->second.payload.find("threadId");
    if (thread == it->second.payload.end() || !thread->is_string()) return std::nullopt;
    return thread->template get<std::string>();
  });
  if (!thread_id || !channel_check) co_return Status{};
  Task<Status> checking = channel_check(std::move(*thread_id));
  Status checked = co_await std::move(checking);
  co_return checked;
}

// The runtime takes {"answers": {<question id>: {"answers": [text, ...]}}} and rejects anything else, after
// which the question is gone; so a wrong shape is refused here and the question stays open for a right one.
Status check_user_input_answers(const nlohmann::json& payload, const nlohmann::json& answers) {
  constexpr std::string_view kShape =
      "the answers must be an object {\"answers\": {<question id>: {\"answers\": [text, ...]}}}";
  if (!answers.is_object()) return fail(std::string(kShape));
  auto by_question = answers.find("answers");
  if (by_question == answers.end() || !by_question->is_object()) return fail(std::string(kShape));
  std::vector<std::string> asked;
  if (auto questions = payload.find("questions"); questions != payload.end() && questions->is_array()) {
    for (const auto& question : *questions) {
      if (question.is_object() && question.contains("id") && question["id"].is_string()) {
        asked.push_back(question["id"].get<std::string>());
      }
    }
  }
  for (const auto& [id, answer] : by_question->items()) {
    if (!asked.empty() && std::find(asked.begin(), asked.end(), id) == asked.end()) {
      return fail("\"" + id + "\" is not one of the questions of this request");
    }
    auto texts = answer.is_object() ? answer.find("answers") : answer.end();
    if (!answer.is_object() || texts == answer.end() || !texts->is_array() ||
        !std::all_of(texts->begin(), texts->end(), [](const nlohmann::json& t) { return t.is_string(); })) {
      return fail("the answer to \"" + id + "\" must be an object {\"answers\": [text, ...]}");
    }
  }
  return {};
}

}  // namespace

Task<Status> respond_to_approval(PendingApprovalRegistry& registry, ChannelOwnershipCheck channel_check,
                                 std::string request_id, Decision decision) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await check_request_channel(registry, channel_check, request_id));
  // The check, the send and the recording happen under one lock, so two racing answers send one reply.
  co_return registry.with_entries([&](auto& entries) -> Status {
    auto it = entries.find(request_id);
    if (it == entries.end()) return fail("that request has already been answered or is no longer pending");
    ApprovalPrompt& prompt = it->second;
    if (prompt.payload.is_object() && prompt.payload.contains("decision")) {
      return fail("that request has already been answered");
    }
    if (!prompt.connection) return fail("that request is no longer connected");
    if (!prompt_offers(prompt, decision)) {
      return fail("\"" + std::string(decision_name(decision)) + "\" is not one of the choices offered for this request");
    }
    Status sent = send_approval_reply(*prompt.connection, prompt, decision);
    if (!sent) return fail(reply_failure(sent.error()));
    prompt.payload["decision"] = decision_name(decision);
    return {};
  });
}

Task<Status> respond_to_user_input(PendingApprovalRegistry& registry, ChannelOwnershipCheck channel_check,
                                   std::string request_id, nlohmann::json answers) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await check_request_channel(registry, channel_check, request_id));
  co_return registry.with_entries([&](auto& entries) -> Status {
    auto it = entries.find(request_id);
    if (it == entries.end()) return fail("that question has already been answered or is no longer pending");
    ApprovalPrompt& prompt = it->second;
    if (prompt.kind != ApprovalKind::user_input) return fail("that request is not a question");
    if (!prompt.connection) return fail("that question is no longer connected");
    TAVRIN_RETURN_IF_ERROR(check_user_input_answers(prompt.payload, answers));
    Status sent = send_runtime_response(*prompt.connection, prompt.request_id, answers);
    if (!sent) return fail(reply_failure(sent.error()));
    entries.erase(it);
    return {};
  });
}

}  // namespace tavrin::codex::turn
