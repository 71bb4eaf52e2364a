#include "models/routing/usage.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "models/policy_test_support.hpp"
#include "models/routing/relay_timings.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;

TEST(CallUsageReply, ReadsTheTwoElementReplyStrictly) {
  auto parsed = parse_completion_reply(R"(  [{"role":"assistant"},{"input":1,"cached_input":0,"output":2,"reasoning_output":0}] )");
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(parsed->first, (json{{"role", "assistant"}}));
  EXPECT_EQ(parsed->second, (CallUsage{1, 0, 2, 0, std::nullopt}));
  EXPECT_EQ(parse_completion_reply(R"([{},[1,2,3,4,"m"]])")->second, (CallUsage{1, 2, 3, 4, "m"}));

  const char* bad[] = {
      "",
      R"({"a":1})",
      R"([{},{"input":1,"output":2,"reasoning_output":0}])",
      R"([{},{"input":1,"cached_input":0,"output":2,"reasoning_output":0},3])",
      R"([{},{"input":1,"cached_input":0,"output":2,"reasoning_output":0}] x)",
      R"([{},{"input":-1,"cached_input":0,"output":2,"reasoning_output":0}])",
      R"([{},{"input":1,"input":1,"cached_input":0,"output":2,"reasoning_output":0}])",
      R"([{},[1,2,3,4]])",
  };
  for (const char* body : bad) EXPECT_FALSE(parse_completion_reply(body)) << body;

  CallUsage usage{3, 1, 4, 2, "m"};
  EXPECT_EQ(completion_reply_body(json{{"role", "assistant"}}, usage),
            R"([{"role":"assistant"},{"input":3,"cached_input":1,"output":4,"reasoning_output":2,"model":"m"}])");
}

TEST(StreamUsage, ReadsChunksAndEvents) {
  auto pair = [](std::uint64_t a, std::uint64_t b) { return std::optional<UsagePair>(UsagePair{a, b}); };
  EXPECT_EQ(chunk_usage(json::parse(R"({"usage":{"prompt_tokens":10,"completion_tokens":4}})")), pair(10, 4));
  EXPECT_EQ(chunk_usage(json::parse(R"({"usage":{},"timings":{"prompt_n":7,"predicted_n":3}})")), pair(7, 3));
  EXPECT_EQ(chunk_usage(json::parse(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})")), pair(0, 0));
  EXPECT_EQ(chunk_usage(json::parse(R"({"usage":{"prompt_tokens":10}})")), pair(10, 0));
  EXPECT_EQ(chunk_usage(json::parse(R"({"usage":null})")), std::nullopt);

  EXPECT_EQ(responses_event_usage(json::parse(
                R"({"type":"response.completed","response":{"usage":{"input_tokens":20,"output_tokens":9}}})")),
            pair(20, 9));
  EXPECT_EQ(responses_event_usage(json::parse(R"({"response":{},"usage":{"output_tokens":9}})")), pair(0, 9));
  EXPECT_EQ(responses_event_usage(json::parse(R"({"usage":{}})")), std::nullopt);
  EXPECT_EQ(responses_event_usage(json::parse(R"({"usage":{"input_tokens":-3}})")), std::nullopt);
}

class UsageRows : public PolicyProfile {
 protected:
  void SetUp() override {
    PolicyProfile::SetUp();
    db_.emplace(own_database());
  }
  void insert(std::string backend, std::string model, std::optional<std::string> resolved, double latency) {
    RequestMetrics row;
    row.backend = std::move(backend);
    row.model = std::move(model);
    row.routing_method = "explicit";
    row.classifier_score = 4;
    row.input_tokens = 10;
    row.output_tokens = 5;
    row.latency_ms = latency;
    row.resolved_model = std::move(resolved);
    auto inserted = run_current_thread(insert_request_metrics(*db_, std::move(row)));
    ASSERT_TRUE(inserted) << inserted.error().what();
  }
  std::optional<database::app::AppDatabase> db_;
};

TEST_F(UsageRows, InsertsAndReadsBackPagesAndGroups) {
  insert("local", "gemma-4-e4b", std::nullopt, 1000.5);
  insert("local", "x", "gemma-4-e4b", 2.0);
  insert("tavrin", "auto", "", 3.0);

  auto recent = run_current_thread(query_recent_requests(*db_, std::numeric_limits<std::int64_t>::max(), 2));
  ASSERT_TRUE(recent) << recent.error().what();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].id, 3);
  const json first = json::parse(recent_request_json((*recent)[1]).dump());
  EXPECT_FALSE(first.contains("classifier_score"));
  EXPECT_EQ(first["source"], "chat");
  EXPECT_TRUE(first["thread_id"].is_null());
  EXPECT_EQ(first["timestamp"].get<std::string>().size(), 19u);
  EXPECT_TRUE(run_current_thread(query_recent_requests(*db_, 1, 5))->empty());

  auto groups = run_current_thread(query_model_breakdown(*db_));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].backend, "local");
  EXPECT_EQ((*groups)[0].model, "gemma-4-e4b");
  EXPECT_EQ((*groups)[0].requests, 2);
  EXPECT_EQ((*groups)[0].input_tokens, 20);
  EXPECT_EQ((*groups)[1].model, "auto");
  EXPECT_EQ(model_breakdown_json((*groups)[1]).dump(),
            R"({"backend":"tavrin","model":"auto","requests":1,"input_tokens":10,"output_tokens":5,"avg_latency_ms":3.0})");
}

TEST_F(UsageRows, TheWriterStoresEveryQueuedRowInOrderByItsFlush) {
  Runtime runtime;  // the writers' tasks
  runtime.start(1);
  auto writer = std::make_shared<UsageWriter>(
      runtime.executor(),
      [db = *db_](std::vector<RequestMetrics> rows) { return insert_request_metrics_batch(db, std::move(rows)); },
      RelayTimings{}.usage_gather);
  run_current_thread(writer->flush());  // nothing queued: returns
  for (int i = 0; i < 200; ++i) {
    RequestMetrics row;
    row.backend = "acme";
    row.model = "m" + std::to_string(i);
    row.routing_method = "explicit";
    writer->add(std::move(row));
  }
  run_current_thread(writer->flush());
  auto recent = run_current_thread(query_recent_requests(*db_, std::numeric_limits<std::int64_t>::max(), 500));
  ASSERT_TRUE(recent) << recent.error().what();
  ASSERT_EQ(recent->size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ((*recent)[199 - i].model, "m" + std::to_string(i));

  // Rows that come within the writer's gathering time wait for one another: no write of their own each.
  auto batches = std::make_shared<std::vector<std::size_t>>();
  auto gathering = std::make_shared<UsageWriter>(
      runtime.executor(), [batches](std::vector<RequestMetrics> rows) -> Task<Status> {
        batches->push_back(rows.size());
        co_return Status{};
      },
      std::chrono::hours(1));
  for (int i = 0; i < 50; ++i) gathering->add(RequestMetrics{});
  EXPECT_TRUE(batches->empty());
  run_current_thread(gathering->flush());
  EXPECT_EQ(*batches, std::vector<std::size_t>{50});

  // A batch that cannot be stored is reported and dropped; the writer goes on with the next rows.
  RequestMetrics broken;
  broken.backend = "acme";
  auto refusing = std::make_shared<UsageWriter>(
      runtime.executor(), [](std::vector<RequestMetrics>) -> Task<Status> { co_return fail("disk full"); },
      std::chrono::milliseconds(0));
  refusing->add(broken);
  run_current_thread(refusing->flush());
}

TEST_F(UsageRows, ABatchRowLeavesNoValueToTheRowAfterIt) {
  RequestMetrics full;
  full.backend = "acme";
  full.model = "a";
  full.routing_method = "explicit";
  full.thread_id = "t1";
  full.resolved_model = "a-1";
  RequestMetrics bare = full;
  bare.model = "b";
  bare.thread_id.reset();
  bare.resolved_model.reset();
  Status stored = run_current_thread(insert_request_metrics_batch(*db_, {full, bare}));
  ASSERT_TRUE(stored) << stored.error().what();
  auto recent = run_current_thread(query_recent_requests(*db_, std::numeric_limits<std::int64_t>::max(), 10));
  ASSERT_TRUE(recent) << recent.error().what();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].model, "b");
  EXPECT_EQ((*recent)[0].thread_id, std::nullopt);
  EXPECT_EQ((*recent)[0].resolved_model, std::nullopt);
  EXPECT_EQ((*recent)[1].thread_id, "t1");
}

TEST_F(UsageRows, ARowThatCannotBeStoredLeavesTheRowsOfItsBatchStored) {
  auto refuse = run_current_thread(db_->call([](database::Connection& c) -> Status {
    return c.exec("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON requests WHEN NEW.model LIKE 'bad%' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  ASSERT_TRUE(refuse) << refuse.error().what();
  std::vector<RequestMetrics> rows;
  for (const char* model : {"a", "bad1", "b", "bad2", "c"}) {
    RequestMetrics row;
    row.backend = "acme";
    row.model = model;
    row.routing_method = "explicit";
    rows.push_back(std::move(row));
  }
  Status stored = run_current_thread(insert_request_metrics_batch(*db_, std::move(rows)));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().what(), "insert metrics row: refused (2 rows not stored)");
  auto recent = run_current_thread(query_recent_requests(*db_, std::numeric_limits<std::int64_t>::max(), 10));
  ASSERT_TRUE(recent) << recent.error().what();
  std::vector<std::string> models;
  for (const auto& row : *recent) models.push_back(row.model);
  EXPECT_EQ(models, (std::vector<std::string>{"c", "b", "a"}));
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
