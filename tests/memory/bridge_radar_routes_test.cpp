// The Radar routes as the bridge serves them: behind its JSON-body reader, on its clock, and for a to-do
// change followed by its raw-log line, interface event and analytics events.
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_routes_fixture.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "database/app/analytics_sink.hpp"
#include "integrations/google/service_generation.hpp"
#include "memory/radar/account_epochs.hpp"
#include "memory/radar/todos/effects.hpp"
#include "memory/vault/paths.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/harness.hpp"
#include "radar_fixture.hpp"

namespace tavrin::memory::infra::bridge {
namespace {

using nlohmann::json;
using testing::BridgeRoutes;
using testing::kNow;

TEST_F(BridgeRoutes, RadarRoutesReadTheirBodiesThroughTheBridgesReader) {
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/v1/memory/radar/search", R"({"query":"x"})", 200},
      {"/v1/memory/radar/search", R"({"query":"x","query":"y"})", 422},
      {"/v1/memory/radar/search", R"({})", 422},
      {"/v1/memory/radar/search", R"({"query":)", 400},
      {"/v1/memory/radar/thread", R"({"threadId":"t"})", 200},
      {"/v1/memory/radar/threads", R"({"before":"nocolon"})", 500},
      {"/v1/memory/radar/changes", R"({"range":"yesterday"})", 400},
      {"/v1/memory/radar/agenda", R"({"range":"since_this_morning"})", 400},
      {"/v1/memory/radar/todos", R"({"statuses":["done"]})", 200},
      {"/v1/memory/radar/todo", R"({"action":"Accept"})", 400},
      {"/v1/memory/radar/todo", R"({"id":"x"})", 422},
  };
  for (const Case& c : cases) {
    HttpResponse answer = send("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.headers.get("content-type"), "application/json") << c.path;
    }
    if (c.status == 500 || std::string(c.body) == R"({"range":"yesterday"})") {
      EXPECT_EQ(answer.body, "") << c.path;
    }
  }
  EXPECT_EQ(send("POST", "/v1/memory/radar/todos", "{}", "text/plain").status, 415);

  // A to-do is written with its keys in ascending order, in the change's answer and in the list.
  HttpResponse created = send("POST", "/v1/memory/radar/todo", R"({"action":"create","title":"Pay rent"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(created.body.starts_with(R"({"amount":null,"confidence":)")) << created.body;
  HttpResponse listed = send("POST", "/v1/memory/radar/todos", R"({"statuses":["accepted"]})");
  EXPECT_TRUE(listed.body.starts_with(R"({"todos":[{"amount":null,"confidence":)")) << listed.body;
}

TEST_F(BridgeRoutes, AToDoChangeOnAClosedIndexTellsTheAgentNothingWasUpdated) {
  ASSERT_TRUE(state_->db.connection().close());
  HttpResponse answer = send("POST", "/v1/memory/radar/todo", R"({"action":"create","title":"Pay rent"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"Could not update the to-do."})");
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
}

// The agent's change is a write that lives only in the index: queued behind a slow call when the quit
// closes the index, it is still written, while a plain read queued with it is refused.
TEST_F(BridgeRoutes, AnAgentsChangeQueuedAtTheQuitIsWrittenPastTheCloseLimit) {
  database::DatabaseHandle index = state_->db.connection();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    (void)index.call_blocking([&entered, released](database::Connection&) -> Status {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();
  HttpRequest request;
  request.method = "POST";
  request.target = request.path = "/v1/memory/radar/todo";
  request.body = R"({"action":"create","title":"Pay rent"})";
  request.headers.set("content-type", "application/json");
  boost::asio::io_context io;
  std::optional<HttpResponse> answer;
  std::optional<Result<std::string>> plain;
  boost::asio::co_spawn(io, routes_(request), [&](std::exception_ptr, HttpResponse done) { answer = std::move(done); });
  boost::asio::co_spawn(io, state_->db.call([](database::Connection& c) { return c.query_text("SELECT 'read'"); }),
                        [&](std::exception_ptr, Result<std::string> done) { plain = std::move(done); });
  io.poll();  // both queued behind the held call
  std::optional<Status> closed;
  std::thread closer([&] { closed = index.close(std::chrono::milliseconds(0), std::chrono::hours(1)); });
  while (!plain) io.run_one();
  EXPECT_FALSE(*plain);
  release.set_value();
  holder.join();
  closer.join();
  io.restart();
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find(R"("title":"Pay rent")"), std::string::npos) << answer->body;
}

TEST_F(BridgeRoutes, TheAgendaIsReadOnTheBridgesClock) {
  const std::int64_t now = *parse_rfc3339_ms(kNow);
  exec("INSERT INTO radar_events (id, calendar_id, account, start_ms, end_ms, content_hash, first_seen_at, "
       "last_seen_at) VALUES ('soon', 'c', 'me@example.com', " +
       std::to_string(now + 3'600'000) + ", " + std::to_string(now + 7'200'000) +
       ", 'h', 1, 1), ('long-ago', 'c', 'me@example.com', " + std::to_string(now - 20 * 86'400'000LL) + ", " +
       std::to_string(now - 20 * 86'400'000LL + 1) + ", 'h', 1, 1)");
  json events = ok_json("POST", "/v1/memory/radar/agenda")["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], "soon");
  EXPECT_EQ(ok_json("POST", "/v1/memory/radar/agenda", {{"range", "tomorrow"}})["events"], json::array());
}

// Every "radar:todos-changed" payload the bridge's application hears.
class TodoChanges : public BridgeRoutes {
 protected:
  void SetUp() override {
    runtime_.start(1);
    builder_.executor(runtime_.executor());
    Status built = platform::framework::testing::build_without_bridge(builder_, app_);
    ASSERT_TRUE(built) << built.error().what();
    listener_ = app_->handle().listen("radar:todos-changed", [this](const json& payload) {
      std::lock_guard lock(mutex_);
      changed_.push_back(payload);
    });
    state_->vault.app = app_->handle();
  }
  void TearDown() override {
    if (app_) app_->handle().unlisten(listener_);
  }
  json change(const json& body) { return ok_json("POST", "/v1/memory/radar/todo", body); }
  std::vector<json> log_events() {
    std::vector<json> out;
    std::ifstream file(state_->raw_log_dir / "2026-01-05.jsonl");
    for (std::string line; std::getline(file, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> changed() {
    std::lock_guard lock(mutex_);
    return changed_;
  }
  // The analytics events without the operation id, which is checked once.
  std::vector<json> analytics() {
    std::vector<json> out;
    for (json event : analytics_) {
      EXPECT_TRUE(is_uuid_v4(event["properties"].value("operation_id", ""))) << event;
      event["properties"].erase("operation_id");
      out.push_back(std::move(event));
    }
    analytics_.clear();
    return out;
  }

 private:
  platform::framework::AppBuilder builder_{platform::framework::AppConfig{}};
  std::mutex mutex_;
  std::vector<json> changed_;  // guarded by mutex_
  Runtime runtime_;  // the application's executor
  std::optional<platform::framework::Application> app_;
  std::uint64_t listener_ = 0;
};

json event(const char* name, json properties) { return {{"event", name}, {"properties", std::move(properties)}}; }

TEST_F(TodoChanges, EachStoredChangeIsLoggedAnnouncedAndCounted) {
  json created = change({{"action", "create"}, {"title", " Pay rent "}});
  const std::string id = created["id"];
  EXPECT_TRUE(is_uuid_v4(id));
  EXPECT_EQ(analytics(), std::vector<json>{event("radar_item_created",
                                                 {{"item_id", id}, {"origin", "manual"}, {"source_kind", "manual"},
                                                  {"action", nullptr}, {"dismiss_reason", nullptr},
                                                  {"edited", false}, {"actor", "agent"}})});
  std::vector<json> logged = log_events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], json({{"ts", "2026-01-05T12:00:00Z"}, {"source", "radar"}, {"kind", "todo"},
                             {"text", "create: Pay rent"}, {"ref", "todo://" + id}, {"meta", created}}));

  const std::int64_t later = 1'800'000'000'000;
  change({{"action", "snooze"}, {"id", id}, {"snoozeUntil", later}});
  EXPECT_EQ(analytics().at(0)["properties"]["action"], "snooze");
  change({{"action", "snooze"}, {"id", id}, {"snoozeUntil", later}});
  EXPECT_EQ(analytics(), std::vector<json>{});  // the snooze did not change
  change({{"action", "update"}, {"id", id}, {"title", "Pay rent"}});
  EXPECT_EQ(analytics(), std::vector<json>{});  // nothing edited
  change({{"action", "update"}, {"id", id}, {"dueAt", later}});
  EXPECT_EQ(analytics().at(0)["properties"]["edited"], true);
  change({{"action", "done"}, {"id", id}});
  EXPECT_EQ(analytics().at(0)["event"], "radar_item_completed");
  change({{"action", "undone"}, {"id", id}});
  EXPECT_EQ(analytics().at(0)["properties"]["action"], "undo");
  EXPECT_EQ(change({{"action", "delete"}, {"id", id}}), nullptr);
  EXPECT_EQ(analytics().at(0)["properties"]["item_id"], id);

  std::vector<std::string> texts;
  for (const json& line : log_events()) texts.push_back(line["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"create: Pay rent", "snooze: Pay rent", "snooze: Pay rent",
                                             "update: Pay rent", "update: Pay rent", "done: Pay rent",
                                             "undone: Pay rent", "delete: Pay rent"}));
  std::vector<json> expected(8, json{{"added", 0}, {"updated", 1}});
  expected[0] = {{"added", 1}, {"updated", 0}};
  EXPECT_EQ(changed(), expected);

  // A refused change has no effects.
  EXPECT_EQ(send("POST", "/v1/memory/radar/todo", json({{"action", "done"}, {"id", id}}).dump()).status, 404);
  EXPECT_EQ(log_events().size(), 8u);
  EXPECT_EQ(changed().size(), 8u);
  EXPECT_EQ(analytics(), std::vector<json>{});
}

TEST_F(TodoChanges, ANeverFromSenderDismissalReportsTheSuggestionsItTookAlong) {
  exec(radar::todo_row("a", "suggested", ", person_email, source_kind", ", 'Bo@X.io', 'message'") +
       radar::todo_row("b", "suggested", ", person_email", ", 'bo@x.io'"));
  change({{"action", "dismiss"}, {"id", "a"}, {"reason", "never_from_sender"}});
  EXPECT_EQ(analytics(),
            (std::vector<json>{
                event("radar_item_action", {{"item_id", "a"}, {"origin", "detected"}, {"source_kind", "message"},
                                            {"action", "dismiss"}, {"dismiss_reason", "never_from_sender"},
                                            {"edited", false}, {"actor", "agent"}}),
                event("radar_item_action", {{"item_id", "b"}, {"origin", "detected"}, {"action", "dismiss"},
                                            {"dismiss_reason", "never_from_sender"}, {"edited", false},
                                            {"cascaded", true}, {"actor", "agent"}}),
            }));
  EXPECT_EQ(log_events().at(0)["text"], "dismiss: Title a");
}

TEST(RadarOperationAnalytics, OwnEventsStopOnceTheGoogleAccountChangedPlainSendsDoNot) {
  std::vector<std::string> sent;
  auto accounts = std::make_shared<integrations::google::GoogleServiceGenerations>();
  auto analytics = radar::todos::radar_operation_analytics(
      "user", radar::RadarAnalyticsSink([&](std::string name, json, const auto&) { sent.push_back(std::move(name)); },
                                        accounts));
  const std::vector<std::string> ids{"x", "y"};
  analytics.capture_radar_item_action(ids, "undo", std::nullopt);
  accounts->bump(integrations::google::GoogleService::calendar);
  analytics.capture_radar_item_action(ids, "undo", std::nullopt);
  analytics.capture_radar_event_if_current("radar_viewed", json::object());
  // The check's end and a plain send still go out: the change of account is what they may report.
  analytics.capture_radar_check_completed("todos", "manual", "failure", std::string("account changed"), json::object());
  analytics.capture_radar_event("radar_viewed", json::object());
  analytics.capture_radar_event("radar_viewed", json::array());  // not an object: dropped
  EXPECT_EQ(sent, (std::vector<std::string>{"radar_item_action", "radar_item_action", "radar_check_completed",
                                            "radar_viewed"}));
}

// The application's sink, as a test records it: the identity it answers, and what reaches it.
class RecordingAppSink final : public database::app::AnalyticsSink {
 public:
  void capture(std::string name, json) override { plain.push_back(std::move(name)); }
  std::optional<database::app::CaptureContext> capture_context() override { return context; }
  void capture_under(std::string name, json, const database::app::CaptureContext& started) override {
    under.emplace_back(std::move(name), started.device_id);
  }
  std::optional<database::app::CaptureContext> context;
  std::vector<std::string> plain;
  std::vector<std::pair<std::string, std::string>> under;
};

// An operation takes its identity from the application's sink as it begins and sends its events under that
// one; one begun while the sink answers none reports nothing, even once it answers.
TEST(RadarOperationAnalytics, AnOperationSendsUnderTheIdentityTheAppSinkGaveItAtItsStart) {
  auto app = std::make_shared<RecordingAppSink>();
  const radar::todos::AnalyticsSink sink(app);
  auto before = radar::todos::radar_operation_analytics("user", sink);
  app->context = database::app::CaptureContext{.device_id = "device-1"};
  auto during = radar::todos::radar_operation_analytics("user", sink);
  app->context->device_id = "device-2";
  before.capture_radar_event("radar_viewed", json::object());
  during.capture_radar_event("radar_viewed", json::object());
  EXPECT_TRUE(app->plain.empty());
  EXPECT_EQ(app->under, (std::vector<std::pair<std::string, std::string>>{{"radar_viewed", "device-1"}}));
  EXPECT_FALSE(radar::todos::AnalyticsSink(nullptr)) << "no application sink: no analytics";
}

}  // namespace
}  // namespace tavrin::memory::infra::bridge
