#include "fakes/fake_chat_completion.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::test {

FakeReply chat_completion_reply(const RecordedRequest& request, const std::string& content) {
  using nlohmann::json;
  const json body = json::parse(request.body, nullptr, false);
  const bool stream = body.is_object() && body.value("stream", false);
  json choice = {{"index", 0}, {"finish_reason", "stop"}};
  choice[stream ? "delta" : "message"] = {{"role", "assistant"}, {"content", content}};
  const json answer = {{"id", "c1"},
                       {"object", stream ? "chat.completion.chunk" : "chat.completion"},
                       {"created", 0},
                       {"model", body.is_object() ? body.value("model", "") : ""},
                       {"choices", json::array({choice})}};
  if (stream) {
    return FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                     .chunks = {"data: " + answer.dump() + "\n\n", "data: [DONE]\n\n"}};
  }
  return FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = answer.dump()};
}

}  // namespace tavrin::test
