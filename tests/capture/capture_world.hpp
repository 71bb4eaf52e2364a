// A timeline database in memory with its write queue, a private data folder and key store, and a runtime
// to run the capture's tasks on: what the capture tests that store rows share.
#pragma once

#include <future>

#include <gtest/gtest.h>

#include "capture/events.hpp"
#include "capture/persist.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/storage/device_file_key.hpp"
#include "memory/infra/write_queue.hpp"
#include "memory/timeline_schema.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::capture {

namespace fs = std::filesystem;

// A timeline database in memory with its write queue, a private data folder and key store.
class CaptureWorld : public ::testing::Test {
 protected:
  CaptureWorld()
      : data_home_("XDG_DATA_HOME", (temp_.path() / "xdg-data").string()),
        config_home_("XDG_CONFIG_HOME", (temp_.path() / "xdg-config").string()),
        hostname_("HOSTNAME", std::nullopt) {
    runtime_.start(2);
    auto opened = database::DatabaseHandle::open(":memory:");
    EXPECT_TRUE(opened);
    timeline_ = std::move(*opened);
    EXPECT_TRUE(timeline_->call_blocking([](database::Connection& c) { return memory::testing::migrate_timeline_schema(c); }));
    queue_ = memory::start_write_queue(runtime_.executor(), *timeline_, {.batch_max_wait = std::chrono::milliseconds(0)});
  }
  ~CaptureWorld() override {
    // The writer ends once every handle is gone or the queue is closed; nothing is left running.
    run(close_queue(queue_));
    queue_ = {};
    runtime_.stop();
    if (timeline_) (void)timeline_->close();
  }

  static Task<bool> close_queue(memory::TimelineWriteQueue queue) {
    co_await memory::close_write_queue(queue);
    co_return true;
  }
  fs::path data_dir() const { return temp_.path() / "timeline" / "data"; }
  PersistServices persist_services() {
    return {.write_queue = queue_,
            .timeline_data_dir = [this]() -> Result<fs::path> { return data_dir(); },
            .foreground = &foreground_,
            .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(86400000))};
  }
  template <class T>
  T run(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn(runtime_.executor(), [](Task<T> inner, std::shared_ptr<std::promise<T>> out) -> Task<void> {
      out->set_value(co_await std::move(inner));
    }(std::move(task), done));
    return test::get_or_abandon(result, "a task on the runtime to end");
  }
  void run(Task<void> task) {
    run([](Task<void> inner) -> Task<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(task)));
  }
  // The first column of each row of `sql`, as text ("-" for null).
  std::vector<std::string> strings(std::string sql) {
    auto read = [sql](database::Connection& c) -> Result<std::vector<std::string>> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
      std::vector<std::string> out;
      while (true) {
        TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) return out;
        out.push_back(stmt.get_text(0).value_or("-"));
      }
    };
    auto got = timeline_->call_blocking(read);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }
  // Rows as "trigger|app|window|full_text|snapshot?|ocr rows".
  std::vector<std::string> rows() {
    auto read = [](database::Connection& c) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      auto stmt = c.prepare(
          "SELECT f.capture_trigger, COALESCE(f.app_name,'-'), COALESCE(f.window_name,'-'), COALESCE(f.full_text,'-'), "
          "CAST(f.snapshot_path IS NOT NULL AS TEXT), CAST((SELECT COUNT(*) FROM ocr_text o WHERE o.frame_id = f.id) AS TEXT), "
          "f.machine_id, "
          "f.device_name FROM frames f ORDER BY f.id");
      if (!stmt) return fail(stmt.error());
      while (true) {
        auto step = stmt->step();
        if (!step) return fail(step.error());
        if (!*step) break;
        std::string row;
        for (int i = 0; i < 8; ++i) row += (i ? "|" : "") + stmt->get_text(i).value_or("?");
        out.push_back(row);
      }
      return out;
    };
    auto got = timeline_->call_blocking(read);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }

  test::TempDir temp_{"tavrin-capture"};
  test::ScopedEnv data_home_;
  test::ScopedEnv config_home_;
  test::ScopedEnv hostname_;
  Runtime runtime_;
  std::optional<database::DatabaseHandle> timeline_;
  memory::TimelineWriteQueue queue_;
  ForegroundApp foreground_;
};


}  // namespace tavrin::capture
