// The run diagnostics: which routed requests join a run, how their stages move, which values are kept,
// and the rendered report.
#include "codex/turn/diagnostics.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http_server.hpp"

namespace tavrin::codex::turn {
namespace {

using nlohmann::json;

HttpHeaders diag_headers(std::vector<std::pair<std::string, std::string>> fields) {
  HttpHeaders headers;
  for (auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

json rendered(const RunDiagnosticsHandle& run, const std::string& failure = "boom") {
  return json::parse(finish_run_diagnostics(run, failure));
}

TEST(RunDiagnosticsTest, RequestsJoinTheLatestRunOfTheirThread) {
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  auto thread = diag_headers({{"x-tavrin-thread-id", "diag-t1"}});
  EXPECT_FALSE(track_routed_chat_request(*registry, "chat", thread));  // no run yet
  {
    RunDiagnosticsHandle first = begin_run_diagnostics(registry, "diag-t1");
    RunDiagnosticsHandle second = begin_run_diagnostics(registry, "diag-t1");
    EXPECT_FALSE(track_routed_chat_request(*registry, "approval-review", thread));
    EXPECT_FALSE(track_routed_chat_request(*registry, "chat", diag_headers({{"x-tavrin-thread-id", "diag-t1\x01"}})));
    EXPECT_FALSE(track_routed_chat_request(*registry, "chat", diag_headers({})));
    auto tracker = track_routed_chat_request(*registry, "chat", thread);
    ASSERT_TRUE(tracker);
    EXPECT_EQ(tracker->record, second.record());
    // Ending the earlier run leaves the later one registered.
    { RunDiagnosticsHandle gone = std::move(first); }
    EXPECT_TRUE(track_routed_chat_request(*registry, "chat", thread));
    EXPECT_EQ(rendered(second)["requests"].size(), 2u);
  }
  EXPECT_FALSE(track_routed_chat_request(*registry, "chat", thread));
}

TEST(RunDiagnosticsTest, StagesAndRequestIds) {
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  RunDiagnosticsHandle run = begin_run_diagnostics(registry, "diag-t2");
  auto headers = diag_headers({{"x-tavrin-thread-id", "diag-t2"}});

  auto failed = *track_routed_chat_request(*registry, "chat", headers);
  set_chat_request_route(failed, "openai", "gpt-5");
  record_chat_request_response(failed, 404, diag_headers({{"x-request-id", "req_1"}, {"request-id", "req_1"}}),
                               std::nullopt);
  set_chat_request_stage(failed, "completed");
  set_chat_request_stage(failed, "stream_error");

  auto early = *track_routed_chat_request(*registry, "chat", headers);
  set_chat_request_stage(early, "completed");  // terminal before streaming: ignored
  set_chat_request_route(early, "a//b", std::nullopt);
  set_chat_request_stage(early, "transport_error");

  auto ok = *track_routed_chat_request(*registry, "chat", headers);
  set_chat_request_route(ok, "openrouter/anthropic", "m/..");
  record_chat_request_response(ok, 200, diag_headers({{"x-request-id", "a1"}, {"openai-request-id", "b2"}}), "gpt-x");
  set_chat_request_stage(ok, "completed");

  set_run_turn_id(run, "turn-9");
  json report = rendered(run, "the turn failed");
  const json& requests = report["requests"];
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["stage"], "http_error");
  EXPECT_EQ(requests[0]["request_id"], "req_1");
  EXPECT_FALSE(requests[0].contains("upstream_request_id"));
  EXPECT_EQ(requests[0]["status"], 404);
  EXPECT_EQ(requests[0]["model"], "gpt-5");
  EXPECT_EQ(requests[1]["stage"], "transport_error");
  EXPECT_EQ(requests[1]["provider"], "unknown");
  EXPECT_EQ(requests[2]["provider"], "openrouter/anthropic");
  EXPECT_EQ(requests[2]["model"], "gpt-x");
  EXPECT_EQ(requests[2]["request_id"], "a1");
  EXPECT_EQ(requests[2]["upstream_request_id"], "b2");
  EXPECT_EQ(requests[2]["stage"], "completed");
  EXPECT_EQ(report["turn_id"], "turn-9");
  EXPECT_FALSE(report.contains("managed_workspace"));
  EXPECT_EQ(report["truncated"], false);
  EXPECT_EQ(report["failure"], "the turn failed");
  // Keys in byte order, compact.
  std::string text = finish_run_diagnostics(run, "x");
  EXPECT_TRUE(text.starts_with(R"({"failed_at":)")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
}

// Why a run failed, in the user's words: which provider or download, what happened, what mends it.
TEST(RunDiagnosticsTest, TheCauseNamesTheProviderOrTheDownloadAndTheFix) {
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  const RequestFacts refused{.provider = "acme", .status = 401, .stage = "http_error"};
  const RequestFacts unreachable{.provider = "acme", .status = std::nullopt, .stage = "transport_error"};
  const RequestFacts broken{.provider = "acme", .status = 500, .stage = "http_error"};
  const RequestFacts answered{.provider = "acme", .status = 200, .stage = "body_received"};
  const RequestFacts cloud_unreachable{.provider = "tavrin", .status = std::nullopt, .stage = "transport_error"};
  const RequestFacts device_down{.provider = "local", .status = std::nullopt, .stage = "transport_error"};
  const struct {
    std::string failure;
    std::optional<RequestFacts> last;
    std::optional<std::string> cause;
  } cases[] = {
      {"unexpected status 502: backend error: Could not resolve host: api.example.com", unreachable,
       "The model provider acme at api.example.com could not be reached: its address could not be found. Check your "
       "internet connection and the provider's base URL in the provider settings."},
      // The gateway's own 502 when the provider never answered: no status of the provider's is named, and
      // the gateway's raw message stays with the support error.
      {R"(unexpected status 502 Bad Gateway: {"error":{"message":"backend error: connection closed","type":"router_error"}})",
       unreachable,
       "The model provider acme did not answer. Check that it is running and its base URL in the provider settings."},
      // The gateway refuses a chat id that is not plain ASCII before any provider is asked, and such a run
      // records no request: the chat's id is at fault, not the provider.
      {R"(unexpected status 500 Internal Server Error: {"error":{"message":"Could not read thread routing from SQLite: failed to convert header to a str","type":"router_error"}})",
       std::nullopt,
       "This chat's id holds characters other than plain ASCII, which Tavrin's model gateway cannot route, so no "
       "model was asked. Start a new chat, or keep this one under an id of ASCII letters, digits and dashes."},
      // The chat's routing read failing in the database is no missing model: the run records its stage as
      // the gateway's routing refusal, and the cause names the database.
      {R"x(unexpected status 500 Internal Server Error: {"error":{"message":"Could not read thread routing from SQLite: app sqlite call: Error(\"file is not a database\")","type":"router_error"}})x",
       RequestFacts{.provider = "routing", .status = std::nullopt, .stage = "routing_error"},
       "Tavrin could not read this chat's settings from its database, so no model was asked. Restart Tavrin and "
       "send the message again; if this keeps happening, sign in again."},
      // A stored model that does not read is the chat's to mend.
      {R"(unexpected status 500 Internal Server Error: {"error":{"message":"Could not read thread routing from SQLite: parse error at byte 1","type":"router_error"}})",
       RequestFacts{.provider = "routing", .status = std::nullopt, .stage = "routing_error"},
       "No model could be chosen for this message. Choose a model for the chat and send it again."},
      // The runtime's retries end with the gateway's own status and no body: the provider was never reached.
      {"exceeded retry limit, last status: 502 Bad Gateway", unreachable,
       "The model provider acme could not be reached. Check that it is running and its base URL in the provider "
       "settings, then send the message again."},
      {"exceeded retry limit, last status: 502 Bad Gateway", cloud_unreachable,
       "Tavrin's cloud could not be reached. Check your internet connection and send the message again, or choose "
       "a model of another provider for the chat."},
      // An on-device server that does not answer is not running: neither the network nor an address is at fault.
      {"unexpected status 502: backend error: Failed to connect to 127.0.0.1 port 8080: Couldn't connect to server",
       device_down,
       "The on-device model is not running. Turn On-device AI on with the model installed (System Status shows the "
       "on-device servers), or choose a cloud model for the chat."},
      {"unexpected status 401 Unauthorized: invalid api key", refused,
       "The model provider acme refused the key (status 401). Check the provider's API key in the provider settings."},
      {"stream disconnected", broken,
       "The model provider acme answered 500. Try again later, or choose another model in the provider settings."},
      // A stream that ended without its last event, the provider's status having been 200.
      {"stream disconnected before completion: stream closed before response.completed", answered,
       "The model provider acme ended its answer before it was complete. Send the message again, or choose another "
       "model in the provider settings."},
      {"could not start a Codex thread: GET https://registry.npmjs.org/@openai/codex/-/codex-0.165.0-linux-x64.tgz: "
       "Could not resolve host: registry.npmjs.org",
       std::nullopt,
       "The agent runtime could not be downloaded from registry.npmjs.org: registry.npmjs.org could not be reached, "
       "its address could not be found. Check your internet connection and try again, or set "
       "TAVRIN_CODEX_APP_SERVER to the path of an installed agent runtime (codex app-server) and restart Tavrin."},
      // A runtime named by TAVRIN_CODEX_APP_SERVER that is not there: the path and the variable, not a shrug.
      {"the Codex app-server is not installed at /opt/no such/codex", std::nullopt,
       "The agent runtime is not installed at /opt/no such/codex. Set TAVRIN_CODEX_APP_SERVER to the path of an "
       "installed agent runtime (codex app-server), or leave it unset for the pinned one, and restart Tavrin."},
      // A chat so long that the runtime's line for it passes what is read: the chat, not the runtime, is at fault.
      {"could not start the turn: app-server transport closed: app-server read failed: line longer than 67108864 "
       "bytes",
       std::nullopt,
       "This chat's history is larger than the 64 MiB Tavrin takes from the agent runtime in one message, so the "
       "turn could not run, and neither can later ones in this chat. Go on in a new chat."},
      // A pasted text past the runtime's length: the message is at fault, and its limit is said.
      {"could not start the turn: app-server error: Input exceeds the maximum length of 1048576 characters. (code "
       "-32602)",
       std::nullopt,
       "The message is too long: the agent runtime takes at most 1048576 characters in one message, so no turn was "
       "started. Shorten it or split it over several messages, then send it again."},
      {"the Codex app-server is unavailable: closed", std::nullopt,
       "The agent runtime stopped or could not start. Open System Status to check the chat runtime, or restart "
       "Tavrin."},
      // The gateway did not start, so no request was made: its own sentence says why and what to do.
      {"local_router_unavailable: Tavrin could not start its chat connection because local port 41100 is already in "
       "use. Quit other Tavrin instances, then reopen Tavrin and retry.",
       std::nullopt,
       "Tavrin could not start its chat connection because local port 41100 is already in use. Quit other Tavrin "
       "instances, then reopen Tavrin and retry."},
      {"local_router_unavailable: Tavrin could not bind local port 41100: Permission denied", std::nullopt,
       "Tavrin's model gateway could not start (Tavrin could not bind local port 41100: Permission denied). Open "
       "System Status to check the local router, or restart Tavrin."},
      // A chat whose mode an earlier version's setting could not give: the user picks one, nothing else mends it.
      {"Could not read action approval from SQLite. Select an approval mode and try again: app sqlite call: "
       "Error(\"Invalid column type Null at index: 0, name: approval_mode_id\")",
       std::nullopt,
       "This chat has no approval mode (an earlier version's setting matches none of them), so no turn was started. "
       "Choose one for the chat (ask-for-approval, approve-for-me or full-access), then send the message again."},
      // The same read for an id that names no chat: the chat is missing, not its mode.
      {"Could not read action approval from SQLite. Select an approval mode and try again: app sqlite call: "
       "Error(\"Query returned no rows\")",
       std::nullopt,
       "No chat is stored under this chat's id, so no turn was started. Save the chat first, then send the message "
       "again."},
      // A full disk fails the runtime's own thread record before any request: the disk, not the runtime.
      {"could not start a Codex thread: the Codex app-server is unavailable: failed to read thread: thread-store "
       "internal error: No space left on device (os error 28)",
       std::nullopt,
       "The disk that holds Tavrin's data is full, so the turn could not be kept. Free some space on it, then send "
       "the message again."},
      // A workspace folder that is gone: the user learns which, and that no turn ran.
      {"workspace folder does not exist: /home/u/Projects/gone", std::nullopt,
       "The workspace folder /home/u/Projects/gone does not exist or is not a folder, so no turn was started. Choose "
       "an existing folder for the chat, then send the message again."},
      {"something the user cannot act on", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_failure_cause(c.failure, c.last), c.cause) << c.failure;

  // The rendered report carries it beside the public failure, from the newest failed request.
  RunDiagnosticsHandle run = begin_run_diagnostics(registry, "diag-cause");
  auto headers = diag_headers({{"x-tavrin-thread-id", "diag-cause"}});
  auto failed = *track_routed_chat_request(*registry, "chat", headers);
  set_chat_request_route(failed, "acme", "m");
  record_chat_request_response(failed, 401, diag_headers({}), std::nullopt);
  auto later = *track_routed_chat_request(*registry, "chat", headers);
  set_chat_request_route(later, "acme", "m");
  json report = rendered(run, "the turn failed");
  EXPECT_EQ(report["cause"],
            "The model provider acme refused the key (status 401). Check the provider's API key in the provider "
            "settings.");
  EXPECT_FALSE(rendered(begin_run_diagnostics(registry, "diag-no-cause"), "boom").contains("cause"));

  // With the public support error in place, no part of the raw failure reaches the rendered report.
  registry->set_support_error_recorder(
      [](std::string_view, std::string_view) { return json{{"code", "backend"}, {"error_id", nullptr}}; });
  const std::string raw =
      R"(unexpected status 502: {"error":{"message":"backend error: GET /v1?key=AIzaPrivate1 refused","type":"router_error"}})";
  const std::string report_text = finish_run_diagnostics(begin_run_diagnostics(registry, "diag-raw"), raw);
  EXPECT_EQ(report_text.find("AIzaPrivate1"), std::string::npos) << report_text;
  EXPECT_EQ(report_text.find("backend error"), std::string::npos) << report_text;
}

// A routing refusal already tells the user what to change: it is the cause, not a sentence of its own.
TEST(RunDiagnosticsTest, ARoutingRefusalIsTheCauseInItsOwnWords) {
  const RequestFacts refused{.provider = "routing", .status = std::nullopt, .stage = "routing_error"};
  auto wrapped = [](std::string_view message) {
    return "unexpected status 400 Bad Request: " +
           json{{"error", {{"message", message}, {"type", "router_error"}}}}.dump() +
           ", url: https://127.0.0.1:41100/v1/responses";
  };
  const std::string generic = "No model could be chosen for this message. Choose a model for the chat and send it again.";
  const std::pair<std::string, std::string> cases[] = {
      {"This chat is pinned to an on-device model, but On-device AI is off. Turn it on or choose a cloud model.",
       "This chat is pinned to an on-device model, but On-device AI is off. Turn it on or choose a cloud model."},
      {"On-device AI is off and no usable cloud model is configured",
       "On-device AI is off and no usable cloud model is configured"},
      {"provider 'acme' is unavailable and no usable cloud fallback is configured",
       "provider 'acme' is unavailable and no usable cloud fallback is configured"},
      {"provider 'acme' is not configured", "provider 'acme' is not configured"},
      {"The Responses request has no valid Tavrin routing target. Restart the app to refresh its provider "
       "configuration.",
       "The Responses request has no valid Tavrin routing target. Restart the app to refresh its provider "
       "configuration."},
      // A refusal quoting a provider's answer keeps its key out.
      {"Codex authentication failed and no alternate cloud model is configured: key sk-proj-abcdefghijklmnopqrstuvwx "
       "refused",
       "Codex authentication failed and no alternate cloud model is configured: key [redacted] refused"},
      // Refusals that give the user nothing to act on but the model of the chat keep the general sentence.
      {"Invalid stored routing target", generic},
      {"Invalid Tavrin routing context", generic},
      {"", generic},
  };
  for (const auto& [message, cause] : cases) {
    EXPECT_EQ(run_failure_cause(wrapped(message), refused), cause) << message;
  }
}

TEST(RunDiagnosticsTest, TheGatewaysSentenceComesOutOfTheRuntimesWrapping) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"unexpected status 502 Bad Gateway: backend error: Cloud request unconfirmed. Check your connection., url: "
       "https://127.0.0.1:41234/v1/responses",
       "Cloud request unconfirmed. Check your connection."},
      {R"(unexpected status 502 Bad Gateway: {"error":{"message":"backend error: connection closed","type":"router_error"}})",
       "connection closed"},
      {"stream error: unexpected status 400 Bad Request: Check your device date and time, then retry cloud access",
       "Check your device date and time, then retry cloud access"},
      // Another server's body, or none, is no sentence of the gateway's.
      {R"(unexpected status 500 Internal Server Error: {"detail":"boom"}, url: https://127.0.0.1:1/v1/responses)",
       std::nullopt},
      {"unexpected status 502 Bad Gateway: , url: https://127.0.0.1:1/v1/responses", std::nullopt},
      {"exceeded retry limit, last status: 502 Bad Gateway", std::nullopt},
  };
  for (const auto& [failure, sentence] : cases) EXPECT_EQ(gateway_sentence(failure), sentence) << failure;

  // A key the provider's refusal quotes does not reach the user.
  const auto keyed = gateway_sentence(
      R"(unexpected status 502: {"error":{"message":"backend error: GET /v1?key=AIzaSyA1234567890abcdefghijklmnopqrstu refused","type":"router_error"}})");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->find("AIzaSyA1234567890abcdefghijklmnopqrstu"), std::string::npos) << *keyed;

  // With a record of the run's requests, the sentence is the report's cause, as a chat shows it.
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  RunDiagnosticsHandle run = begin_run_diagnostics(registry, "sentence");
  auto request = *track_routed_chat_request(*registry, "chat", diag_headers({{"x-tavrin-thread-id", "sentence"}}));
  set_chat_request_route(request, "tavrin", "m");
  set_chat_request_stage(request, "transport_error");
  EXPECT_EQ(run_failure_sentence(&run, cases[0].first),
            "Tavrin's cloud could not be reached. Check your internet connection and send the message again, or choose "
            "a model of another provider for the chat.");
  EXPECT_EQ(run_failure_sentence(nullptr, cases[0].first), "Cloud request unconfirmed. Check your connection.");
  EXPECT_EQ(run_failure_sentence(nullptr, "something the user cannot act on"), std::nullopt);
}

TEST(RunDiagnosticsTest, TheQueueKeepsTheNewest32) {
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  RunDiagnosticsHandle run = begin_run_diagnostics(registry, "diag-t3");
  set_run_managed_workspace(run, true);
  auto headers = diag_headers({{"x-tavrin-thread-id", "diag-t3"}});
  auto first = *track_routed_chat_request(*registry, "chat", headers);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(track_routed_chat_request(*registry, "chat", headers));
  set_chat_request_route(first, "dropped", std::nullopt);  // its entry is gone: nothing changes
  json report = rendered(run);
  EXPECT_EQ(report["requests"].size(), 32u);
  EXPECT_EQ(report["truncated"], true);
  EXPECT_EQ(report["managed_workspace"], true);
  for (const auto& entry : report["requests"]) EXPECT_EQ(entry["provider"], "routing");
}

TEST(RunDiagnosticsTest, OnlyPlainIdentifiersAreKept) {
  for (const std::string& bad : std::vector<std::string>{"sk-abc", "sess_abcd", "eyJhb.c", "/home/u", "~/x", "C:\\x",
                                                         "https://h", "a b", std::string(257, 'a'), ""}) {
    EXPECT_FALSE(is_safe_diagnostic_value(bad, 256)) << bad;
  }
  for (const char* good : {"req_123", "sk", "eyJabc", "abc:def"}) EXPECT_TRUE(is_safe_diagnostic_value(good, 256));
  EXPECT_EQ(sanitize_diagnostic_value("openai/gpt-5"), "openai/gpt-5");
  EXPECT_EQ(sanitize_diagnostic_value("a/../b"), std::nullopt);
  EXPECT_EQ(sanitize_diagnostic_value("a+b"), std::nullopt);
}

class ForwardSink : public RunChunkSink {
 public:
  void push_chunk(UiChunk chunk) override { chunks.push_back(json(chunk)); }
  void turn_started(std::string turn_id) override { turns.push_back(std::move(turn_id)); }
  std::vector<json> chunks;
  std::vector<std::string> turns;
};

TEST(RunDiagnosticsTest, EachRegistryTracksItsOwnRunsAndRecordsWithItsRecorder) {
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  const auto other = std::make_shared<RunDiagnosticsRegistry>();
  registry->set_support_error_recorder([](std::string_view thread, std::string_view failure) {
    return json{{"thread", std::string(thread)}, {"kept", std::string(failure)}};
  });
  RunDiagnosticsHandle run = begin_run_diagnostics(registry, "diag-t5");
  auto thread = diag_headers({{"x-tavrin-thread-id", "diag-t5"}});
  EXPECT_TRUE(track_routed_chat_request(*registry, "chat", thread));
  EXPECT_FALSE(track_routed_chat_request(*other, "chat", thread));
  EXPECT_EQ(rendered(run)["failure"], (json{{"thread", "diag-t5"}, {"kept", "boom"}}));
  // Without a registry nobody tracks the run and its failure is kept as redacted text.
  RunDiagnosticsHandle untracked = begin_run_diagnostics(nullptr, "diag-t5");
  EXPECT_EQ(rendered(untracked)["failure"], "boom");
  EXPECT_TRUE(track_routed_chat_request(*registry, "chat", thread)) << "the tracked run keeps its entry";
}

TEST(RunDiagnosticsTest, TheChatSinkRendersErrorsAndRecordsTheTurn) {
  const auto registry = std::make_shared<RunDiagnosticsRegistry>();
  RunDiagnosticsHandle run = begin_run_diagnostics(registry, "diag-t4");
  ForwardSink inner;
  DiagnosticsChunkSink sink(inner, run);
  sink.turn_started("turn-1");
  sink.push_chunk(delta_chunk("text-delta", "m", "hi"));
  sink.push_chunk(error_chunk("gateway down"));
  ASSERT_EQ(inner.chunks.size(), 2u);
  EXPECT_EQ(inner.turns, std::vector<std::string>{"turn-1"});
  EXPECT_EQ(inner.chunks[0]["delta"], "hi");
  json report = json::parse(inner.chunks[1]["errorText"].get<std::string>());
  EXPECT_EQ(report["failure"], "gateway down");
  EXPECT_EQ(report["turn_id"], "turn-1");
  EXPECT_EQ(report["thread_id"], "diag-t4");
}

}  // namespace
}  // namespace tavrin::codex::turn
