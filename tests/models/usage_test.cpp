#include "models/routing/usage.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "models/policy_test_support.hpp"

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

RequestMetrics row_of(std::string model) {
  RequestMetrics row;
  row.backend = "acme";
  row.model = std::move(model);
  row.routing_method = "explicit";
  return row;
}

TEST_F(UsageRows, EachWriteAnswersOnceItsRowIsStored) {
  Runtime runtime;  // the writer's task and its callers
  runtime.start(4);
  auto writer = std::make_shared<UsageWriter>(
      runtime.executor(),
      [db = *db_](std::vector<RequestMetrics> rows) { return insert_request_metrics_batch(db, std::move(rows)); });
  run_current_thread(writer->flush());  // nothing handed over: returns

  // Concurrent callers, each told of its own row, which a reader then finds at once.
  constexpr int kCallers = 64;
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto missing = std::make_shared<std::atomic<int>>(0);
  std::vector<TaskHandle> callers;
  for (int i = 0; i < kCallers; ++i) {
    auto caller = [](std::shared_ptr<UsageWriter> writer, database::app::AppDatabase db, std::string model,
                     std::shared_ptr<std::atomic<int>> answered,
                     std::shared_ptr<std::atomic<int>> missing) -> Task<void> {
      Status stored = co_await writer->write(row_of(model));
      if (!stored) co_return;
      auto recent = co_await query_recent_requests(db, std::numeric_limits<std::int64_t>::max(), kCallers);
      const bool found = recent && std::ranges::any_of(*recent, [&](const auto& row) { return row.model == model; });
      ++(found ? *answered : *missing);
    };
    callers.push_back(spawn_with_handle(runtime.executor(),
                                        caller(writer, *db_, "m" + std::to_string(i), answered, missing), "caller"));
  }
  for (auto& caller : callers) run_current_thread(caller.join());
  EXPECT_EQ(answered->load(), kCallers);
  EXPECT_EQ(missing->load(), 0);
  auto recent = run_current_thread(query_recent_requests(*db_, std::numeric_limits<std::int64_t>::max(), 500));
  ASSERT_TRUE(recent) << recent.error().what();
  EXPECT_EQ(recent->size(), static_cast<std::size_t>(kCallers)) << "one row each";
}

TEST_F(UsageRows, RowsThatComeDuringAWriteGoTogetherNextEachWithItsOwnResult) {
  Runtime runtime;
  runtime.start(1);
  auto batches = std::make_shared<std::vector<std::vector<std::string>>>();
  AsyncEvent started;
  AsyncEvent release;
  auto writer = std::make_shared<UsageWriter>(
      runtime.executor(),
      [batches, started, release](std::vector<RequestMetrics> rows) -> Task<std::vector<Status>> {
        std::vector<std::string> models;
        std::vector<Status> results;
        for (const auto& row : rows) {
          models.push_back(row.model);
          results.push_back(row.model == "bad" ? fail("insert metrics row: refused") : Status{});
        }
        const bool first = batches->empty();
        batches->push_back(std::move(models));
        if (first) {  // the first write stays in flight
          started.set();
          (void)co_await release.wait();
        }
        co_return results;
      });
  auto results = std::make_shared<std::map<std::string, std::string>>();
  auto caller = [](std::shared_ptr<UsageWriter> writer, std::string model,
                   std::shared_ptr<std::map<std::string, std::string>> results) -> Task<void> {
    Status stored = co_await writer->write(row_of(model));
    (*results)[model] = stored ? "stored" : stored.error().what();
  };
  // On the writer's own single thread, so that the order is the callers' order.
  std::vector<TaskHandle> callers;
  callers.push_back(spawn_with_handle(runtime.executor(), caller(writer, "first", results), "caller"));
  started.wait_blocking();
  for (const char* model : {"a", "bad", "b"}) {
    callers.push_back(spawn_with_handle(runtime.executor(), caller(writer, model, results), "caller"));
  }
  // Behind the three on the one thread: once it has run, their rows wait for the write in flight.
  run_current_thread(await_on(runtime.executor(), []() -> Task<void> { co_return; }()));
  release.set();
  for (auto& handle : callers) run_current_thread(handle.join());
  const std::vector<std::vector<std::string>> expected = {{"first"}, {"a", "bad", "b"}};
  EXPECT_EQ(*batches, expected);
  const std::map<std::string, std::string> answers = {
      {"first", "stored"}, {"a", "stored"}, {"bad", "insert metrics row: refused"}, {"b", "stored"}};
  EXPECT_EQ(*results, answers);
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
  std::vector<Status> stored = run_current_thread(insert_request_metrics_batch(*db_, {full, bare}));
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[0] && stored[1]);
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
  std::vector<Status> stored = run_current_thread(insert_request_metrics_batch(*db_, std::move(rows)));
  std::vector<std::string> outcomes;
  for (const Status& row : stored) outcomes.push_back(row ? "stored" : row.error().what());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"stored", "insert metrics row: refused", "stored",
                                                "insert metrics row: refused", "stored"}));
  auto recent = run_current_thread(query_recent_requests(*db_, std::numeric_limits<std::int64_t>::max(), 10));
  ASSERT_TRUE(recent) << recent.error().what();
  std::vector<std::string> models;
  for (const auto& row : *recent) models.push_back(row.model);
  EXPECT_EQ(models, (std::vector<std::string>{"c", "b", "a"}));
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
