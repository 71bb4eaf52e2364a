#include "ipc/ipc_http.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "mcp_memory/memory_ipc.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::ipc {
namespace {

using mcp_memory::memory_ipc_aad;

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
constexpr std::uint64_t kStart = 1'700'000'000;

struct TestClock {
  std::shared_ptr<test::ManualClock> clock =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(kStart));
  void advance(std::uint64_t seconds) const { clock->advance(std::chrono::seconds(seconds)); }
  void set(std::uint64_t seconds) const { clock->set_system(test::ManualClock::at_unix_seconds(seconds)); }
};

std::shared_ptr<SignedRequestState> new_state(const TestClock& clock) {
  return std::make_shared<SignedRequestState>(*parse_ipc_key(kSecret), clock.clock);
}

Envelope seal_text(std::string_view method, std::string_view target, std::string_view plaintext,
                   const std::string& secret = kSecret) {
  return *seal_envelope(*parse_ipc_key(secret), memory_ipc_aad(method, target),
                                  byte_view(plaintext));
}

// A request sealed as the caller seals it, with the timestamp given.
Envelope seal_request(std::string_view method, std::string_view target, std::uint64_t timestamp,
                      std::string_view body = "{}", const std::string& secret = kSecret) {
  nlohmann::ordered_json payload;
  payload["timestamp"] = timestamp;
  payload["body"] = base64_encode(byte_view(body));
  return seal_text(method, target, payload.dump(), secret);
}

HttpRequest request_of(std::string method, std::string target, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.body = std::move(body);
  request.headers.add("content-length", std::to_string(request.body.size()));
  return request;
}

HttpRequest signed_request_of(std::string method, std::string target, const Envelope& envelope) {
  return request_of(std::move(method), std::move(target), envelope_to_json(envelope));
}

HttpResponse check(const std::shared_ptr<SignedRequestState>& state, const HttpRequest& request,
                   HttpHandler routes) {
  return run_current_thread(require_signed_request(state, request, std::move(routes)));
}

struct OpenedReply {
  std::uint64_t status = 0;
  std::string body;
};

Result<OpenedReply> open_reply(const HttpResponse& response, std::string_view method, std::string_view target,
                               const EnvelopeNonce& request_nonce) {
  if (response.status != 200) return fail("status " + std::to_string(response.status));
  TAVRIN_ASSIGN_OR_RETURN(Envelope envelope, envelope_from_json(response.body));
  TAVRIN_ASSIGN_OR_RETURN(SecretBytes plain,
                          open_envelope(*parse_ipc_key(kSecret),
                                                  memory_ipc_aad(method, target, request_nonce), envelope, 1 << 30));
  const auto reply = nlohmann::json::parse(plain.as_string_view());
  return OpenedReply{reply.at("status").get<std::uint64_t>(),
                     to_string(*base64_decode(reply.at("body").get<std::string>()))};
}

HttpHandler answer_with(HttpResponse response) {
  return [response](const HttpRequest&) -> Task<HttpResponse> { co_return response; };
}

TEST(OpenSignedRequest, FreshnessWindowBoundsAreInclusive) {
  TestClock clock;
  auto state = new_state(clock);
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{30, true}, Case{31, false}, Case{-300, true}, Case{-301, false}}) {
    const Envelope envelope = seal_request("POST", "/v1/memory/recall", kStart + c.offset);
    EXPECT_EQ(open_signed_request(*state, "POST", "/v1/memory/recall", envelope).has_value(), c.accepted)
        << c.offset;
  }
  // A clock read as 0 (before 1970) still measures the window on whole seconds.
  TestClock epoch;
  epoch.set(0);
  auto early = new_state(epoch);
  EXPECT_TRUE(open_signed_request(*early, "POST", "/x", seal_request("POST", "/x", 30)));
  EXPECT_FALSE(open_signed_request(*early, "POST", "/x", seal_request("POST", "/x", 31)));
}

TEST(OpenSignedRequest, IsBoundToSecretMethodAndTargetAndRefusalsKeepTheNonceFree) {
  TestClock clock;
  auto state = new_state(clock);
  const Envelope envelope = seal_request("POST", "/v1/memory/recall", kStart, R"({"q":"x"})");
  for (auto [method, target] : {std::pair{"POST", "/v1/memory/ingest"}, std::pair{"GET", "/v1/memory/recall"},
                                std::pair{"POST", "/v1/memory/recall?q=1"}, std::pair{"post", "/v1/memory/recall"}}) {
    auto opened = open_signed_request(*state, method, target, envelope);
    ASSERT_FALSE(opened.has_value()) << method << " " << target;
    EXPECT_EQ(opened.error(), SignedRequestRefusal::rejected);
  }
  const Envelope other_secret = seal_request("POST", "/v1/memory/recall", kStart, "{}", std::string(64, '1'));
  EXPECT_FALSE(open_signed_request(*state, "POST", "/v1/memory/recall", other_secret));
  EXPECT_EQ(state->replay_entries(), 0u);

  auto opened = open_signed_request(*state, "POST", "/v1/memory/recall", envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, R"({"q":"x"})");
}

TEST(OpenSignedRequest, RefusesMalformedPayloadsAndOversizedBodies) {
  TestClock clock;
  auto state = new_state(clock);
  const std::string stamp = std::to_string(kStart);
  const std::string max_body(mcp_memory::kMaxMemoryRequestBody, 'b');
  for (const std::string& plaintext : {
           std::string("not json"),
           std::string(R"({"timestamp":)" + stamp + "}"),
           std::string(R"({"body":""})"),
           std::string(R"({"timestamp":-1,"body":""})"),
           std::string(R"({"timestamp":")" + stamp + R"(","body":""})"),
           std::string(R"({"timestamp":)" + stamp + R"(,"body":"a"})"),
           std::string(R"({"timestamp":)" + stamp + R"(,"body":7})"),
           std::string(R"({"timestamp":)" + stamp + R"(,"body":")" + base64_encode(byte_view(max_body + "b")) +
                       R"("})"),
       }) {
    EXPECT_FALSE(open_signed_request(*state, "POST", "/x", seal_text("POST", "/x", plaintext)))
        << plaintext.substr(0, 60);
  }
  // Either member order is read, and a body of exactly 2 MiB passes.
  auto reordered = open_signed_request(
      *state, "POST", "/x",
      seal_text("POST", "/x", R"({"body":")" + base64_encode(byte_view(max_body)) + R"(","timestamp":)" + stamp + "}"));
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->size(), max_body.size());
  // The plaintext limit (4 MiB) is applied by the envelope itself.
  EXPECT_FALSE(open_signed_request(*state, "POST", "/x",
                                   seal_text("POST", "/x", std::string(kMaxSignedRequestPlaintext + 1, ' '))));
}

TEST(OpenSignedRequest, AReplayIsRefusedInsideRetentionAndByTheClockWindowAfter) {
  TestClock clock;
  auto state = new_state(clock);
  const Envelope envelope = seal_request("POST", "/x", kStart);
  EXPECT_TRUE(open_signed_request(*state, "POST", "/x", envelope));
  EXPECT_EQ(open_signed_request(*state, "POST", "/x", envelope).error(), SignedRequestRefusal::rejected);
  clock.advance(300);
  EXPECT_FALSE(open_signed_request(*state, "POST", "/x", envelope));
  clock.advance(31);
  EXPECT_FALSE(open_signed_request(*state, "POST", "/x", envelope));
  // A fresh request prunes the expired entry.
  EXPECT_TRUE(open_signed_request(*state, "POST", "/x", seal_request("POST", "/x", kStart + 331)));
  EXPECT_EQ(state->replay_entries(), 1u);
  // After the clock steps back, entries accepted "later" count as fresh rather than expired.
  clock.set(kStart - 1000);
  EXPECT_TRUE(open_signed_request(*state, "POST", "/x", seal_request("POST", "/x", kStart - 1000)));
  EXPECT_EQ(state->replay_entries(), 2u);
}

TEST(OpenSignedRequest, AFullReplayStoreRefusesNewNoncesUntilEntriesExpire) {
  TestClock clock;
  auto state = new_state(clock);
  const Envelope first = seal_request("POST", "/x", kStart);
  ASSERT_TRUE(open_signed_request(*state, "POST", "/x", first));
  for (std::size_t i = 1; i < kReplayCapacity; ++i) {
    ASSERT_TRUE(open_signed_request(*state, "POST", "/x", seal_request("POST", "/x", kStart))) << i;
  }
  EXPECT_EQ(open_signed_request(*state, "POST", "/x", seal_request("POST", "/x", kStart)).error(),
            SignedRequestRefusal::replay_store_full);
  // A replay is still a replay, not a full store.
  EXPECT_EQ(open_signed_request(*state, "POST", "/x", first).error(), SignedRequestRefusal::rejected);
  EXPECT_EQ(state->replay_entries(), kReplayCapacity);

  clock.advance(331);
  EXPECT_TRUE(open_signed_request(*state, "POST", "/x", seal_request("POST", "/x", kStart + 331)));
  EXPECT_EQ(state->replay_entries(), 1u);
}

TEST(RequireSignedRequest, OnlyAPlainHealthCheckPassesWithoutAnEnvelope) {
  TestClock clock;
  auto state = new_state(clock);
  HttpResponse up = HttpResponse::text(200, "up");
  up.headers.set("x-route", "kept");
  for (const char* target : {"/healthz", "/healthz?verbose=1"}) {
    HttpResponse passed = check(state, request_of("GET", target, ""), answer_with(up));
    EXPECT_EQ(passed.status, 200) << target;
    EXPECT_EQ(passed.body, "up");
    EXPECT_EQ(passed.headers.get("x-route"), "kept");
  }

  for (auto [method, target] : {std::pair{"POST", "/healthz"}, std::pair{"HEAD", "/healthz"},
                                std::pair{"GET", "/healthz/"}, std::pair{"GET", "/healthz/?x=1"}}) {
    EXPECT_EQ(check(state, request_of(method, target, ""), answer_with(up)).status, 401) << method << target;
  }
}

TEST(RequireSignedRequest, RefusesBodiesThatAreNotValidEnvelopes) {
  TestClock clock;
  auto state = new_state(clock);
  const Envelope good = seal_request("POST", "/x", kStart);
  nlohmann::json eleven = nlohmann::json::parse(envelope_to_json(good));
  eleven["nonce"].erase(0);
  nlohmann::json thirteen = nlohmann::json::parse(envelope_to_json(good));
  thirteen["nonce"].push_back(0);
  for (const std::string& body : {std::string(), std::string("{}"), eleven.dump(), thirteen.dump()}) {
    EXPECT_EQ(check(state, request_of("POST", "/x", body), answer_with(HttpResponse::text(200, "ok"))).status, 401)
        << body;
  }
  EXPECT_EQ(state->replay_entries(), 0u);
}

TEST(RequireSignedRequest, TheRouteSeesTheDecodedBodyAndItsAnswerTravelsSealed) {
  TestClock clock;
  auto state = new_state(clock);
  std::optional<HttpRequest> seen;
  HttpResponse not_found = HttpResponse::text(404, "no such page");
  not_found.headers.set("x-route", "dropped");
  HttpHandler routes = [&seen, not_found](const HttpRequest& request) -> Task<HttpResponse> {
    seen = request;
    co_return not_found;
  };

  const Envelope envelope = seal_request("POST", "/v1/memory/read?id=7", kStart, "");
  HttpRequest request = signed_request_of("POST", "/v1/memory/read?id=7", envelope);
  request.headers.add("authorization", "Bearer caller");
  request.headers.add("content-type", "text/plain");
  request.headers.add("x-trace", "t1");
  const HttpResponse response = check(state, request, routes);

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->body, "");
  EXPECT_EQ(seen->target, "/v1/memory/read?id=7");
  EXPECT_EQ(seen->headers.get("content-type"), "text/plain") << "the route's own body reader judges what was declared";
  EXPECT_FALSE(seen->headers.contains("authorization"));
  EXPECT_FALSE(seen->headers.contains("content-length"));
  EXPECT_EQ(seen->headers.get("x-trace"), "t1");

  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_FALSE(response.headers.contains("x-route"));
  auto reply = open_reply(response, "POST", "/v1/memory/read?id=7", envelope.nonce);
  ASSERT_TRUE(reply.has_value()) << reply.error().what();
  EXPECT_EQ(reply->status, 404u);
  EXPECT_EQ(reply->body, "no such page");

  // Under the associated data of any other request nonce the reply does not open.
  EnvelopeNonce other = envelope.nonce;
  other[0] ^= 1;
  auto wrong = open_reply(response, "POST", "/v1/memory/read?id=7", other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().what(), "IPC authentication failed");
}

TEST(RequireSignedRequest, AnswersUncollectableRouteBodiesWith500) {
  TestClock clock;
  auto state = new_state(clock);
  const HttpResponse oversized = HttpResponse::chunked(200, "application/json", [](HttpStreamWriter& writer) -> Task<Status> {
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i <= 64; ++i) {
      if (Status written = co_await writer.write(chunk); !written) co_return written;
    }
    co_return Status{};
  });
  const HttpResponse websocket = HttpResponse::accept_websocket([](WebSocketConnection&) -> Task<void> { co_return; });
  const HttpResponse bad_status = HttpResponse::empty(70000);
  for (const HttpResponse& answer : {oversized, websocket, bad_status}) {
    const Envelope envelope = seal_request("POST", "/x", kStart);
    EXPECT_EQ(check(state, signed_request_of("POST", "/x", envelope), answer_with(answer)).status, 500);
  }

  // A streamed body within the limit is collected whole; a throwing route is a 500 of the route.
  const HttpResponse streamed = HttpResponse::chunked(201, "application/json", [](HttpStreamWriter& writer) -> Task<Status> {
    (void)co_await writer.write("[1,");
    co_return co_await writer.write("2]");
  });
  Envelope envelope = seal_request("POST", "/x", kStart);
  auto reply = open_reply(check(state, signed_request_of("POST", "/x", envelope), answer_with(streamed)), "POST", "/x",
                          envelope.nonce);
  ASSERT_TRUE(reply.has_value()) << reply.error().what();
  EXPECT_EQ(reply->status, 201u);
  EXPECT_EQ(reply->body, "[1,2]");

  envelope = seal_request("POST", "/x", kStart);
  HttpHandler throwing = [](const HttpRequest&) -> Task<HttpResponse> {
    throw std::runtime_error("route broke");
    co_return HttpResponse::empty(200);
  };
  reply = open_reply(check(state, signed_request_of("POST", "/x", envelope), throwing), "POST", "/x", envelope.nonce);
  ASSERT_TRUE(reply.has_value()) << reply.error().what();
  EXPECT_EQ(reply->status, 500u);
}

TEST(RequireSignedRequest, AFullReplayStoreAnswers429WithRetryAfter) {
  TestClock clock;
  auto state = new_state(clock);
  for (std::size_t i = 0; i < kReplayCapacity; ++i) {
    ASSERT_TRUE(open_signed_request(*state, "POST", "/x", seal_request("POST", "/x", kStart)));
  }
  const HttpResponse busy = check(state, signed_request_of("POST", "/x", seal_request("POST", "/x", kStart)),
                                  answer_with(HttpResponse::text(200, "ok")));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.headers.get("retry-after"), "330");
  EXPECT_TRUE(busy.body.empty());
}

TEST(ExactRoutes, UnknownPathsAre404AndOtherMethods405) {
  ExactRoutes routes;
  routes.add("GET", "/v1/memory/digest/cursor", answer_with(HttpResponse::text(200, "get")));
  routes.add("PUT", "/v1/memory/digest/cursor", answer_with(HttpResponse::text(200, "put")));
  const HttpHandler handler = routes.handler();
  auto run = [&](const char* method, const char* target) {
    return run_current_thread(handler(request_of(method, target, "")));
  };
  EXPECT_EQ(run("PUT", "/v1/memory/digest/cursor").body, "put");
  EXPECT_EQ(run("GET", "/v1/memory/digest/cursor?x=1").body, "get");
  EXPECT_EQ(run("HEAD", "/v1/memory/digest/cursor").body, "get") << "a GET route answers HEAD too";
  EXPECT_EQ(run("GET", "/v1/memory/digest").status, 404);
  const HttpResponse refused = run("POST", "/v1/memory/digest/cursor");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.get("Allow"), "GET, PUT");
}

}  // namespace
}  // namespace tavrin::ipc
