// The probe's HTTP client against a scripted loopback server: how each answer is classified, what the
// probe's note says afterwards, and the stop signal.
#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_http_client.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/jsonrpc.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tavrin::mcp::client {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;

const json kInitialize = request_message(RequestId(std::int64_t{1}), "initialize", json::object());
const json kDiscover = request_message(RequestId(std::string("tavrin-probe-discover-0")), "server/discover", json::object());
const json kToolsList = request_message(RequestId(std::int64_t{2}), "tools/list", json::object());
const json kNotification = notification_message("notifications/initialized");

FakeReply reply(int status, std::string body = "", std::string type = "") {
  FakeReply out{.status = status, .body = std::move(body)};
  if (!type.empty()) out.headers.emplace_back("Content-Type", std::move(type));
  return out;
}
FakeReply events(std::vector<std::string> data, std::string type = "text/event-stream") {
  FakeReply out = reply(200, "", std::move(type));
  out.headers.emplace_back("mcp-session-id", "s1");
  for (auto& item : data) out.body += "data: " + item + "\n\n";
  return out;
}

struct Probe {
  FakeHttpServer server;
  CancellationSignal stop;
  std::shared_ptr<HttpProbeNote> note = std::make_shared<HttpProbeNote>();
  int paths = 0;

  ProbeHttpClient client() {
    auto http = codex::build_custom_mcp_http_client(server.url("/mcp"), {}, std::chrono::seconds(8), nullptr);
    EXPECT_TRUE(http) << http.error().what();
    return ProbeHttpClient(std::move(*http), stop, note);
  }
  // The outcome in one line: "accepted", "stream", "message <json>" or "failure <text>".
  std::string post(FakeReply answer, const json& message, std::optional<std::string> session = std::nullopt) {
    const std::string path = "/p" + std::to_string(++paths);
    server.on("POST", path, std::move(answer));
    ProbeHttpClient probe = client();
    return run_current_thread([&]() -> Task<std::string> {
      auto outcome = co_await probe.post_client_message(server.url(path), message, session, std::nullopt, {});
      if (!outcome) co_return "failure " + outcome.error().text;
      switch (outcome->kind) {
        case PostAnswer::Kind::accepted: co_return "accepted";
        case PostAnswer::Kind::stream: co_return "stream";
        case PostAnswer::Kind::message: co_return "message " + outcome->message.dump() + " " + outcome->session_id.value_or("-");
      }
      co_return "?";
    }());
  }
  std::optional<std::string> note_text() {
    std::lock_guard lock(note->mutex);
    return note->text;
  }
};

std::string sized_result(std::size_t bytes) {
  std::string head = R"({"jsonrpc":"2.0","id":2,"result":{"p":")";
  return head + std::string(bytes - head.size() - 3, 'x') + "\"}}";
}

TEST(ProbeHttpClient, ClassifiesEveryKindOfAnswer) {
  struct Case {
    const char* name;
    FakeReply answer;
    json message;
    std::optional<std::string> session;
    std::string outcome;
  };
  FakeReply redirect = reply(302);
  redirect.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
  FakeReply odd_session = reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  odd_session.headers.emplace_back("mcp-session-id", "s\xC3\xA9");
  const std::string error_body = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})";
  const Case cases[] = {
      {"redirect", redirect, kInitialize, std::nullopt,
       "failure HTTP 302 Found: redirects are not followed; use the provider's direct MCP endpoint URL and verify its "
       "scheme and path"},
      {"unauthorised", reply(401, error_body, "application/json"), kInitialize, std::nullopt,
       "failure HTTP 401 Unauthorized: authentication failed; check the bearer token and configured headers. Values "
       "referenced as ${VAR} must be set in the gateway environment or the Ostrel .env file"},
      {"busy", reply(429), kToolsList, std::nullopt, "failure HTTP 429 Too Many Requests: MCP server request failed"},
      {"unknown server status", reply(599), kToolsList, std::nullopt,
       "failure HTTP 599 <unknown status code>: MCP server request failed"},
      {"connection answer in events",
       events({R"({"jsonrpc":"2.0","method":"notifications/message"})", "   ",
               R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})"},
              "Text/Event-Stream"),
       kInitialize, std::nullopt, R"(message {"id":1,"jsonrpc":"2.0","result":{"x":1}} s1)"},
      {"events end first", events({R"({"jsonrpc":"2.0","method":"notifications/message"})"}), kInitialize,
       std::nullopt, "failure SSE stream ended before the MCP connection response"},
      {"events that are no message", events({"[1]"}), kDiscover, std::nullopt,
       "failure SSE data was not a valid MCP JSON-RPC message"},
      {"listing in events", events({R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"}), kToolsList, std::nullopt,
       "stream"},
      {"a body at the cap", reply(200, sized_result(kMaxHttpAnswerBytes), "application/json"), kToolsList, std::nullopt,
       "message " + json::parse(sized_result(kMaxHttpAnswerBytes)).dump() + " -"},
      {"a body past the cap", reply(200, sized_result(kMaxHttpAnswerBytes + 1), "application/json"), kToolsList,
       std::nullopt, "failure MCP response exceeded the 1 MiB probe limit"},
      {"202 for a request", reply(202), kToolsList, std::nullopt, "accepted"},
      {"empty 200 for a notification", reply(200), kNotification, std::nullopt, "accepted"},
      {"empty 200 for a request", reply(200), kToolsList, std::nullopt,
       "failure HTTP 200 OK: expected a JSON or SSE MCP response; verify the MCP endpoint URL"},
      {"empty JSON 200 for a request", reply(200, "", "application/json"), kToolsList, std::nullopt,
       "failure HTTP 200 OK: response was not a valid MCP JSON-RPC message"},
      {"error with status 400", reply(400, error_body, "application/json; charset=utf-8"), kToolsList, std::nullopt,
       "message " + json::parse(error_body).dump() + " -"},
      {"result with status 400", reply(400, R"({"jsonrpc":"2.0","id":2,"result":{}})", "application/json"), kToolsList,
       std::nullopt, "failure HTTP 400 Bad Request: expected a JSON or SSE MCP response; verify the MCP endpoint URL"},
      {"discovery refused in plain text", reply(404, "nope", "text/plain"), kDiscover, std::nullopt,
       R"(message {"error":{"code":-32600,"message":"server/discover rejected with HTTP 404 Not Found"},)"
       R"("id":"tavrin-probe-discover-0","jsonrpc":"2.0"} -)"},
      {"discovery refused with a result", reply(400, R"({"jsonrpc":"2.0","id":"x","result":{}})", "application/json"),
       kDiscover, std::nullopt,
       R"(message {"error":{"code":-32600,"message":"server/discover rejected with HTTP 400 Bad Request"},)"
       R"("id":"tavrin-probe-discover-0","jsonrpc":"2.0"} -)"},
      {"discovery refused by an error naming no request",
       reply(400, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Server not initialized"},"id":null})",
             "application/json"),
       kDiscover, std::nullopt,
       R"(message {"error":{"code":-32600,"message":"server/discover rejected with HTTP 400 Bad Request"},)"
       R"("id":"tavrin-probe-discover-0","jsonrpc":"2.0"} -)"},
      {"discovery refused with JSON that is no message", reply(404, "{}", "application/json"), kDiscover, std::nullopt,
       "failure HTTP 404 Not Found: response was not a valid MCP JSON-RPC message"},
      {"initialize at a wrong path", reply(404, "nope", "text/plain"), kInitialize, std::nullopt,
       "failure HTTP 404 Not Found: check the MCP endpoint URL path and server routing"},
      {"expired session", reply(404), kToolsList, std::string("s1"), "failure MCP session expired"},
      {"session id with a byte past tilde", odd_session, kInitialize, std::nullopt,
       R"(message {"id":1,"jsonrpc":"2.0","result":{}} -)"},
  };
  Probe probe;
  for (const auto& c : cases) EXPECT_EQ(probe.post(c.answer, c.message, c.session), c.outcome) << c.name;
  // Nothing followed the redirect, and the session id went out as its header.
  for (const auto& request : probe.server.requests()) EXPECT_NE(request.path, "/elsewhere");
  const auto sent = probe.server.requests();
  EXPECT_EQ(sent.at(21).header("mcp-session-id"), "s1");
  EXPECT_EQ(sent.at(0).header("accept"), "application/json, text/event-stream");
}

TEST(ProbeHttpClient, TheNoteHoldsTheReasonOfTheLatestPost) {
  Probe probe;
  probe.post(reply(404), kToolsList, std::string("s1"));
  EXPECT_EQ(probe.note_text(), "MCP session expired; test the connection again");
  probe.post(reply(500), kToolsList);
  EXPECT_EQ(probe.note_text(), "HTTP 500 Internal Server Error: MCP server request failed");
  probe.post(reply(202), kToolsList);
  EXPECT_EQ(probe.note_text(), std::nullopt);
}

TEST(ProbeHttpClient, TheStopSignalEndsAPostThatWaitsForItsAnswer) {
  Probe probe;
  probe.server.on("POST", "/slow", FakeReply{.status = 200, .delay = std::chrono::seconds(30)});
  ProbeHttpClient client = probe.client();
  const std::string outcome = run_current_thread([&]() -> Task<std::string> {
    auto waiter = [&]() -> Task<void> {
      auto arrived = [&] { return probe.server.wait_for_requests(1); };
      (void)co_await run_blocking(std::move(arrived));
      probe.stop.fire();
    };
    spawn(co_await boost::asio::this_coro::executor, waiter());
    auto outcome = co_await client.post_client_message(probe.server.url("/slow"), kToolsList, std::nullopt, std::nullopt, {});
    co_return outcome ? "answered" : outcome.error().text;
  }());
  EXPECT_EQ(outcome, "MCP HTTP probe stopped");
  EXPECT_EQ(probe.note_text(), "MCP HTTP probe stopped");
}

TEST(ProbeHttpClient, StandingStreamAndSessionEnd) {
  Probe probe;
  probe.server.on("GET", "/mcp", reply(405));
  probe.server.on("DELETE", "/mcp", reply(405));
  probe.server.on("DELETE", "/gone", reply(500));
  ProbeHttpClient client = probe.client();
  run_current_thread([&]() -> Task<void> {
    auto stream = co_await client.open_server_stream(probe.server.url("/mcp"), "s1", std::nullopt, std::nullopt, {});
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_EQ(stream.error().kind, HttpFailureKind::no_event_stream);
    }
    auto ended = co_await client.delete_server_session(probe.server.url("/mcp"), "s1", std::nullopt, {});
    EXPECT_TRUE(ended);
    auto refused = co_await client.delete_server_session(probe.server.url("/gone"), "s1", std::nullopt, {});
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text, "HTTP 500 Internal Server Error while closing MCP session");
    }
  }());
  EXPECT_EQ(probe.note_text(), std::nullopt);
  EXPECT_EQ(probe.server.requests().at(0).header("mcp-session-id"), "s1");
}

// A server that floods its answer's event stream with notifications: the transport keeps none of them, so the
// first message it hands on is the answer behind the flood.
TEST(StreamableHttpTransport, NotificationsAreDroppedAsTheyAreRead) {
  Probe probe;
  std::vector<std::string> flood(2000, R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})");
  flood.push_back(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
  probe.server.on("POST", "/mcp", events(std::move(flood)));
  probe.server.on("DELETE", "/mcp", reply(200));
  const HttpTransportSettings settings{.endpoint = probe.server.url("/mcp")};
  const json first = run_current_thread([&]() -> Task<json> {
    StreamableHttpTransport transport(probe.client(), settings, co_await boost::asio::this_coro::executor);
    Status sent = co_await transport.send(kToolsList);
    EXPECT_TRUE(sent);
    auto message = co_await transport.receive();
    co_await transport.close();
    co_return message ? message->body : json();
  }());
  EXPECT_EQ(first, json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"));
}

// The relay's mode: the notifications of an answer's stream and of the standing stream are handed on, and
// a request that meets the end of the session (404 under its id) is answered "MCP session expired", after
// which the transport ends and deletes nothing.
TEST(StreamableHttpTransport, PassThroughHandsOnEveryMessageAndEndsWithTheSession) {
  FakeHttpServer server;
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})";
  FakeReply initialized =
      reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})", "application/json");
  initialized.headers.emplace_back("mcp-session-id", "s1");
  server.on("POST", "/mcp", initialized);
  server.on("POST", "/mcp", reply(202));
  server.on("POST", "/mcp", events({note, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"}));
  server.on("POST", "/mcp", reply(404));
  server.on("GET", "/mcp", events({note}));
  auto http = codex::build_custom_mcp_http_client(server.url("/mcp"), {}, std::chrono::seconds(8), nullptr);
  ASSERT_TRUE(http) << http.error().what();
  const json call = request_message(RequestId(std::int64_t{3}), "tools/call", {{"name", "x"}});
  std::vector<std::string> sends;
  const std::vector<std::string> seen = run_current_thread([&]() -> Task<std::vector<std::string>> {
    auto transport = open_pass_through_transport(std::move(*http), co_await boost::asio::this_coro::executor);
    std::vector<std::string> seen;
    auto note_send = [&](const Status& sent) { sends.push_back(sent ? "sent" : sent.error().what()); };
    for (const json& message : {kInitialize, kNotification, kToolsList}) note_send(co_await transport->send(message));
    // Both streams first: the session's end stops reading them.
    while (seen.size() < 4) {
      auto message = co_await transport->receive();
      if (!message) break;
      seen.push_back(message->body.dump());
    }
    std::sort(seen.begin(), seen.end());
    note_send(co_await transport->send(call));
    while (auto message = co_await transport->receive()) seen.push_back(message->body.dump());
    note_send(co_await transport->send(kToolsList));
    co_await transport->close();
    co_return seen;
  }());
  EXPECT_EQ(sends, (std::vector<std::string>{"sent", "sent", "sent", "sent", "Transport is closed"}));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}})",
                      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})",
                      json::parse(note).dump(),
                      json::parse(note).dump(),
                      R"({"error":{"code":-32603,"message":"MCP session expired"},"id":3,"jsonrpc":"2.0"})",
                  }));
  std::vector<std::string> methods;
  for (const auto& request : server.requests()) {
    methods.push_back(request.method + " " + request.header("mcp-session-id").value_or("-"));
  }
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"GET s1", "POST -", "POST s1", "POST s1", "POST s1"}));
}

}  // namespace
}  // namespace tavrin::mcp::client

namespace tavrin::mcp::client {
namespace {

// A bearer source whose renewal hands out `renewed` (or the rejected token again when empty), counting both.
class CountingBearer final : public BearerSource {
 public:
  explicit CountingBearer(std::string renewed) : renewed_(std::move(renewed)) {}
  Task<Result<std::string>> token() override {
    ++asked;
    co_return current_;
  }
  Task<Result<std::string>> renew(std::string rejected) override {
    ++renewals;
    if (!renewed_.empty()) current_ = renewed_;
    co_return renewed_.empty() ? rejected : current_;
  }
  int asked = 0;
  int renewals = 0;

 private:
  std::string current_ = "old";
  std::string renewed_;
};

// The transport's bearer: a 401 is renewed once and the POST sent again with the new token; a renewal that
// gives the rejected token back, or a second 401, ends as authorization required; another status rides
// in the error's code with its Retry-After.
TEST(StreamableHttpTransport, BearerIsRenewedOnceAfterA401) {
  struct Case {
    std::vector<FakeReply> answers;
    std::string renewed;
    std::string outcome;  // "ok" or the error code
    std::vector<std::string> sent_bearers;
    int renewals;
  };
  const std::string answer = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})";
  std::vector<Case> cases;
  cases.push_back({{reply(401), reply(200, answer, "application/json")}, "new", "ok", {"Bearer old", "Bearer new"}, 1});
  cases.push_back({{reply(401)}, "", "authorization_required", {"Bearer old"}, 1});
  cases.push_back({{reply(401), reply(401)}, "new", "authorization_required", {"Bearer old", "Bearer new"}, 1});
  FakeReply limited = reply(429);
  limited.headers.emplace_back("Retry-After", "30");
  cases.push_back({{limited}, "new", "http_status:429 retry-after:30", {"Bearer old"}, 0});
  for (Case& c : cases) {
    Probe probe;
    for (FakeReply& next : c.answers) probe.server.on("POST", "/mcp", std::move(next));
    auto bearer = std::make_shared<CountingBearer>(c.renewed);
    const HttpTransportSettings settings{.endpoint = probe.server.url("/mcp"), .bearer = bearer};
    const std::string outcome = run_current_thread([&]() -> Task<std::string> {
      StreamableHttpTransport transport(probe.client(), settings, co_await boost::asio::this_coro::executor);
      Status sent = co_await transport.send(kToolsList);
      co_return sent ? std::string("ok") : sent.error().code();
    }());
    EXPECT_EQ(outcome, c.outcome) << c.sent_bearers.size();
    std::vector<std::string> bearers;
    for (const auto& request : probe.server.requests()) bearers.push_back(request.header("authorization").value_or(""));
    EXPECT_EQ(bearers, c.sent_bearers) << c.outcome;
    EXPECT_EQ(bearer->renewals, c.renewals) << c.outcome;
    if (auto status = http_status_in_error(Error("x", c.outcome))) {
      EXPECT_EQ(status->status, c.outcome.substr(12, 3) == "401" ? 401 : 429);
    }
  }
  EXPECT_EQ(http_status_in_error(Error("x", "http_status:429 retry-after:30"))->retry_after, "30");
}

// A bearer whose token cannot be had: nothing is sent, and the send fails with the source's own error, so
// that a token endpoint that is down is not mistaken for an authorization the user must give again.
class FailingBearer final : public BearerSource {
 public:
  explicit FailingBearer(Error error) : error_(std::move(error)) {}
  Task<Result<std::string>> token() override { co_return std::unexpected(error_); }
  Task<Result<std::string>> renew(std::string /*rejected*/) override { co_return std::unexpected(error_); }

 private:
  Error error_;
};

TEST(StreamableHttpTransport, ATokenThatCannotBeHadFailsTheSendWithTheSourcesError) {
  for (const Error& refused : {Error("Server returned error response: ratelimited", "ratelimited"),
                               Error("connection refused", "http"),
                               Error("Integration authorization is required.", std::string(kAuthorizationRequiredCode))}) {
    SCOPED_TRACE(refused.what());
    Probe probe;
    const HttpTransportSettings settings{.endpoint = probe.server.url("/mcp"),
                                         .bearer = std::make_shared<FailingBearer>(refused)};
    const Status sent = run_current_thread([&]() -> Task<Status> {
      StreamableHttpTransport transport(probe.client(), settings, co_await boost::asio::this_coro::executor);
      co_return co_await transport.send(kToolsList);
    }());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().what(), refused.what());
    EXPECT_EQ(sent.error().code(), refused.code());
    EXPECT_TRUE(probe.server.requests().empty());
  }
}

// What goes wrong around a connection test's session changes nothing the user sees: the log keeps it, the
// terminal never gets it.
class TerminalCapture : public test::LogCapture {
 public:
  bool is_console() const override { return true; }
};

class SessionLogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log_, terminal_}}));
  }
  void TearDown() override { shutdown_logging(); }
  static std::vector<std::string> probe_lines(test::LogCapture& capture) {
    std::vector<std::string> lines;
    for (std::string& line : capture.lines())
      if (line.starts_with("[mcp-probe] ")) lines.push_back(std::move(line));
    return lines;
  }

  std::shared_ptr<test::LogCapture> log_ = std::make_shared<test::LogCapture>();
  std::shared_ptr<TerminalCapture> terminal_ = std::make_shared<TerminalCapture>();
};

TEST_F(SessionLogLines, AStandingStreamThatDoesNotOpenAndAFailedDeleteReachOnlyTheLog) {
  Probe probe;
  FakeReply hello = reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  hello.headers.emplace_back("mcp-session-id", "s1");
  probe.server.on("POST", "/mcp", std::move(hello));
  probe.server.on("POST", "/mcp", reply(202));
  probe.server.on("GET", "/mcp", reply(500));
  probe.server.on("DELETE", "/mcp", reply(500));
  const HttpTransportSettings settings{.endpoint = probe.server.url("/mcp")};
  run_current_thread([&]() -> Task<void> {
    StreamableHttpTransport transport(probe.client(), settings, co_await boost::asio::this_coro::executor);
    Status started = co_await transport.send(kInitialize);
    EXPECT_TRUE(started);
    auto answer = co_await transport.receive();
    EXPECT_TRUE(answer);
    Status initialized = co_await transport.send(kNotification);
    EXPECT_TRUE(initialized);
    (void)co_await test::co_eventually([&] { return !probe_lines(*log_).empty(); }, "the standing stream's failure");
    co_await transport.close();
  }());
  const std::vector<std::string> lines = probe_lines(*log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[mcp-probe] the server's event stream did not open: ")) << lines[0];
  EXPECT_EQ(lines[1], "[mcp-probe] closing the MCP session: HTTP 500 Internal Server Error while closing MCP session");
  EXPECT_EQ(probe_lines(*terminal_), std::vector<std::string>());
}

}  // namespace
}  // namespace tavrin::mcp::client
