// The desktop start-up's registrations: every seam whose owner is built is filled, each one left on a
// stand-in is named with its owner to come, and the status report's facts, the messaging status and the
// automations read the real sources the start-up gives them.
#include "app/startup_registrations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "app/update_transport.hpp"
#include "app_test_support.hpp"
#include "auth/startup.hpp"
#include "app/capture_pause.hpp"
#include "capture/timeline_capture.hpp"
#include "channels/conversations/service.hpp"
#include "channels/startup.hpp"
#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/startup.hpp"
#include "core/crypto.hpp"
#include "cua/startup.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/app/models.hpp"
#include "mcp/tool_env.hpp"
#include "memory/startup.hpp"
#include "models/catalog/catalog.hpp"
#include "models/asr/dictation.hpp"
#include "models/asr/speech_state.hpp"
#include "models/install/install_state.hpp"
#include "models/routing/route_services.hpp"
#include "platform/system.hpp"
#include "scheduler/startup.hpp"
#include "status/builders.hpp"
#include "status/state.hpp"
#include "support/account_database.hpp"
#include "auth/codex_login.hpp"
#include "codex/host_locks.hpp"
#include "codex/turn/diagnostics.hpp"
#include "status/support_errors.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::framework;

class StartupRegistrations : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    shell_testing::sign_in_test_account();
    fw::AppBuilder builder{fw::AppConfig{}};
    builder.bridge(false).executor(folders_.executor());
    builder.manage(std::make_shared<capture::CaptureState>()).manage(std::make_shared<CapturePauseCell>());
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    app_.emplace(std::move(*built));
  }
  void TearDown() override { unregister_startup_seams(); }
  fw::AppHandle app() const { return app_->handle(); }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  shell_testing::Folders folders_;
  std::optional<fw::Application> app_;
};

const MissingRegistration* named(const std::vector<MissingRegistration>& missing, std::string_view part) {
  for (const auto& entry : missing) {
    if (entry.seam.find(part) != std::string::npos) return &entry;
  }
  return nullptr;
}

TEST_F(StartupRegistrations, NoSeamWithABuiltOwnerIsLeftAndEachGapNamesItsOwnerToCome) {
  const std::vector<MissingRegistration> missing = register_startup_seams(app());
  EXPECT_NE(app().try_state<auth::SignInWindow>(), nullptr) << "a sign-in callback brings the main window forward";
  for (const auto& entry : missing) {
    EXPECT_FALSE(entry.fault) << entry.seam << ": " << entry.why;
    EXPECT_TRUE(entry.why.starts_with("owner to come: ") || entry.why.starts_with("no owner to come: "))
        << entry.seam << ": " << entry.why;
  }
  EXPECT_EQ(named(missing, codex::kProtectedActionRunnerSeam), nullptr) << "rerod_call has its owner";
  EXPECT_EQ(named(missing, codex::kComputerUseSeam), nullptr);
  const auto computer_use = codex::registered_computer_use(app());
  ASSERT_NE(computer_use, nullptr) << "the agent runtime's state takes it from the application";
  EXPECT_TRUE(computer_use->broker_call && computer_use->policy_enabled && computer_use->generations);
  EXPECT_TRUE(codex::registered_protected_actions(app())) << "rerod_call's runner waits on the application too";
  EXPECT_EQ(named(missing, "PageDriverServices"), nullptr) << "the page driver reaches the hub";
  // The records the subsystems take from the application in place of process-wide objects.
  EXPECT_NE(app().try_state<codex::CodexHostLocks>(), nullptr);
  EXPECT_NE(app().try_state<codex::turn::RunDiagnosticsRegistry>(), nullptr);
  EXPECT_NE(app().try_state<status::SupportDiagnosticStore>(), nullptr);
  EXPECT_NE(app().try_state<auth::ChatgptLogin>(), nullptr);
  // What the start-up fills is never named: the status facts, the channel settings and token checks, the
  // desktop probe, the memory jobs' agent turn, the recap's analytics and Time machine readers, the OCR
  // check and the channel worker loop.
  for (std::string_view filled : std::initializer_list<std::string_view>{"of the status report", "channels.env", "channels.config", "token check", "desktop probe",
                                  "agent turn", "recap's result analytics", "stop overlay", "Google integration probe",
                                  "tavrin.execute", "tavrin.list_tools", "Radar timer's external task refresh",
                                  "to-do extraction pass", "attachment storage cleanup", channels::kWorkerLoopSeam,
                                  "channels/conversations/execution, media", "channels/conversations/turn_artifacts",
                                  "chat/channel_attachments", "database/app/channel_conversations", "channels/store",
                                  "channels/conversations)", "cua/agent_checks", "embedding settings check",
                                  memory::kRecapTimelineSearchSeam, memory::kRecapMeetingsSeam,
                                  memory::kRecapTranscriptsSeam, "Time machine OCR", auth::kSignInAnalyticsSeam,
                                  auth::kMainWindowRevealSeam, "storage outcome events", "debug log"}) {
    EXPECT_EQ(named(missing, filled), nullptr) << filled;
  }

  const auto unwired = explain_missing_registrations({std::string(channels::kChannelEnvSeam)});
  ASSERT_FALSE(unwired.empty());
  EXPECT_TRUE(unwired[0].fault) << "a built owner left unwired is a fault";
}

// Both roads that build the agent tools' env (the mcp mode, invoke_tool) get the owners above mcp.
TEST_F(StartupRegistrations, TheAgentToolsGetTheSchedulesRulesAndComputerUse) {
  mcp::ToolEnv env;
  install_agent_tool_owners(env);
  ASSERT_NE(env.schedule_rules, nullptr);
  ASSERT_NE(env.computer_use, nullptr);
  database::app::ScheduledTask hourly;
  hourly.repeat = "hourly";
  hourly.at_minutes = 5;
  hourly.timezone = "UTC";
  EXPECT_EQ(env.schedule_rules->describe_schedule(hourly), "Hourly at :05") << "the scheduler's own wording";
}

// The model subsystem's seams land in the application's own records, which its routes and installer read.
TEST_F(StartupRegistrations, TheModelSeamsLandInTheApplicationsRecords) {
  (void)register_startup_seams(app());
  const auto routing = app().try_state<models::routing::RouteServices>();
  ASSERT_NE(routing, nullptr);
  EXPECT_TRUE(routing->codex_token_source()) << "ChatGPT routes read the sign-in's credential";
  EXPECT_TRUE(routing->maker_cloud_sender()) << "maker cloud routes send through the personal cloud";
  EXPECT_EQ(models::routing::route_services_of(app()), routing) << "the completion road takes the same record";
  EXPECT_NE(app().try_state<models::install::InstallState>(), nullptr) << "the installer's control lives there";
  const auto speech = app().try_state<models::asr::SpeechState>();
  ASSERT_NE(speech, nullptr) << "the transcription alerts are set there";
  EXPECT_EQ(models::asr::speech_state_of(app()), speech) << "the capture's transcriptions take the same gate";
  EXPECT_NE(app().try_state<models::asr::DictationClips>(), nullptr) << "the dictation commands' clips live there";
  EXPECT_EQ(models::catalog::managed_catalog_of(app()), app().try_state<models::catalog::ManagedCatalog>())
      << "the providers list fetches through the catalogue that got the transport";
}

// Every fact source the start-up fills reaches the report's state.
TEST_F(StartupRegistrations, TheStatusReportGetsEveryFactSource) {
  (void)register_startup_seams(app());
  const auto state = app().try_state<status::StatusState>();
  ASSERT_NE(state, nullptr);
  const status::StatusFactSources& sources = state->services.sources;
  const std::pair<std::string_view, bool> members[] = {
      {"memory", bool(sources.memory)},           {"launch_at_login", bool(sources.launch_at_login)},
      {"mcp_registration", bool(sources.mcp_registration)}, {"harness", bool(sources.harness)},
      {"messaging", bool(sources.messaging)},     {"google", bool(sources.google)},
      {"update_endpoint", bool(sources.update_endpoint)},   {"ui_automation", bool(sources.ui_automation)},
      {"timeline", bool(sources.timeline)},       {"ocr", bool(sources.ocr)},
      {"workflow_sidecar", bool(sources.workflow_sidecar)},
  };
  for (const auto& [name, set] : members) EXPECT_TRUE(set) << name;
  // The corpus check reads a sidecar as the replay does: well-formed JSON with a step it cannot read fails.
  ASSERT_TRUE(sources.workflow_sidecar);
  EXPECT_TRUE(sources.workflow_sidecar(R"({"name":"a","steps":[]})"));
  EXPECT_FALSE(sources.workflow_sidecar(R"({"name":"a","recordedAt":"t","steps":[{"what":"click"}]})"));
  // The bytes as they are: a name that is not UTF-8 is refused, as the replay refuses it.
  EXPECT_FALSE(sources.workflow_sidecar("{\"name\":\"caf\xe9\",\"steps\":[]}"));
}

// The toolkit item reads the managed home's config.toml against the running executable, and the runtime
// item the pinned runtime's install state, detected for each report.
TEST_F(StartupRegistrations, TheToolkitAndRuntimeItemsComeFromTheirProbes) {
  const status::StatusFactSources sources =
      status_fact_sources(UpdateCheckOptions{}, std::make_shared<channels::status::MessagingChannelStatus>(),
                          std::make_shared<capture::CaptureState>(), std::make_shared<CapturePauseCell>());
  ASSERT_TRUE(sources.mcp_registration);
  ASSERT_TRUE(sources.harness);
  auto located = codex::managed_codex_home();
  ASSERT_TRUE(located) << located.error().what();
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe) << exe.error().what();
  const fs::path config = located->home / "config.toml";
  auto toolkit = [&] { return status::mcp_registration_item(sources.mcp_registration()); };

  EXPECT_EQ(toolkit().detail_code, "mcp_registration_missing") << "no config.toml yet";
  write(config, "[mcp_servers.tavrin]\ncommand = \"" + exe->string() + "\"\n");
  EXPECT_EQ(toolkit().detail_code, "mcp_registration_valid");
  write(config, "[mcp_servers.tavrin]\ncommand = \"/opt/old/Tavrin\"\n");
  const status::StatusItem stale = toolkit();
  EXPECT_EQ(stale.detail_code, "mcp_registration_stale");
  ASSERT_TRUE(stale.error);
  EXPECT_NE(stale.error->find("registered command /opt/old/Tavrin; expected "), std::string::npos) << *stale.error;
  write(config, "[mcp_servers.tavrin\n");
  const status::StatusItem broken = toolkit();
  EXPECT_EQ(broken.detail_code, "configured_unverified");
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("config.toml: ")) << *broken.error;

  auto runtime = [&] {
    const status::HarnessFacts facts = sources.harness(app());
    return status::harness_detection_item("harness-codex", "Codex runtime", facts.record, facts.age);
  };
  const status::StatusItem missing = runtime();
  EXPECT_EQ(missing.detail_code, "harness_not_installed");
  EXPECT_EQ(missing.detail, "This optional CLI harness is not installed. Detection age: 0s.");
  auto root = codex::codex_runtime_root();
  ASSERT_TRUE(root) << root.error().what();
  const fs::path package = root->package_root / "runtime" / std::string(codex::pinned_runtime_version());
  write(package / "bin" / "codex", "#!/bin/sh\n");
  write(package / "codex-package.json",
        nlohmann::json{{"layoutVersion", 1}, {"version", codex::pinned_runtime_version()}, {"entrypoint", "bin/codex"}}
            .dump());
  const status::StatusItem ready = runtime();
  EXPECT_EQ(ready.detail_code, "harness_ready");
  EXPECT_EQ(ready.version, std::optional<std::string>(std::string(codex::pinned_runtime_version())));
  // A manifest in the pinned folder that records another version is no pinned runtime.
  write(package / "codex-package.json",
        nlohmann::json{{"layoutVersion", 1}, {"version", "0.164.0"}, {"entrypoint", "bin/codex"}}.dump());
  EXPECT_EQ(runtime().detail_code, "harness_not_installed");
}

// The bot channels of the status come from the stored channels.env and channels.config of the profile,
// read at each check.
TEST_F(StartupRegistrations, TheMessagingStatusReadsTheStoredChannelSettings) {
  auto statuses = [this] {
    // A fresh check: the start-up gives the sources again, and the answer checked from the earlier ones goes.
    (void)register_startup_seams(app());
    auto answer = run_current_thread(
        channels::status::messaging_channel_status(app().state<channels::status::MessagingChannelStatus>()));
    std::map<std::string, std::string> out;
    if (!answer) return std::map<std::string, std::string>{{"error", answer.error().what()}};
    for (const char* channel : {"discord", "slack", "telegram", "whatsapp"}) out[channel] = (*answer)[channel]["status"];
    return out;
  };
  // The channel settings are read through the database kept with the application.
  auto opened = test::open_account_database();
  ASSERT_TRUE(opened) << opened.error().what();
  app().manage(std::make_shared<database::app::OpenedAppDatabase>(*opened));
  const auto store = std::make_shared<database::app::AppSecretStore>(*opened);
  ASSERT_TRUE(run_current_thread(store->remove_secret("channels.env")));
  ASSERT_TRUE(run_current_thread(store->remove_secret("channels.config")));
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"discord", "disconnected"},
                                                             {"slack", "disconnected"},
                                                             {"telegram", "disconnected"},
                                                             {"whatsapp", "disconnected"}}));

  ASSERT_TRUE(run_current_thread(store->set_secret(
      "channels.env", "SLACK_BOT_TOKEN=xoxb-1\nSLACK_APP_TOKEN=xapp-1\nSLACK_ALLOWED_USERS=U1\n"
                      "DISCORD_BOT_TOKEN=d\nDISCORD_ALLOWED_USERS=u\nWHATSAPP_ALLOWED_NUMBERS=+4912345\n")));
  ASSERT_TRUE(run_current_thread(store->set_secret("channels.config", "platforms:\n  telegram:\n    token: 1:t\n")));
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"discord", "configured_unverified"},
                                                             {"slack", "configured_unverified"},
                                                             {"telegram", "configured_unverified"},
                                                             {"whatsapp", "error"}}));

  ASSERT_TRUE(run_current_thread(store->set_secret("channels.config", "platforms: [unclosed")));
  const auto failed = statuses();
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_TRUE(failed.at("error").starts_with("Failed to parse stored channel config: ")) << failed.at("error");
  ASSERT_TRUE(run_current_thread(store->remove_secret("channels.env")));
  ASSERT_TRUE(run_current_thread(store->remove_secret("channels.config")));
}

}  // namespace
}  // namespace tavrin::app
