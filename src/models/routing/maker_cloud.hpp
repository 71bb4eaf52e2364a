// The maker cloud's chat completions and Responses calls, as the completion paths of this library see them. The signed
// personal transport lives in a library that builds on this one, so the start-up puts the program's sender
// in the route services, and a route to the maker cloud carries it; a route without one fails every call
// with the sign-in-required text.
//
//   Task<Result<MakerCloudReply>> sending = send_maker_chat_completion({.body = text, .confirmed = true}, sender);
//   TAVRIN_CO_ASSIGN_OR_RETURN(MakerCloudReply reply, co_await std::move(sending));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "models/providers/chat_wire.hpp"

namespace tavrin::models::routing {

// The proxy route a request goes to: chat completions, or Responses (the agent runtime's wire).
enum class MakerOperation { chat_completions, responses };

struct MakerChatRequest {
  std::string body;  // JSON text, sent as "application/json"
  std::chrono::seconds limit{3600};
  // Confirmed: a session the service declared invalid fails the call instead of returning its answer.
  bool confirmed = false;
  MakerOperation operation = MakerOperation::chat_completions;
  // Sent as well (accept, x-codex-turn-state); never the proof or the credential, which the sender sets.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct MakerCloudReply {
  HttpBodyStream response;
  // Present on a successful answer: fed every parsed chunk, then told once that the stream ended
  // normally, so that the first clean cloud success after a sign-in is reported.
  providers::ChunkObserver observe_chunk;
  std::function<void()> note_success;
};

using MakerCloudSender = std::function<Task<Result<MakerCloudReply>>(MakerChatRequest)>;

// Sends through `sender`, whose failure texts come back unchanged; an empty one fails with the sign-in text.
Task<Result<MakerCloudReply>> send_maker_chat_completion(MakerChatRequest request, MakerCloudSender sender);

}  // namespace tavrin::models::routing
