#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "mcp/tool_call.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

namespace db = database::app;
using nlohmann::json;

// One app database in a private data folder, with a published consent context.
class ToolAnalytics : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    ASSERT_TRUE(database::engine::initialize_engine());
    test::sign_in_mcp_test_account();
    auto path = db::app_database_path();
    ASSERT_TRUE(path) << path.error().what();
    auto opened = run_current_thread(db::open_app_database_connection(*path));
    ASSERT_TRUE(opened) << opened.error().what();
    database_.emplace(std::move(*opened));
    published_ = {.device_id = "dev", .full_consent = false, .analytics_enabled = true, .consent_epoch = 3};
    Status stored = run_current_thread(db::replace_analytics_context(*database_, published_));
    ASSERT_TRUE(stored) << stored.error().what();
  }
  void TearDown() override {
    database_.reset();
  }

  std::int64_t queued() {
    auto count = database_->connection().call_blocking(
        [](database::Connection& c) { return c.query_int64("SELECT count(*) FROM analytics_outbox"); });
    return count.value_or(-1);
  }
  void queue(std::optional<db::AppDatabase> database, db::CaptureContext context, json properties) {
    run_current_thread(queue_tool_analytics_event(std::move(database), std::move(context), std::move(properties),
                                                  "scheduled_task_saved", "de"));
  }

  test::TempDir temp_{"tavrin-tool-analytics"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  std::optional<db::AppDatabase> database_;
  db::CaptureContext published_;
};

TEST_F(ToolAnalytics, QueuesOnlyAnObjectUnderTheCurrentContext) {
  queue(std::nullopt, published_, json{{"source", "agent"}});
  queue(*database_, published_, json::array({1}));
  EXPECT_EQ(queued(), 0) << "no database, or properties that are not an object, record nothing";

  testing::internal::CaptureStderr();
  db::CaptureContext stale = published_;
  stale.consent_epoch = 2;
  queue(*database_, stale, json{{"source", "agent"}});
  EXPECT_EQ(queued(), 0);
  queue(*database_, published_, json{{"source", "agent"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a stale context is no failure";
  EXPECT_EQ(queued(), 1);
  auto locale = database_->connection().call_blocking([](database::Connection& c) {
    return c.query_text("SELECT json_extract(properties,'$.effective_locale') FROM analytics_outbox");
  });
  EXPECT_EQ(locale.value_or(""), "de") << "stamped with the language the tool was given";

  std::optional<db::CaptureContext> loaded = run_current_thread(load_capture_context(*database_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->consent_epoch, 3u);
}

TEST_F(ToolAnalytics, AFailedWriteIsOneLineOnStandardError) {
  auto dropped = database_->connection().call_blocking(
      [](database::Connection& c) { return c.exec("DROP TABLE analytics_outbox"); });
  ASSERT_TRUE(dropped) << dropped.error().what();
  testing::internal::CaptureStderr();
  queue(*database_, published_, json{{"source", "agent"}});
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("mcp: failed to queue scheduled_task_saved analytics: ", 0), 0u) << line;
  EXPECT_NE(line.find("analytics_outbox"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

}  // namespace
}  // namespace tavrin::mcp
