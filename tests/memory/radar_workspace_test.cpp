// The Radar workspace document and its commands, and the external task lists, on a private app
// database and memory index; Linear itself is driven against the provider fake in the e2e drive.
#include <deque>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/radar_properties.hpp"
#include "database/app/app_records_fixture.hpp"
#include "memory/radar/external/linear.hpp"
#include "database/app/settings.hpp"
#include "database/db.hpp"
#include "database/vault/migrations.hpp"
#include "memory/radar/external/actions.hpp"
#include "memory/radar/external/import.hpp"
#include "memory/radar/todos/effects.hpp"
#include "memory/radar/workspace/analytics.hpp"
#include "memory/radar/workspace/commands.hpp"

namespace tavrin::memory::radar::workspace {
namespace {

using nlohmann::json;

std::string validation(const json& document) {
  Status checked = validate_radar_workspace(document);
  return checked ? "ok" : checked.error().what();
}

TEST(RadarWorkspaceDocument, ValidationGivesTheFirstFailingCheck) {
  auto with = [](const char* member, json value) {
    json doc = default_radar_workspace();
    doc[member] = std::move(value);
    return doc;
  };
  const std::string name300(300, 'n');
  struct Case {
    json document;
    std::string expected;
  };
  const Case cases[] = {
      {default_radar_workspace(), "ok"},
      {json::object(), "Missing areas"},
      {with("lists", json::object()), "Missing lists"},
      {with("areas", json::parse(R"([{"name":"A"}])")), "Missing id"},
      {with("areas", json::parse(R"([5])")), "Missing id"},
      {with("areas", json::parse(R"([{"id":"a","name":"   "}])")), "Invalid name"},
      {with("areas", json{{{"id", "a"}, {"name", name300 + "x"}}}), "Invalid name"},
      {with("areas", json{{{"id", "work"}, {"name", "  " + name300.substr(2)}}, {{"id", "personal"}, {"name", "P"}}}), "ok"},
      {with("areas", json::parse(R"([{"id":"work","name":"W"},{"id":"work-unfiled","name":"X"}])")), "Duplicate id"},
      {with("lists", json::parse(R"([{"id":"l","name":"L","area":"gone"}])")), "Unknown area"},
      {with("lists", json::parse(R"([{"id":"l","name":"Same","area":null},{"id":"m","name":"Same"}])")), "ok"},
      {with("assignments", json::array()), "Missing assignments"},
      {with("assignments", json::parse(R"({"todo-1":"nowhere"})")), "Unknown list"},
      {with("assignments", json::parse(R"({"todo-1":5})")), "Unknown list"},
      {with("assignments", json::parse(R"({"anything":"work-unfiled"})")), "ok"},
      {with("focus", json::object()), "Invalid Radar settings"},
      {with("sources", json::array()), "Invalid Radar settings"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation(c.document), c.expected) << c.document.dump();
}

TEST(RadarWorkspaceDocument, PruningKeepsKnownItemsAndSettingsDeeperThan128AreUnreadable) {
  json doc = default_radar_workspace();
  doc["assignments"] = {{"a", "work-unfiled"}, {"b", "work-unfiled"}};
  doc["focus"] = json::parse(R"(["a", 5, "b"])");
  EXPECT_TRUE(prune_workspace_references(doc, {"b"}));
  EXPECT_EQ(doc["assignments"], json::parse(R"({"b":"work-unfiled"})"));
  EXPECT_EQ(doc["focus"], json::parse(R"(["b"])"));
  EXPECT_FALSE(prune_workspace_references(doc, {"b"}));

  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_radar_setting(nested(128)));
  EXPECT_EQ(parse_radar_setting(nested(129)).error().what(), std::string(kUnreadableText));
  EXPECT_EQ(parse_radar_setting(R"(["[[[[", {"a":"]"}]  )")->size(), 2u);
  EXPECT_EQ(parse_radar_setting("{").error().what(), std::string(kUnreadableText));
}

class RadarWorkspaceStore : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open());
    auto handle = database::DatabaseHandle::open(":memory:");
    ASSERT_TRUE(handle) << handle.error().what();
    memory_.emplace(*handle);
    auto migrated = run_current_thread(memory_->call(
        [](database::Connection& c) { return database::run_migrations(c, database::vault::MEMORY_MIGRATIONS); }));
    ASSERT_TRUE(migrated) << migrated.error().what();
    workspace_.app_database = [this]() -> Result<database::app::AppDatabase> { return db(); };
    workspace_.analytics = [this](std::string name, json properties, const auto& /*started*/) {
      events_.push_back({{"event", std::move(name)}, {"properties", std::move(properties)}});
    };
    workspace_.todos_changed = [this](std::uint32_t added, std::uint32_t updated) {
      changed_.push_back({{"added", added}, {"updated", updated}});
    };
  }
  void store(std::string_view key, const std::string& text) {
    exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('" + std::string(key) + "', '" + text + "', 1)");
  }
  std::string stored(std::string_view key) { return value("SELECT value FROM settings WHERE key = '" + std::string(key) + "'"); }
  Result<json> load() { return run_current_thread(radar_workspace_load(workspace_, *memory_)); }
  Result<json> save(json config, std::uint64_t expected, std::optional<bool> automatic = {}) {
    return run_current_thread(radar_workspace_save(
        workspace_, {.config = std::move(config), .expected_revision = expected, .analytics_surface = "Sources",
                     .automatic = automatic}));
  }
  void add_todo(const std::string& id) {
    auto added = run_current_thread(memory_->call([id](database::Connection& c) {
      return c.exec("INSERT INTO radar_todos (id, title, kind, status, created_at, updated_at) VALUES ('" + id +
                    "', 'T', 'ask', 'accepted', 1, 1)");
    }));
    ASSERT_TRUE(added) << added.error().what();
  }

  std::optional<database::vault::Db> memory_;
  RadarWorkspace workspace_;
  std::vector<json> events_, changed_;
};

TEST_F(RadarWorkspaceStore, AFreshLoadWritesNothingAndSavesMoveTheRevisionOn) {
  auto first = load();
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ((*first)["config"], default_radar_workspace());
  EXPECT_EQ((*first)["tasks"], json::array());
  EXPECT_EQ((*first)["todoSummary"], json::array());
  EXPECT_EQ(stored(kWorkspaceKey), "no row");

  json config = default_radar_workspace();
  config["revision"] = 99;
  config["sources"]["google:gmail"] = {{"enabled", false}};
  auto saved = save(config, 0, true);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ((*saved)["revision"], 1);
  EXPECT_EQ(json::parse(stored(kWorkspaceKey))["revision"], 1);
  EXPECT_EQ(run_current_thread(radar_google_sources_enabled(workspace_)), (std::array<bool, 2>{false, true}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["event"], "radar_source_configured");
  EXPECT_EQ(events_[0]["properties"]["surface"], "todos");
  EXPECT_EQ(events_[0]["properties"]["actor"], "system");

  EXPECT_EQ(save(config, 0).error().what(), std::string(kStaleRevisionText));
  EXPECT_EQ(save(json::object(), 0).error().what(), std::string("Missing areas"));  // validation comes first
  EXPECT_EQ(json::parse(stored(kWorkspaceKey))["revision"], 1);
}

TEST_F(RadarWorkspaceStore, AToDoFieldThatIsNotUtf8IsLoadedWithAReplacement) {
  add_todo("t1");
  auto changed = run_current_thread(memory_->call([](database::Connection& c) {
    return c.exec("UPDATE radar_todos SET source_kind = CAST(X'6D61696CFF' AS TEXT) WHERE id = 't1'");
  }));
  ASSERT_TRUE(changed) << changed.error().what();
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ((*loaded)["todoSummary"][0]["sourceKind"], "mail\uFFFD");
  EXPECT_NO_THROW((void)loaded->dump()) << "the command's reply is this document as JSON text";
}

TEST_F(RadarWorkspaceStore, ALoadPrunesGoneItemsOnceAndRefusesUnreadableSettings) {
  add_todo("t1");
  json doc = default_radar_workspace();
  doc["revision"] = "7";
  doc["assignments"] = {{"t1", "work-unfiled"}, {"gone", "work-unfiled"}, {"linear:c:1", "work-unfiled"}};
  doc["focus"] = json::parse(R"(["t1", 3])");
  store(kWorkspaceKey, doc.dump());
  store(kExternalTasksKey, R"([{"id":"linear:c:1"}])");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ((*loaded)["config"]["revision"], 1);
  EXPECT_EQ((*loaded)["config"]["assignments"], json::parse(R"({"linear:c:1":"work-unfiled","t1":"work-unfiled"})"));
  EXPECT_EQ((*loaded)["config"]["focus"], json::parse(R"(["t1"])"));
  EXPECT_EQ((*loaded)["todoSummary"], json::parse(
      R"([{"id":"t1","kind":"ask","status":"accepted","sourceKind":null,"dueAt":null,"snoozedUntil":null}])"));
  const std::string rewritten = stored(kWorkspaceKey);
  ASSERT_TRUE(load());
  EXPECT_EQ(stored(kWorkspaceKey), rewritten) << "a second load changes nothing";

  const std::string deep = std::string(129, '[') + std::string(129, ']');
  for (const std::string& text : {std::string("not json"), deep}) {
    store(kWorkspaceKey, text);
    auto refused = load();
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().what(), std::string(kUnreadableText));
    EXPECT_EQ(stored(kWorkspaceKey), text);
    EXPECT_EQ(save(default_radar_workspace(), 0).error().what(), std::string(kUnreadableText));
    EXPECT_EQ(stored(kWorkspaceKey), text);
  }
  // JSON that is no object is readable: it is handed out as it is, with nothing to prune, and has
  // revision 0, so the interface can save over it.
  store(kWorkspaceKey, "[1,2]");
  auto odd = load();
  ASSERT_TRUE(odd) << odd.error().what();
  EXPECT_EQ((*odd)["config"], json::parse("[1,2]"));
  EXPECT_EQ(stored(kWorkspaceKey), "[1,2]");
  EXPECT_EQ(save(default_radar_workspace(), 1).error().what(), std::string(kStaleRevisionText));
  auto saved = save(default_radar_workspace(), 0);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(json::parse(stored(kWorkspaceKey))["revision"], 1);
  ASSERT_TRUE(load());
  store(kWorkspaceKey, default_radar_workspace().dump());
  store(kExternalTasksKey, R"({"id":1})");
  EXPECT_EQ(load().error().what(), std::string("Invalid saved tasks"));
}

TEST_F(RadarWorkspaceStore, ExternalTasksAreCompletedReopenedAndRemovedUnderTheLock) {
  const json tasks = json::parse(R"([{"id":"linear:c:1","connection":"c","remoteId":"1","status":"accepted",
      "sourceStatus":"Todo","updatedAt":1},{"id":"linear:c:2","connection":"c","status":"accepted"}])");
  store(kExternalTasksKey, tasks.dump());
  using external::complete_external_task;
  Status done = run_current_thread(complete_external_task(workspace_, {.id = "linear:c:1", .done = true}));
  ASSERT_TRUE(done) << done.error().what();
  json now = json::parse(stored(kExternalTasksKey));
  EXPECT_EQ(now[0]["status"], "done");
  EXPECT_EQ(now[0]["sourceStatus"], "Todo");
  EXPECT_EQ(now[0]["completedAt"], now[0]["updatedAt"]);
  EXPECT_EQ(now[1], tasks[1]);
  ASSERT_TRUE(run_current_thread(complete_external_task(workspace_, {.id = "linear:c:1", .done = false})));
  now = json::parse(stored(kExternalTasksKey));
  EXPECT_EQ(now[0]["status"], "accepted");
  EXPECT_EQ(now[0]["completedAt"], nullptr);
  EXPECT_EQ(run_current_thread(complete_external_task(
                workspace_, {.id = "linear:c:1", .done = false, .source_status = ""})).error().what(),
            std::string("A source update is only supported when completing your task"));
  EXPECT_EQ(run_current_thread(complete_external_task(workspace_, {.id = "nope", .done = false, .source_status = ""}))
                .error().what(),
            std::string("Task not found"));
  EXPECT_EQ(changed_.size(), 2u);
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0]["properties"]["action"], "complete");
  EXPECT_EQ(events_[0]["properties"]["source_update"], false);
  EXPECT_EQ(events_[1]["properties"]["action"], "reopen");
  EXPECT_EQ(events_[3]["properties"]["outcome"], "failure");
  EXPECT_EQ(events_[0]["properties"]["item_id"], stable_id_for("linear:c:1"));

  events_.clear();
  store(kExternalHiddenKey, R"(["linear:c:1"])");
  ASSERT_TRUE(run_current_thread(external::remove_external_task(workspace_, "linear:c:1", std::string("review"))));
  EXPECT_EQ(stored(kExternalHiddenKey), R"(["linear:c:1"])");
  EXPECT_EQ(json::parse(stored(kExternalTasksKey)), json::array({tasks[1]}));
  EXPECT_EQ(events_.at(0)["properties"]["surface"], "review");
  EXPECT_EQ(events_.at(0)["properties"]["action"], "remove");
  EXPECT_EQ(run_current_thread(external::remove_external_task(workspace_, "linear:c:1", {})).error().what(),
            std::string("Task not found"));
  store(kExternalHiddenKey, "{}");
  EXPECT_EQ(run_current_thread(external::remove_external_task(workspace_, "unknown", {})).error().what(),
            std::string("Task not found"));
  EXPECT_EQ(run_current_thread(external::remove_external_task(workspace_, "linear:c:2", {})).error().what(),
            std::string("Invalid removed tasks"));
  EXPECT_EQ(json::parse(stored(kExternalTasksKey)), json::array({tasks[1]}));
}

TEST_F(RadarWorkspaceStore, AnImportRunIsOneAtATimeAndItsFailureIsReportedAsAManagedSyncCheck) {
  auto held = workspace_.import_gate->try_take();
  ASSERT_TRUE(held);
  auto busy = run_current_thread(external::radar_sources_sync(workspace_));
  ASSERT_TRUE(busy) << busy.error().what();
  EXPECT_EQ(*busy, json::parse(R"({"busy":true,"errors":[]})"));
  EXPECT_TRUE(events_.empty()) << "a busy run reports nothing";
  workspace_.import_gate->release();

  // No managed integration service: the run fails and still reports itself.
  auto failed = run_current_thread(external::radar_sources_sync(workspace_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), std::string("Managed integrations are not available"));
  ASSERT_EQ(events_.size(), 1u);
  json check = events_[0]["properties"];
  EXPECT_EQ(events_[0]["event"], "radar_check_completed");
  EXPECT_TRUE(check["duration_ms"].is_number_unsigned());
  check.erase("duration_ms");
  check.erase("operation_id");
  EXPECT_EQ(check, json::parse(R"({"actor":"user","failure_type":"unknown","outcome":"failure","stage":"managed_sync",
      "trigger":"manual"})"));
  EXPECT_TRUE(workspace_.import_gate->try_take()) << "the gate is free again";
}

TEST(ExternalTasks, AHelpSummaryNeedsTheTasksIssueAndATitle) {
  const json task = json::parse(R"({"remoteId":"uuid-1","reference":"ENG-1"})");
  struct Case {
    const char* reply;
    const char* summary;  // "-" for none
  };
  const Case cases[] = {
      {R"({"issue":{"id":"other","identifier":"ENG-1","title":"T","extra":1}})", R"({"identifier":"ENG-1","title":"T"})"},
      {R"({"id":"uuid-1","title":"T","url":null,"priority":2})", R"({"priority":2,"title":"T","url":null})"},
      {R"({"id":"uuid-1"})", "-"},
      {R"({"id":"other","identifier":7,"title":"T"})", "-"},
  };
  for (const Case& c : cases) {
    std::optional<nlohmann::ordered_json> summary = external::build_issue_summary(json::parse(c.reply), task);
    EXPECT_EQ(summary ? json::parse(summary->dump()).dump() : "-",
              std::string(c.summary) == "-" ? "-" : json::parse(c.summary).dump())
        << c.reply;
  }
}

TEST(RadarWorkspaceAnalytics, ChangesComeInOrderUnderStableIds) {
  json before = default_radar_workspace();
  before["lists"].push_back({{"id", "old"}, {"name", "Old"}, {"area", "work"}});
  before["assignments"] = {{"moved", "old"}, {"kept", "work-unfiled"}};
  before["focus"] = json::parse(R"(["a", "b", 4])");
  json after = default_radar_workspace();
  after["lists"][0]["name"] = "Inbox";
  after["lists"][0]["area"] = "personal";
  after["assignments"] = {{"moved", "work-unfiled"}, {"kept", "work-unfiled"}, {"new", "work-unfiled"}};
  after["focus"] = json::parse(R"(["b", "c"])");
  after["sources"] = {{"managed:c1", {{"enabled", true}, {"area", "auto"}}}, {"google:gmail", {{"enabled", true}, {"area", "auto"}}}};

  std::vector<std::string> seen;
  for (const auto& [name, p] : workspace_change_events(before, after, "list", {"managed:c1"}, false)) {
    std::string line = name;
    for (const char* key : {"entity", "action", "initial", "cascaded", "enabled", "source_kind", "routing", "routing_changed"}) {
      if (p.contains(key)) line += " " + std::string(key) + "=" + p[key].dump();
    }
    seen.push_back(line);
  }
  const std::vector<std::string> expected = {
      R"(radar_organization_changed entity="list" action="rename")",
      R"(radar_organization_changed entity="list" action="move")",
      R"(radar_organization_changed entity="list" action="delete")",
      R"(radar_task_organized initial=false cascaded=true)",
      R"(radar_task_organized initial=true cascaded=false)",
      R"(radar_focus_changed enabled=false)",
      R"(radar_focus_changed enabled=true)",
      R"(radar_source_configured enabled=true source_kind="linear" routing="automatic" routing_changed=true)",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(workspace_change_events(before, after, "list", {}, true).size(), expected.size() - 1)
      << "an automatic first filing is no user action";

  EXPECT_EQ(stable_id_for("0C6E4B1A-9C6F-4D2B-8E3A-1B2C3D4E5F60"), "0C6E4B1A-9C6F-4D2B-8E3A-1B2C3D4E5F60");
  EXPECT_EQ(stable_id_for("{0c6e4b1a-9c6f-4d2b-8e3a-1b2c3d4e5f60}"), "{0c6e4b1a-9c6f-4d2b-8e3a-1b2c3d4e5f60}");
  EXPECT_EQ(stable_id_for(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(stable_id_for("work").size(), 64u);
  // Whatever comes back is an id the analytics allowlist takes: odd UUID spellings are hashed.
  for (const char* id : {"urn:uuid:0c6e4b1a-9c6f-4d2b-8e3a-1b2c3d4e5f60", "URN:UUID:0c6e4b1a-9c6f-4d2b-8e3a-1b2c3d4e5f60",
                         "urn:uuid:{0c6e4b1a-9c6f-4d2b-8e3a-1b2c3d4e5f60}", "0c6e4b1a9c6f4d2b8e3a1b2c3d4e5f60", "linear:c:1"}) {
    const std::string stable = stable_id_for(id);
    EXPECT_TRUE(analytics::parses_as_uuid(stable) || analytics::is_hex64(stable)) << id;
  }
  EXPECT_EQ(stable_id_for("URN:UUID:0c6e4b1a-9c6f-4d2b-8e3a-1b2c3d4e5f60").size(), 64u);
}

TEST(ExternalTasks, AnImportMergesIntoTheStoredList) {
  const json stored = json::parse(R"([
    {"id":"linear:c:1","connection":"c","status":"accepted","title":"Old","createdAt":5,"updatedAt":6,"extra":1},
    {"id":"linear:c:2","connection":"c","status":"done","updatedAt":7},
    {"id":"linear:c:3","connection":"c","status":"accepted"},
    {"id":"linear:d:1","connection":"d","status":"accepted"}])");
  const json imported = json::parse(R"([
    {"id":"linear:c:1","connection":"c","status":"accepted","title":"New","closed":true,"createdAt":9,"updatedAt":9},
    {"id":"linear:c:2","connection":"c","status":"done","closed":true,"createdAt":9,"updatedAt":9},
    {"id":"linear:c:4","connection":"c","status":"done","closed":true,"createdAt":9,"updatedAt":9},
    {"id":"linear:c:5","connection":"c","status":"accepted","closed":false,"createdAt":9,"updatedAt":9}])");
  json merged = stored;
  external::merge_external_tasks(merged, imported, "c");
  std::vector<std::string> ids;
  for (const json& r : merged) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"linear:c:1", "linear:c:2", "linear:d:1", "linear:c:5"}));
  EXPECT_EQ(merged[0], json::parse(R"({"id":"linear:c:1","connection":"c","status":"accepted","title":"New",
      "closed":true,"createdAt":5,"updatedAt":9,"completedAt":null})"));
  EXPECT_EQ(merged[1]["completedAt"], 7);
  json again = merged;
  external::merge_external_tasks(again, imported, "c");
  EXPECT_EQ(again[0], merged[0]) << "nothing changed, so the import time is not taken";

  struct Outcome {
    const char* run;
    const char* outcome;
  };
  for (const Outcome& c : {Outcome{R"({"busy":true,"errors":[]})", "-"}, Outcome{R"({"eligible":0,"errors":[]})", "-"},
                           Outcome{R"({"eligible":2,"errors":[]})", "success"},
                           Outcome{R"({"eligible":2,"errors":[{}],"succeeded":1})", "partial"},
                           Outcome{R"({"eligible":2,"errors":[{}],"succeeded":0})", "failure"}}) {
    EXPECT_EQ(external::managed_sync_outcome(json::parse(c.run)).value_or("-"), c.outcome) << c.run;
  }
  for (auto [text, type] : {std::pair{"HTTP 429 from Linear", "rate_limit"}, std::pair{"code 4290", "unknown"},
                            std::pair{"account changed after a timeout 403", "account_changed"},
                            std::pair{"Linear returned no issue list", "unknown"},
                            std::pair{"could not connect", "network"}}) {
    EXPECT_EQ(todos::radar_failure_type(text), type) << text;
  }
}

}  // namespace
}  // namespace tavrin::memory::radar::workspace

namespace tavrin::memory::radar::workspace {
namespace {

// Linear behind one saved connection: its access mode, tools and queued answers, and every call made.
class ScriptedLinear final : public external::LinearConnections {
 public:
  static constexpr const char* kConnection = "c1";
  std::string access_mode = "read";
  std::string provider = "linear";
  std::deque<std::string> statuses = {};  // one per listing of the views; "ready" once none are left
  std::vector<json> tool_list;
  std::deque<Result<json>> answers;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::optional<std::chrono::milliseconds>> deadlines;
  std::function<void()> while_calling = {};

  Task<std::vector<json>> views() override {
    std::string status = "ready";
    if (!statuses.empty()) {
      status = statuses.front();
      statuses.pop_front();
    }
    co_return std::vector<json>{
        json{{"id", kConnection}, {"provider_id", provider}, {"access_mode", access_mode}, {"status", status}}};
  }
  Task<Result<std::vector<json>>> tools(std::string) override { co_return tool_list; }
  Task<Result<json>> call(std::string, std::string tool, json arguments,
                          std::optional<std::chrono::milliseconds> deadline) override {
    calls.emplace_back(std::move(tool), std::move(arguments));
    deadlines.push_back(deadline);
    if (while_calling) while_calling();
    Result<json> answer = answers.empty() ? Result<json>(json::object()) : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answer;
  }
  Task<Result<std::vector<json>>> import_issues(std::string) override { co_return std::vector<json>{}; }
};

class RadarLinearActions : public RadarWorkspaceStore {
 protected:
  void SetUp() override {
    RadarWorkspaceStore::SetUp();
    workspace_.managed = [linear = linear_]() -> Result<std::shared_ptr<external::LinearConnections>> { return linear; };
  }
  void task_with_team(const std::string& team) {
    store(kExternalTasksKey, json::array({{{"id", "linear:c:u1"}, {"connection", ScriptedLinear::kConnection},
                                           {"remoteId", "u1"}, {"team", team}, {"status", "accepted"},
                                           {"sourceStatus", "Todo"}}})
                                 .dump());
  }
  std::string statuses() {
    auto found = run_current_thread(external::load_linear_statuses(workspace_, "linear:c:u1"));
    return found ? found->dump() : found.error().what();
  }

  std::shared_ptr<ScriptedLinear> linear_ = std::make_shared<ScriptedLinear>();
};

TEST_F(RadarLinearActions, StatusesComeFromTheIssuesTeamOnlyForAWritableConnection) {
  task_with_team("t1");
  EXPECT_EQ(statuses(), R"({"writable":false,"statuses":[]})");
  EXPECT_TRUE(linear_->calls.empty()) << "a read-only connection never asks Linear";

  linear_->access_mode = "read_write";
  struct Case {
    std::string team;
    std::vector<json> answers;
    std::string expected;
    std::vector<std::string> calls;  // tool and arguments
  };
  const std::vector<Case> cases = {
      {"t1", {json::array({{{"id", "s1"}}})}, R"({"writable":true,"statuses":[{"id":"s1"}]})",
       {R"(list_issue_statuses {"team":"t1"})"}},
      {"", {json{{"team", {{"id", "t9"}}}}, json{{"statuses", json::array()}}}, R"({"writable":true,"statuses":[]})",
       {R"(get_issue {"id":"u1"})", R"(list_issue_statuses {"team":"t9"})"}},
      {"", {json{{"teamId", ""}, {"team", {{"id", "t9"}}}}}, "Linear did not return the issue team", {R"(get_issue {"id":"u1"})"}},
      {"t1", {json{{"statuses", nullptr}}}, "Linear returned no statuses", {R"(list_issue_statuses {"team":"t1"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.team + " " + c.expected);
    linear_->calls.clear();
    linear_->answers.assign(c.answers.begin(), c.answers.end());
    task_with_team(c.team);
    EXPECT_EQ(statuses(), c.expected);
    std::vector<std::string> calls;
    for (const auto& [tool, arguments] : linear_->calls) calls.push_back(tool + " " + arguments.dump());
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(RadarLinearActions, CompletingWithAStatusMovesTheIssueFirstWithSaveIssue) {
  linear_->access_mode = "read_write";
  linear_->tool_list = {json{{"name", "update_issue"}}, json{{"name", "save_issue"}}};
  task_with_team("t1");
  linear_->answers = {json::array({{{"id", "s1"}, {"name", "Todo"}}, {{"id", "s2"}}}), json{{"id", "u1"}}};
  Status done = run_current_thread(
      external::complete_external_task(workspace_, {.id = "linear:c:u1", .done = true, .source_status = "s2"}));
  ASSERT_TRUE(done) << done.error().what();
  ASSERT_EQ(linear_->calls.size(), 2u);
  EXPECT_EQ(linear_->calls[1].first, "save_issue");
  EXPECT_EQ(linear_->calls[1].second, json::parse(R"({"id":"u1","state":"s2"})"));
  const json stored_task = json::parse(stored(kExternalTasksKey))[0];
  EXPECT_EQ(stored_task["status"], "done");
  EXPECT_EQ(stored_task["sourceStatus"], nullptr) << "the chosen status had no name";
  EXPECT_EQ(events_.back()["properties"]["source_update"], true);

  linear_->calls.clear();
  linear_->answers = {json::array({{{"id", "s1"}}})};
  EXPECT_EQ(run_current_thread(external::complete_external_task(
                workspace_, {.id = "linear:c:u1", .done = true, .source_status = "s7"})).error().what(),
            std::string("Select a valid Linear status"));
  EXPECT_EQ(linear_->calls.size(), 1u) << "nothing is written for a status Linear does not list";
}

// A value nested so deep that the stored list could never be read again (every later load refused).
json nested_past_the_setting_limit() {
  json value = "deep";
  for (int level = 0; level < kMaxSettingDepth; ++level) value = json::array({std::move(value)});
  return value;
}

TEST_F(RadarLinearActions, AStatusNameNestedTooDeepIsNotStored) {
  linear_->access_mode = "read_write";
  linear_->tool_list = {json{{"name", "save_issue"}}};
  task_with_team("t1");
  const std::string before = stored(kExternalTasksKey);
  linear_->answers = {json::array({{{"id", "s1"}, {"name", nested_past_the_setting_limit()}}}), json{{"id", "u1"}}};
  Status done = run_current_thread(
      external::complete_external_task(workspace_, {.id = "linear:c:u1", .done = true, .source_status = "s1"}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), std::string(kTooDeepFromLinearText));
  EXPECT_EQ(stored(kExternalTasksKey), before);
  EXPECT_TRUE(changed_.empty());
  EXPECT_TRUE(load()) << "the workspace still loads";
}

TEST_F(RadarLinearActions, AHelpContextAsksLinearOnlyOnAReadyConnectionAndNeverFailsForIt) {
  task_with_team("t1");
  auto help = [&]() {
    auto context = run_current_thread(external::build_external_help_context(workspace_, "linear:c:u1"));
    return context ? json::parse(context->dump()).dump() : context.error().what();  // key order aside
  };
  const json issue = json::parse(R"({"issue":{"id":"u1","title":"Fix it","priority":2,"comments":[]}})");
  const json task = json::parse(stored(kExternalTasksKey))[0];
  const std::string with_summary = json{{"issue", {{"priority", 2}, {"title", "Fix it"}}}, {"task", task}}.dump();
  const std::string without = json{{"issue", nullptr}, {"task", task}}.dump();
  struct Case {
    std::string name;
    std::string provider;
    std::deque<std::string> statuses;  // of the first and the second readiness check
    std::deque<Result<json>> answers;
    std::string expected;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"ready", "linear", {}, {issue}, with_summary, 1},
      {"needs sign-in", "linear", {"needs_auth"}, {issue}, without, 0},
      {"another provider", "github", {}, {issue}, without, 0},
      {"no longer ready after the call", "linear", {"ready", "disconnected"}, {issue}, without, 1},
      {"the call fails", "linear", {}, {fail("Linear rejected the request. Check the connection in Integrations.")},
       without, 1},
      {"another issue", "linear", {}, {json::parse(R"({"id":"u2","identifier":"ENG-9","title":"T"})")}, without, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linear_->calls.clear();
    linear_->deadlines.clear();
    linear_->provider = c.provider;
    linear_->statuses = c.statuses;
    linear_->answers = c.answers;
    EXPECT_EQ(help(), c.expected);
    EXPECT_EQ(linear_->calls.size(), c.calls);
    for (const auto& deadline : linear_->deadlines) EXPECT_EQ(deadline, workspace_.help_deadline);
  }

  // Completed in another window while Linear answers: the task is no longer active.
  linear_->provider = "linear";
  linear_->answers = {issue};
  linear_->while_calling = [&] {
    json done = json::parse(stored(kExternalTasksKey));
    done[0]["status"] = "done";
    store(kExternalTasksKey, done.dump());
  };
  EXPECT_EQ(help(), std::string(external::kTaskInactiveText));
  linear_->while_calling = {};
  linear_->calls.clear();
  EXPECT_EQ(help(), std::string(external::kTaskInactiveText));
  EXPECT_TRUE(linear_->calls.empty()) << "a done task is refused before Linear is asked";
}

// Records of fixed shape answer their keys in field order; what is stored (the task record, the
// workspace document) and the answers listed alphabetically keep their sorted keys.
TEST_F(RadarLinearActions, EachAnswerKeepsItsKeyOrder) {
  task_with_team("t1");
  const std::string task =
      R"({"connection":"c1","id":"linear:c:u1","remoteId":"u1","sourceStatus":"Todo","status":"accepted","team":"t1"})";
  const std::string document =
      R"({"areas":[{"id":"work","name":"Work"},{"id":"personal","name":"Personal"}],"assignments":{},"focus":[],)"
      R"("lists":[{"area":"work","id":"work-unfiled","name":"Unfiled","system":true},)"
      R"({"area":"personal","id":"personal-unfiled","name":"Unfiled","system":true}],"revision":REV,"sources":{}})";
  auto with_revision = [&](const char* revision) {
    std::string text = document;
    return text.replace(text.find("REV"), 3, revision);
  };
  auto text = [](const auto& answer) { return answer ? answer->dump() : std::string(answer.error().what()); };
  struct Case {
    const char* name;
    std::function<std::string()> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"help context",
       [&] {
         linear_->answers = {json::parse(R"({"issue":{"priority":2,"id":"u1","url":"u","title":"Fix it",
             "assignee":{"name":"A","id":"p"},"status":"Todo","dueDate":null,"description":"D","identifier":"ENG-1"}})")};
         return text(run_current_thread(external::build_external_help_context(workspace_, "linear:c:u1")));
       },
       R"({"task":)" + task +
           R"(,"issue":{"identifier":"ENG-1","title":"Fix it","url":"u","status":"Todo","assignee":{"id":"p","name":"A"},)"
           R"("priority":2,"dueDate":null,"description":"D"}})"},
      {"help context without an issue",
       [&] {
         linear_->statuses = {"needs_auth"};
         return text(run_current_thread(external::build_external_help_context(workspace_, "linear:c:u1")));
       },
       R"({"task":)" + task + R"(,"issue":null})"},
      {"statuses", [&] { return statuses(); }, R"({"writable":false,"statuses":[]})"},
      {"sources sync", [&] { return text(run_current_thread(external::radar_sources_sync(workspace_))); },
       R"({"checked":0,"eligible":0,"errors":[],"succeeded":0})"},
      {"load", [&] { return text(load()); },
       R"({"config":)" + with_revision("0") + R"(,"tasks":[)" + task + R"(],"todoSummary":[]})"},
      {"save", [&] { return text(save(default_radar_workspace(), 0)); }, with_revision("1")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin::memory::radar::workspace

namespace tavrin::memory::radar::workspace {
namespace {

// Several saved connections, each importing a fixed answer.
class ScriptedSources final : public external::LinearConnections {
 public:
  std::vector<json> connection_views;
  std::map<std::string, Result<std::vector<json>>> imports;
  std::vector<std::string> imported;

  Task<std::vector<json>> views() override { co_return connection_views; }
  Task<Result<std::vector<json>>> tools(std::string) override { co_return std::vector<json>{}; }
  Task<Result<json>> call(std::string, std::string, json, std::optional<std::chrono::milliseconds>) override {
    co_return json::object();
  }
  Task<Result<std::vector<json>>> import_issues(std::string id) override {
    imported.push_back(id);
    co_return imports.at(id);
  }
};

json open_task(const std::string& connection, const std::string& remote) {
  return {{"id", "linear:" + connection + ":" + remote}, {"connection", connection}, {"closed", false},
          {"status", "accepted"}, {"createdAt", 1}, {"updatedAt", 1}};
}

TEST_F(RadarWorkspaceStore, AnImportRunStoresOnlyEnabledReadyConnectionsAndWritesOnlyChanges) {
  json document = default_radar_workspace();
  for (const char* id : {"a", "b", "u", "d", "g"}) document["sources"]["managed:" + std::string(id)] = {{"enabled", true}};
  store(kWorkspaceKey, document.dump());
  store(kExternalHiddenKey, R"(["linear:a:a2"])");
  auto sources = std::make_shared<ScriptedSources>();
  auto view = [](const char* id, const char* provider, const char* status) {
    return json{{"id", id}, {"provider_id", provider}, {"status", status}};
  };
  sources->connection_views = {view("a", "linear", "ready"),        view("off", "linear", "ready"),
                               view("b", "linear", "ready"),        view("u", "linear", "unavailable"),
                               view("d", "linear", "disconnected"), view("g", "github", "ready")};
  sources->imports.emplace("a", std::vector<json>{open_task("a", "a1"), open_task("a", "a2")});
  sources->imports.emplace("b", fail("Linear returned no issue list"));
  sources->imports.emplace("u", std::vector<json>{open_task("u", "u1")});
  workspace_.managed = [sources]() -> Result<std::shared_ptr<external::LinearConnections>> { return sources; };

  auto run = run_current_thread(external::radar_sources_sync(workspace_));
  ASSERT_TRUE(run) << run.error().what();
  EXPECT_EQ(*run, json::parse(R"({"checked":1,"eligible":3,"succeeded":1,
      "errors":[{"message":"Linear returned no issue list","source":"managed:b"}]})"));
  EXPECT_EQ(sources->imported, (std::vector<std::string>{"a", "b", "u"})) << "an unavailable connection is fetched";
  EXPECT_EQ(json::parse(stored(kExternalTasksKey)), json::array({open_task("a", "a1")}))
      << "hidden and not-ready tasks stay out";
  EXPECT_EQ(changed_, (std::vector<json>{{{"added", 0}, {"updated", 1}}}));
  ASSERT_EQ(events_.size(), 1u);
  json check = events_[0]["properties"];
  for (const char* key : {"duration_ms", "operation_id"}) check.erase(key);
  EXPECT_EQ(check, json::parse(R"({"actor":"user","failure_type":"unknown","outcome":"partial","processed":1,
      "stage":"managed_sync","trigger":"manual"})"));

  // The next run gives the new record its "completedAt"; the one after that changes nothing.
  sources->imports.at("b") = std::vector<json>{};
  for (int again = 0; again < 2; ++again) {
    run = run_current_thread(external::radar_sources_sync(workspace_));
    ASSERT_TRUE(run) << run.error().what();
    EXPECT_EQ((*run)["errors"], json::array());
  }
  json completed = open_task("a", "a1");
  completed["completedAt"] = nullptr;
  EXPECT_EQ(json::parse(stored(kExternalTasksKey)), json::array({completed}));
  EXPECT_EQ(changed_.size(), 2u) << "an unchanged list is neither written nor announced";
}

TEST_F(RadarWorkspaceStore, AnImportedValueNestedTooDeepFailsItsConnectionAndKeepsTheList) {
  json document = default_radar_workspace();
  document["sources"]["managed:a"] = {{"enabled", true}};
  store(kWorkspaceKey, document.dump());
  store(kExternalTasksKey, json::array({open_task("a", "a0")}).dump());
  json deep = open_task("a", "a1");
  deep["dueDate"] = nested_past_the_setting_limit();
  auto sources = std::make_shared<ScriptedSources>();
  sources->connection_views = {json{{"id", "a"}, {"provider_id", "linear"}, {"status", "ready"}}};
  sources->imports.emplace("a", std::vector<json>{deep});
  workspace_.managed = [sources]() -> Result<std::shared_ptr<external::LinearConnections>> { return sources; };
  const std::string before = stored(kExternalTasksKey);

  auto run = run_current_thread(external::radar_sources_sync(workspace_));
  ASSERT_TRUE(run) << run.error().what();
  EXPECT_EQ(*run, json({{"checked", 0}, {"eligible", 1}, {"succeeded", 0},
                        {"errors", {{{"message", std::string(kTooDeepFromLinearText)}, {"source", "managed:a"}}}}}));
  EXPECT_EQ(stored(kExternalTasksKey), before);
  EXPECT_TRUE(changed_.empty());
  EXPECT_TRUE(load()) << "the workspace still loads";
}

}  // namespace
}  // namespace tavrin::memory::radar::workspace
