// A model provider's Responses endpoint on loopback HTTP for end-to-end tests: POST /v1/responses
// answers the scripted replies in order (a streamed answer, a tool call, an error status), then a
// fallback, and records every request; a reply may hold its stream open until the test releases it.
//
//   ScriptedResponses model;
//   model.push(ScriptedResponses::text("Hello there"));
//   model.push(ScriptedResponses::function_call("exec_command", {{"cmd", "echo hi"}}, "call_1"));
//   ... provider base URL model.base_url() ...
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

class ScriptedResponses {
 public:
  ScriptedResponses();

  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;

  // "event: <type>\ndata: <compact JSON>\n\n".
  static std::string event(const nlohmann::json& event);
  // A streamed assistant message: its text in the given pieces, one write each, then the completion.
  static FakeReply text(const std::vector<std::string>& pieces);
  static FakeReply text(const std::string& text) { return ScriptedResponses::text(std::vector<std::string>{text}); }
  // A streamed reply whose only output is one function call.
  static FakeReply function_call(const std::string& name, const nlohmann::json& arguments, const std::string& call_id);
  // The same with the arguments text as the model writes it (its members in its own order).
  static FakeReply function_call_text(const std::string& name, std::string arguments_text, const std::string& call_id);
  // The same for a tool of a namespace the request offered ("mcp__tavrin" holds the program's own tools).
  static FakeReply namespaced_call(const std::string& ns, const std::string& name, const nlohmann::json& arguments,
                                   const std::string& call_id);
  // `status` with a JSON body.
  static FakeReply error(int status, const nlohmann::json& body);
  // A stream that sends its first event and then waits at `gate` (the stream ends unfinished once it opens).
  static FakeReply held(std::shared_ptr<FakeGate> gate);

  // Queues the next reply.
  void push(FakeReply reply);
  // What every request gets once the queue is empty (by default a 500 "nothing scripted").
  void set_fallback(FakeReply reply);
  void clear();

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The parsed bodies of the requests so far.
  std::vector<nlohmann::json> bodies() const;
  // Blocks until `count` requests arrived (released by their arrival); false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return server_.wait_for_requests(count, limit);
  }

 private:
  struct Script {
    std::mutex mutex;
    std::deque<FakeReply> queue;  // guarded by mutex
    FakeReply fallback;           // guarded by mutex
  };
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  FakeHttpServer server_;
};

}  // namespace tavrin::test
