#include "fakes/scripted_responses.hpp"

#include <atomic>

namespace tavrin::test {

using nlohmann::json;

namespace {

std::string next_scripted_id(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(++counter);
}

FakeReply event_stream(std::vector<std::string> chunks) {
  return FakeReply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .chunks = std::move(chunks)};
}

json usage_of(std::size_t output_tokens) {
  return {{"input_tokens", 10},
          {"input_tokens_details", {{"cached_tokens", 0}}},
          {"output_tokens", output_tokens},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", 10 + output_tokens}};
}

}  // namespace

ScriptedResponses::ScriptedResponses() {
  script_->fallback = error(500, {{"error", {{"message", "nothing scripted"}, {"type", "server_error"}}}});
  server_.on("POST", "/v1/responses", [script = script_](const RecordedRequest&) {
    std::lock_guard lock(script->mutex);
    if (script->queue.empty()) return script->fallback;
    FakeReply reply = std::move(script->queue.front());
    script->queue.pop_front();
    return reply;
  });
}

std::string ScriptedResponses::base_url() const { return server_.url("/v1"); }

std::string ScriptedResponses::event(const json& event) {
  const std::string type = event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>() : "";
  return "event: " + type + "\ndata: " + event.dump() + "\n\n";
}

FakeReply ScriptedResponses::text(const std::vector<std::string>& pieces) {
  const std::string response_id = next_scripted_id("resp_");
  const std::string item_id = next_scripted_id("msg_");
  std::string whole;
  std::vector<std::string> chunks;
  chunks.push_back(event({{"type", "response.created"}, {"response", {{"id", response_id}}}}));
  chunks.push_back(event({{"type", "response.output_item.added"},
                          {"output_index", 0},
                          {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"content", json::array()}}}}));
  for (const auto& piece : pieces) {
    whole += piece;
    chunks.push_back(event({{"type", "response.output_text.delta"},
                            {"item_id", item_id},
                            {"output_index", 0},
                            {"content_index", 0},
                            {"delta", piece}}));
  }
  chunks.push_back(event({{"type", "response.output_item.done"},
                          {"output_index", 0},
                          {"item",
                           {{"type", "message"},
                            {"id", item_id},
                            {"role", "assistant"},
                            {"content", json::array({{{"type", "output_text"}, {"text", whole}, {"annotations", json::array()}}})}}}}));
  chunks.push_back(event({{"type", "response.completed"}, {"response", {{"id", response_id}, {"usage", usage_of(pieces.size())}}}}));
  return event_stream(std::move(chunks));
}

namespace {

// One response whose only output is a function call; `ns` puts the function in a namespace.
FakeReply call_response(const std::optional<std::string>& ns, const std::string& name, std::string arguments,
                        const std::string& call_id) {
  const std::string response_id = next_scripted_id("resp_");
  json item = {{"type", "function_call"},
               {"id", next_scripted_id("fc_")},
               {"call_id", call_id},
               {"name", name},
               {"arguments", std::move(arguments)}};
  if (ns) item["namespace"] = *ns;
  return event_stream({
      ScriptedResponses::event({{"type", "response.created"}, {"response", {{"id", response_id}}}}),
      ScriptedResponses::event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      ScriptedResponses::event({{"type", "response.completed"}, {"response", {{"id", response_id}, {"usage", usage_of(1)}}}}),
  });
}

}  // namespace

FakeReply ScriptedResponses::function_call(const std::string& name, const json& arguments, const std::string& call_id) {
  return call_response(std::nullopt, name, arguments.dump(), call_id);
}

FakeReply ScriptedResponses::function_call_text(const std::string& name, std::string arguments_text,
                                                const std::string& call_id) {
  return call_response(std::nullopt, name, std::move(arguments_text), call_id);
}

FakeReply ScriptedResponses::namespaced_call(const std::string& ns, const std::string& name, const json& arguments,
                                             const std::string& call_id) {
  return call_response(ns, name, arguments.dump(), call_id);
}

FakeReply ScriptedResponses::error(int status, const json& body) {
  return FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

FakeReply ScriptedResponses::held(std::shared_ptr<FakeGate> gate) {
  FakeReply reply = event_stream({event({{"type", "response.created"}, {"response", {{"id", next_scripted_id("resp_")}}}}),
                                  ": still thinking\n\n"});
  reply.hold_after_first_chunk = std::move(gate);
  return reply;
}

void ScriptedResponses::push(FakeReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->queue.push_back(std::move(reply));
}

void ScriptedResponses::set_fallback(FakeReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->fallback = std::move(reply);
}

void ScriptedResponses::clear() {
  std::lock_guard lock(script_->mutex);
  script_->queue.clear();
}

std::vector<json> ScriptedResponses::bodies() const {
  std::vector<json> out;
  for (const auto& request : server_.requests()) out.push_back(json::parse(request.body, nullptr, false));
  return out;
}

}  // namespace tavrin::test
