#include "fakes/fake_codex_backend.hpp"

namespace tavrin::test {

FakeCodexBackend::FakeCodexBackend(std::string access_token, std::string account_id)
    : access_token_(std::move(access_token)), account_id_(std::move(account_id)) {
  refuse(500, R"({"error":{"message":"nothing scripted"}})");
}

std::string FakeCodexBackend::origin() const { return server_.url(""); }

std::string FakeCodexBackend::base_url() const { return server_.url("/backend-api/codex"); }

std::string FakeCodexBackend::event(const nlohmann::json& event) {
  std::string type = event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>() : "";
  return "event: " + type + "\ndata: " + event.dump() + "\n\n";
}

std::string FakeCodexBackend::completed(const nlohmann::json& response) {
  return event(nlohmann::json{{"type", "response.completed"}, {"response", response}});
}

void FakeCodexBackend::answer(std::vector<std::string> chunks, std::shared_ptr<FakeGate> hold_after_first_chunk) {
  const std::string token = access_token_;
  const std::string account = account_id_;
  server_.on("POST", "/backend-api/codex/responses",
             [token, account, chunks = std::move(chunks), hold_after_first_chunk](const RecordedRequest& request) {
               if (request.header("authorization") != "Bearer " + token ||
                   request.header("chatgpt-account-id") != account) {
                 return FakeReply{.status = 401, .body = R"({"error":{"message":"token rejected"}})"};
               }
               return FakeReply{.status = 200,
                                .headers = {{"Content-Type", "text/event-stream"}},
                                .chunks = chunks,
                                .hold_after_first_chunk = hold_after_first_chunk};
             });
}

void FakeCodexBackend::refuse(int status, std::string body) {
  server_.on("POST", "/backend-api/codex/responses", [status, body](const RecordedRequest&) {
    return FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
  });
}

void FakeCodexBackend::refuse_cut_short(int status, std::string front) {
  server_.on("POST", "/backend-api/codex/responses", [status, front](const RecordedRequest&) {
    return FakeReply{.status = status,
                     .headers = {{"Content-Type", "application/json"}},
                     .chunks = {front},
                     .cut_after_chunks = true};
  });
}

}  // namespace tavrin::test
