#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install_fixture.hpp"
#include "models/install/progress.hpp"

namespace tavrin::models::install {
namespace {

using testing::InstallFixture;

TEST(InstallProgressRecord, WritesMembersInOrderAndLeavesAbsentOnesOut) {
  DownloadProgressContext context{"chat_model", "gemma-4-e4b", "Gemma 4 E4B", nullptr};
  auto record = ModelInstallProgress::for_context(context, "Downloading embedding model", 22.222223f);
  record.phase = InstallPhase::downloading;
  record.downloaded_bytes = 10;
  EXPECT_EQ(to_json(record).dump(),
            R"({"stage":"Downloading embedding model","percent":22.222223,"detail":"","component":"chat_model",)"
            R"("phase":"downloading","model_id":"gemma-4-e4b","model_name":"Gemma 4 E4B","downloaded_bytes":10})");

  auto bare = ModelInstallProgress::make("asr_model", "x", 0);
  EXPECT_EQ(to_json(bare).dump(),
            R"({"stage":"x","percent":0.0,"detail":"","component":"asr_model","phase":"preparing"})");
}

TEST(InstallProgressRecord, ClampsPercentAndWritesNonFiniteAsNull) {
  EXPECT_EQ(ModelInstallProgress::make("c", "s", 150).percent, 100.0f);
  EXPECT_EQ(ModelInstallProgress::make("c", "s", -3).percent, 0.0f);
  EXPECT_TRUE(percent_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_EQ(percent_json(88.88889f).dump(), "88.88889");
  EXPECT_EQ(percent_json(33.333336f).dump(), "33.333336");
}

TEST(LocalRuntimeUpdateJson, TagsEachCaseByState) {
  EXPECT_EQ(to_json(LocalRuntimeUpdate::idle()).dump(), R"({"state":"idle"})");
  EXPECT_EQ(to_json(LocalRuntimeUpdate::updating("Downloading llama-server", 12.5f)).dump(),
            R"({"state":"updating","stage":"Downloading llama-server","percent":12.5})");
  EXPECT_EQ(to_json(LocalRuntimeUpdate::complete()).dump(), R"({"state":"complete"})");
  EXPECT_EQ(to_json(LocalRuntimeUpdate::failed("boom")).dump(), R"({"state":"failed","message":"boom"})");
}

using ProgressEvents = InstallFixture;

TEST_F(ProgressEvents, RuntimeUpdateRecordsBecomeUpdateStatesAndNeverReachInstallListeners) {
  std::vector<LocalRuntimeUpdate> seen_by_listener;
  app().listen(std::string(kLocalRuntimeUpdateEvent),
               [&](const nlohmann::json&) { seen_by_listener.push_back(runtime_update_snapshot(app())); });
  for (int i = 0; i < 3; ++i) {
    emit_model_install_progress(ModelInstallProgress::make("runtime_update", "Downloading llama-server", i * 10.0f), app());
  }
  emit_model_install_progress(ModelInstallProgress::make("chat_model", "Ready", 100), app());

  EXPECT_EQ(events_named(kModelInstallProgressEvent).size(), 1u);
  auto updates = events_named(kLocalRuntimeUpdateEvent);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates.back(), nlohmann::json::parse(R"({"state":"updating","stage":"Downloading llama-server","percent":20.0})"));
  // The value is stored before the event goes out.
  ASSERT_EQ(seen_by_listener.size(), 3u);
  EXPECT_EQ(seen_by_listener.back(), LocalRuntimeUpdate::updating("Downloading llama-server", 20));
}

TEST_F(ProgressEvents, ClearingTurnsOnlyAFailedStateIntoComplete) {
  EXPECT_EQ(runtime_update_snapshot(app()), LocalRuntimeUpdate::idle());
  clear_failed_runtime_update(app());
  publish_runtime_update(app(), LocalRuntimeUpdate::updating("Updating local AI runtime", 0));
  clear_failed_runtime_update(app());
  publish_runtime_update(app(), LocalRuntimeUpdate::failed("download chunk: reset"));
  clear_failed_runtime_update(app());

  auto updates = events_named(kLocalRuntimeUpdateEvent);
  ASSERT_EQ(updates.size(), 3u);  // updating, failed, complete: the two clears before changed nothing
  EXPECT_EQ(updates.back(), nlohmann::json::parse(R"({"state":"complete"})"));
  EXPECT_EQ(runtime_update_snapshot(app()), LocalRuntimeUpdate::complete());
}

// The state is the app's own: an app that keeps no record shares none with another app of the process.
TEST(RuntimeUpdateState, AnAppWithoutARecordKeepsNoneAndSharesNone) {
  auto built = [] {
    platform::framework::AppBuilder builder(platform::framework::AppConfig{});
    builder.bridge(false);
    auto app = std::move(builder).build();
    EXPECT_TRUE(app) << app.error().what();
    return std::move(*app);
  };
  auto first = built();
  auto second = built();
  std::vector<nlohmann::json> emitted;
  first.handle().listen(std::string(kLocalRuntimeUpdateEvent), [&](const nlohmann::json& payload) {
    emitted.push_back(payload);
  });
  publish_runtime_update(first.handle(), LocalRuntimeUpdate::failed("download chunk: reset"));
  EXPECT_EQ(emitted, std::vector<nlohmann::json>{nlohmann::json::parse(R"({"state":"failed","message":"download chunk: reset"})")})
      << "the update is still told";
  EXPECT_EQ(runtime_update_snapshot(first.handle()), LocalRuntimeUpdate::idle());
  EXPECT_EQ(runtime_update_snapshot(second.handle()), LocalRuntimeUpdate::idle()) << "nothing of the first app's";
}

}  // namespace
}  // namespace tavrin::models::install
