#include "models/routing/usage_commands.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "models/policy_test_support.hpp"
#include "models/routing/usage.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;

TEST(UsagePageSize, DefaultsToFiveAndStaysWithinOneAndAHundred) {
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {std::nullopt, 5}, {0, 1}, {1, 1}, {42, 42}, {100, 100}, {101, 100}, {1000, 100},
      {std::numeric_limits<std::uint32_t>::max(), 100},
  };
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(recent_requests_page_size(limit), expected) << (limit ? std::to_string(*limit) : "absent");
  }
}

class UsageCommands : public PolicyProfile {
 protected:
  void SetUp() override {
    PolicyProfile::SetUp();
    db_.emplace(own_database());
  }
  void insert(std::string backend, std::string model, std::optional<std::string> resolved,
              std::optional<std::string> thread = std::nullopt) {
    RequestMetrics row;
    row.backend = std::move(backend);
    row.model = std::move(model);
    row.routing_method = "setting";
    row.input_tokens = 10;
    row.output_tokens = 4;
    row.latency_ms = 2.5;
    row.thread_id = std::move(thread);
    row.resolved_model = std::move(resolved);
    auto inserted = run_current_thread(insert_request_metrics(*db_, std::move(row)));
    ASSERT_TRUE(inserted) << inserted.error().what();
  }
  std::vector<std::int64_t> page_ids(std::optional<std::uint32_t> limit, std::optional<std::int64_t> before) {
    auto reply = run_current_thread(recent_requests_reply(*db_, limit, before));
    EXPECT_TRUE(reply) << reply.error().what();
    std::vector<std::int64_t> ids;
    if (reply) {
      for (const auto& row : *reply) ids.push_back(row.at("id").get<std::int64_t>());
    }
    return ids;
  }
  std::string breakdown() {
    auto reply = run_current_thread(model_breakdown_reply(*db_));
    EXPECT_TRUE(reply) << reply.error().what();
    return reply ? reply->dump() : "<failed>";
  }
  std::optional<database::app::AppDatabase> db_;
};

TEST_F(UsageCommands, AnEmptyTableGivesEmptyArrays) {
  EXPECT_EQ(page_ids(std::nullopt, std::nullopt), std::vector<std::int64_t>{});
  EXPECT_EQ(breakdown(), "[]");
}

TEST_F(UsageCommands, PagesNewestFirstByTheSmallestIdSeen) {
  for (int i = 0; i < 120; ++i) insert("tavrin", "auto", "m");
  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(page_ids(std::nullopt, std::nullopt), (Ids{120, 119, 118, 117, 116}));
  EXPECT_EQ(page_ids(0, std::nullopt), (Ids{120}));
  EXPECT_EQ(page_ids(1000, std::nullopt).size(), 100u);
  EXPECT_EQ(page_ids(3, 116), (Ids{115, 114, 113}));
  EXPECT_EQ(page_ids(std::nullopt, 3), (Ids{2, 1}));
  EXPECT_EQ(page_ids(std::nullopt, 1), Ids{});
  EXPECT_EQ(page_ids(std::nullopt, std::numeric_limits<std::int64_t>::min()), Ids{});
}

TEST_F(UsageCommands, ReturnsRowsWithEveryKeyInOrder) {
  insert("local", "gemma-4-e4b", std::nullopt);
  insert("tavrin", "auto", "gpt-5", "thread-1");
  auto reply = run_current_thread(recent_requests_reply(*db_, std::nullopt, std::nullopt));
  ASSERT_TRUE(reply) << reply.error().what();
  ASSERT_EQ(reply->size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*reply)[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "backend", "model", "routing_method",
                                            "network_fallback", "input_tokens", "output_tokens", "latency_ms",
                                            "source", "thread_id", "resolved_model"}));
  EXPECT_TRUE((*reply)[1].at("thread_id").is_null());
  EXPECT_TRUE((*reply)[1].at("resolved_model").is_null());
  EXPECT_EQ((*reply)[1].at("network_fallback"), false);
  EXPECT_EQ((*reply)[0].at("thread_id"), "thread-1");
  EXPECT_EQ((*reply)[0].at("resolved_model"), "gpt-5");
}

TEST_F(UsageCommands, BreaksDownByBackendAndEffectiveModel) {
  insert("local", "gemma-4-e4b", std::nullopt);
  insert("local", "gemma-4-e4b", "");
  insert("tavrin", "gemma-4-e4b", std::nullopt);
  insert("local", "gemma-4-e4b", std::nullopt);
  EXPECT_EQ(breakdown(),
            R"([{"backend":"local","model":"gemma-4-e4b","requests":3,"input_tokens":30,"output_tokens":12,)"
            R"("avg_latency_ms":2.5},)"
            R"({"backend":"tavrin","model":"gemma-4-e4b","requests":1,"input_tokens":10,"output_tokens":4,)"
            R"("avg_latency_ms":2.5}])");
}

TEST_F(UsageCommands, AFailedQueryFailsWholeWithItsOwnText) {
  insert("local", "gemma-4-e4b", std::nullopt);
  auto dropped = db_->connection().call_blocking([](database::Connection& c) { return c.exec("DROP TABLE requests"); });
  ASSERT_TRUE(dropped) << dropped.error().what();

  auto recent = run_current_thread(recent_requests_reply(*db_, std::nullopt, std::nullopt));
  ASSERT_FALSE(recent);
  EXPECT_TRUE(recent.error().context().empty());
  EXPECT_EQ(recent.error().message().rfind("query recent requests: app sqlite call: ", 0), 0u)
      << recent.error().message();
  EXPECT_NE(recent.error().message().find("no such table: requests"), std::string::npos);

  auto groups = run_current_thread(model_breakdown_reply(*db_));
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message().rfind("query model breakdown: app sqlite call: ", 0), 0u)
      << groups.error().message();
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
