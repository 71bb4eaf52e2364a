// The bridge's route table on a scratch index, vault folder and timeline, called as the admission layer
// calls it (decoded body, JSON content type), with a fixed clock in UTC.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/vault/migrations.hpp"
#include "memory/infra/backfill.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/vault/raw_log.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::infra::bridge::testing {

using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr std::string_view kNow = "2026-01-05T12:00:00Z";

class BridgeRoutes : public ::testing::Test {
 protected:
  BridgeRoutes() {
    auto handle = database::DatabaseHandle::open(":memory:");
    EXPECT_TRUE(handle) << handle.error().what();
    db_ = std::make_unique<database::vault::Db>(*handle);
    auto migrated = run_current_thread(db_->call(
        [](database::Connection& c) { return database::run_migrations(c, database::vault::MEMORY_MIGRATIONS); }));
    EXPECT_TRUE(migrated) << migrated.error().what();
    state_ = std::make_shared<BridgeState>(BridgeState{
        .db = *db_,
        .timeline = *handle,
        .vault = new_vault_handle(*db_, temp_.path()),
        .vault_folder = temp_.path(),
        .embedder = {},
        .raw_log_dir = raw_logs_dir(temp_.path()),
        .sync = [passes = std::make_shared<SyncPasses>(), db = *db_,
                 root = temp_.path()] { return run_memory_sync(passes, db, root); },
        .time = {.clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(*parse_rfc3339_ms(kNow))),
                 .offset_at = [](std::int64_t) { return 0; }},
        .analytics = [this](std::string name, json properties, const auto& /*started*/) {
          analytics_.push_back({{"event", std::move(name)}, {"properties", std::move(properties)}});
        },
    });
    routes_ = memory_routes(state_).handler();
  }

  HttpResponse send(std::string method, std::string path, std::string body = "",
                    std::string content_type = "application/json") {
    HttpRequest request;
    request.method = std::move(method);
    request.target = path;
    request.path = std::move(path);
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.set("content-type", std::move(content_type));
    return run_current_thread(routes_(request));
  }
  json ok_json(std::string method, std::string path, const json& body = json::object()) {
    HttpResponse answer = send(std::move(method), std::move(path), body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  std::vector<std::string> log_lines(std::string_view day) {
    std::ifstream file(state_->raw_log_dir / (std::string(day) + ".jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Runs statements on the index's connection (which the timeline handle shares here).
  void exec(std::string sql) {
    auto done = run_current_thread(db_->call([sql](database::Connection& c) { return c.exec(sql); }));
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }

  test::TempDir temp_{"tavrin-bridge-routes"};
  std::vector<json> analytics_;  // {event, properties} of every analytics event, in order
  std::unique_ptr<database::vault::Db> db_;
  std::shared_ptr<BridgeState> state_;
  HttpHandler routes_;
};

}  // namespace tavrin::memory::infra::bridge::testing
