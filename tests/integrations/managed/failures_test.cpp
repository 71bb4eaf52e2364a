#include "integrations/managed/failures.hpp"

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
  EXPECT_EQ(to_service_failure({.kind = RequestErrorKind::refused, .text = "slow"}).kind,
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
