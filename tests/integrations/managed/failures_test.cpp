#include "integrations/managed/failures.hpp"
#include "integrations/managed/provider_client.hpp"
#include "mcp/client/managed_provider.hpp"

#include <gtest/gtest.h>

namespace tavrin::integrations::managed {
namespace {

using nlohmann::json;

TEST(ManagedFailures, TextsOfEachKind) {
  const ManagedIntegrationFailure negative{.kind = ManagedIntegrationFailure::Kind::json_rpc,
                                           .text = {},
                                           .rpc_error = json{{"code", -32000}, {"message", "boom"}}};
  EXPECT_EQ(negative.error_text(), "Integration provider returned JSON-RPC error -32000: boom");
  const ManagedIntegrationFailure null_data{.kind = ManagedIntegrationFailure::Kind::json_rpc,
                                            .text = {},
                                            .rpc_error = json{{"code", 5}, {"message", "m"}, {"data", nullptr}}};
  EXPECT_EQ(null_data.error_text(), "Integration provider returned JSON-RPC error 5: m (data: null)");
  EXPECT_EQ(provider_error_to_service_error({.kind = RequestErrorKind::refused, .text = "slow"}).kind,
            ManagedIntegrationFailure::Kind::rate_limited);

  const std::string exact(512, 'a');
  EXPECT_EQ(truncate_status_text(exact), exact);
  EXPECT_EQ(truncate_status_text(exact + "b"), std::string(511, 'a') + "\u2026");
  // Characters, not bytes: 600 two-byte characters keep 511 of them.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\u00e9";
  std::string kept;
  for (int i = 0; i < 511; ++i) kept += "\u00e9";
  EXPECT_EQ(truncate_status_text(wide), kept + "\u2026");
}

TEST(ManagedFailures, ProviderErrorToolResultKeepsTheErrorAsSent) {
  // A code beyond what an int holds is still the provider's own code, in the text and in the error object.
  const json wide = json::parse(R"({"code":5000000000,"message":"too big","data":{"k":[1]}})");
  EXPECT_EQ(provider_error_tool_result(wide),
            json::parse(R"j({"content":[{"type":"text",
                          "text":"Integration provider returned JSON-RPC error 5000000000: too big (data: {\"k\":[1]})"}],
                          "structuredContent":{"error":{"code":5000000000,"message":"too big","data":{"k":[1]}}},
                          "isError":true})j"));
  EXPECT_EQ(provider_error_tool_result(json::parse(R"({"code":-32602,"message":"bad"})")),
            json::parse(R"({"content":[{"type":"text","text":"Integration provider returned JSON-RPC error -32602: bad"}],
                          "structuredContent":{"error":{"code":-32602,"message":"bad"}},"isError":true})"));
}

TEST(ManagedFailures, HttpStatusTextsBoundTheirRetryAfter) {
  const std::string limited = "Integration provider returned HTTP 429.";
  const struct {
    std::optional<std::string> header;
    std::string text;
  } cases[] = {
      {std::nullopt, limited},
      {"30", limited + " Retry-After: 30 seconds."},
      {"+30", limited + " Retry-After: 30 seconds."},
      {"0", limited + " Retry-After: 1 seconds."},
      {"3600", limited + " Retry-After: 3600 seconds."},
      {"86400", limited + " Retry-After: 3600 seconds."},
      {"18446744073709551615", limited + " Retry-After: 3600 seconds."},
      {"18446744073709551616", limited},
      {"+99999999999999999999999", limited},
      {"-5", limited},
      {"5s", limited},
      {"1.5", limited},
      {"", limited},
      {"+", limited},
      {"++5", limited},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_status_error_text(429, c.header), c.text) << c.header.value_or("(none)");
  EXPECT_EQ(provider_status_error_text(502, std::nullopt), "Integration provider returned HTTP 502.");
}

TEST(ManagedFailures, ProviderClientFailuresSayWhetherARetryIsSafe) {
  using mcp::client::RequestFailure;
  using mcp::client::RequestFailureKind;
  const std::string unknown = ": Its remote outcome may be unknown; check before retrying.";
  const std::string auth(kAuthorizationRequiredText);
  const struct {
    const char* name;
    RequestFailure failure;
    RequestErrorKind kind;
    std::string text;
  } cases[] = {
      {"json-rpc", {.kind = RequestFailureKind::rpc_error, .code = -5, .error = json{{"code", -5}, {"message", "no"}}},
       RequestErrorKind::provider, "Integration provider returned JSON-RPC error -5: no"},
      {"429", {.send_error = Error("busy", "http_status:429 retry-after:0")}, RequestErrorKind::refused,
       "Integration provider returned HTTP 429. Retry-After: 1 seconds."},
      {"502", {.send_error = Error("bad gateway", "http_status:502")}, RequestErrorKind::failed,
       "Integration provider returned HTTP 502." + unknown},
      {"authorization", {.send_error = Error("refused", std::string(kAuthorizationRequiredCode))}, RequestErrorKind::failed,
       auth},
      {"time-out", {.kind = RequestFailureKind::timed_out}, RequestErrorKind::failed,
       "The integration request timed out. Its remote outcome may be unknown; check before retrying."},
      {"other", {.send_error = Error("reset", "io")}, RequestErrorKind::failed,
       "The integration request failed. Its remote outcome may be unknown; check before retrying."},
  };
  for (const auto& c : cases) {
    const IntegrationRequestError mapped = mcp::client::classify_provider_failure(c.failure);
    EXPECT_EQ(mapped.kind, c.kind) << c.name;
    EXPECT_EQ(mapped.error_text(), c.text) << c.name;
  }
}

TEST(ManagedFailures, ToolArgumentReaders) {
  EXPECT_TRUE(tool_is_read_only(json::parse(R"({"annotations":{"readOnlyHint":true}})")));
  EXPECT_FALSE(tool_is_read_only(json::parse(R"({"annotations":{"readOnlyHint":"true"}})")));
  EXPECT_FALSE(tool_is_read_only(json::parse(R"({"name":"x"})")));
  EXPECT_EQ(require_connection_id(json::parse(R"({"connection_id":"c"})")).value_or("-"), "c");
  for (const char* bad : {R"({"connection_id":7})", R"({"connection_id":null})", R"({})"}) {
    auto read = require_connection_id(json::parse(bad));
    EXPECT_EQ(read ? *read : read.error().what(), "connection_id is required") << bad;
  }
}

TEST(ManagedFailures, LinearPayloads) {
  struct Case {
    const char* result;
    const char* payload;  // or the failure
  };
  const Case cases[] = {
      {R"({"isError":true,"structuredContent":{"a":1}})", "Linear rejected the request. Check the connection in Integrations."},
      {R"({"structuredContent":null,"content":[{"type":"text","text":"{\"a\":1}"}]})", R"({"a":1})"},
      {R"({"content":[{"type":"image"},{"type":"text","text":"plain words"}]})",
       "Linear returned an unsupported response. Existing tasks were kept."},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const Case& c : cases) {
    auto payload = parse_linear_tool_result(json::parse(c.result));
    EXPECT_EQ(payload ? payload->dump() : payload.error().what(), c.payload) << c.result;
  }
}

}  // namespace
}  // namespace tavrin::integrations::managed
