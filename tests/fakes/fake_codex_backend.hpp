// The ChatGPT account's Codex backend on loopback HTTP, for the routing tests: POST
// /backend-api/codex/responses checks the bearer token and the account id, records the request and
// answers a scripted Responses event stream (or an error status), cut into the chunks the test gives.
//
//   FakeCodexBackend codex("tok", "acct");
//   codex.answer({FakeCodexBackend::event({{"type", "response.output_text.delta"}, {"delta", "Hi"}}),
//                 FakeCodexBackend::completed(json::object())});
//   ... CodexBackend{codex.base_url(), "tok", "acct", "gpt-5"} ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

class FakeCodexBackend {
 public:
  FakeCodexBackend(std::string access_token, std::string account_id);

  // "http://127.0.0.1:<port>/backend-api/codex".
  std::string base_url() const;
  std::string origin() const;

  // "event: <type>\ndata: <compact JSON>\n\n".
  static std::string event(const nlohmann::json& event);
  // A response.completed event around `response`.
  static std::string completed(const nlohmann::json& response);

  // The next answers: 200 with these chunks as a text/event-stream body.
  void answer(std::vector<std::string> chunks, std::shared_ptr<FakeGate> hold_after_first_chunk = nullptr);
  // The next answers: `status` with a JSON body.
  void refuse(int status, std::string body);
  // The next answers: `status` with `front` of a JSON body, after which the connection breaks off.
  void refuse_cut_short(int status, std::string front);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::string access_token_;
  std::string account_id_;
  FakeHttpServer server_;
};

}  // namespace tavrin::test
