// One whole report on a bare application: without its preflight in time the items that read it are time-out
// items with no expected-at text, the items this platform has no facility for are there and say so, and the
// Time machine's items follow its capture facts.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/mod.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"
#include "status/report.hpp"
#include "status/report_items.hpp"
#include "status/state.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::status {
namespace {

namespace fw = platform::framework;
using namespace std::chrono_literals;

// A report's waits: one that no source which answers misses, however loaded the machine, and one for the
// reports that wait out a source held until the test ends (that source's items are time-out items).
constexpr std::chrono::milliseconds kAnswersInTime = 20s;
constexpr std::chrono::milliseconds kWaitsOutAHeldSource = 100ms;

class StatusReportAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start(2);
    fw::AppBuilder builder(fw::AppConfig{});
    builder.bridge(false).executor(runtime_.executor());
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    app_.emplace(std::move(*built));
  }
  void TearDown() override {
    gate_.set();
    release_ocr();
  }
  void release_ocr() {
    if (!ocr_released_.exchange(true)) ocr_gate_.set_value();
  }

  // The recognizer answers once the test releases it; `on_read(n)` runs at each read of the Time machine's
  // facts, the n-th counting from one.
  void hold_ocr_with_timeline_reads(std::function<void(int)> on_read) {
    ocr_ = [released = ocr_released_at_] {
      released.wait();
      return OcrProbeResult{.language = "eng", .error = std::nullopt};
    };
    auto reads = std::make_shared<std::atomic<int>>(0);
    customize_ = [reads, on_read = std::move(on_read)](StatusFactSources& sources) {
      sources.timeline = [reads, on_read] {
        on_read(++*reads);
        return TimelineFacts{};
      };
    };
  }

  // The preflight's registry read is held until the test ends: it never answers in time.
  void hold_preflight() {
    preflight_.provider_registry = [gate = gate_]() -> Task<models::providers::ProviderRegistry> {
      (void)co_await gate.wait();
      co_return models::providers::ProviderRegistry{};
    };
  }

  std::shared_ptr<StatusState> state(TimelineFacts timeline, std::function<CuaProbeResult()> desktop = {},
                                     std::chrono::milliseconds limit = kAnswersInTime) {
    PreflightSources preflight = preflight_;
    StatusFactSources sources;
    sources.timeline = [timeline] { return timeline; };
    sources.ocr = ocr_;
    sources.ui_automation = std::move(desktop);
    sources.launch_at_login = launch_at_login_;
    sources.google = google_;
    if (memory_) sources.memory = [facts = *memory_](const fw::AppHandle&) { return facts; };
    if (customize_) customize_(sources);
    return std::make_shared<StatusState>(StatusServices{
        .clock = clock_,
        .timings = {.probe_limit = limit, .slow_probe_limit = limit},
        .sources = std::move(sources),
        .preflight = std::move(preflight),
        .executor = app_->handle().executor(),
    });
  }

  std::map<std::string, StatusItem> report(TimelineFacts timeline) { return report(state(std::move(timeline))); }
  std::map<std::string, StatusItem> report(std::shared_ptr<StatusState> shared) {
    auto built = run_current_thread(build_system_status_report(app_->handle(), std::move(shared)));
    EXPECT_TRUE(built) << (built ? "" : built.error().what());
    std::map<std::string, StatusItem> items;
    if (!built) return items;
    for (const StatusGroup& group : built->groups) {
      for (const StatusItem& item : group.items) items.emplace(item.id, item);
    }
    return items;
  }

  test::TempDir home_{"tavrin-status-report"};
  test::ScopedEnv home_env_{"HOME", (home_.path() / "home").string()};
  test::ScopedEnv data_env_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  AsyncEvent gate_;
  // The preflight's sources, with an empty provider registry that answers at once.
  PreflightSources preflight_ = [] {
    PreflightSources sources = default_preflight_sources();
    sources.provider_registry = []() -> Task<models::providers::ProviderRegistry> {
      co_return models::providers::ProviderRegistry{};
    };
    return sources;
  }();
  std::function<OcrProbeResult()> ocr_;
  std::function<Result<bool>(const fw::AppHandle&)> launch_at_login_;
  std::function<Task<nlohmann::json>(fw::AppHandle)> google_;
  std::optional<MemoryFacts> memory_;
  std::function<void(StatusFactSources&)> customize_;
  std::shared_ptr<const Clock> clock_ = shared_real_clock();
  // A recognizer's check may wait on this, on its blocking thread, until the test lets it go.
  std::promise<void> ocr_gate_;
  std::shared_future<void> ocr_released_at_ = ocr_gate_.get_future().share();
  std::atomic<bool> ocr_released_{false};
  Runtime runtime_;  // the application's, where the probes run; stopped after it, before the folders go back
  std::optional<fw::Application> app_;
};

TEST_F(StatusReportAssembly, WithoutThePreflightItsItemsTimeOutAndThePlatformsItemsAreThere) {
  const PreflightSources answering = preflight_;
  hold_preflight();
  auto items = report(state(TimelineFacts{}, {}, kWaitsOutAHeldSource));
  for (const char* id : {"chat-model", "embedding-model", "router", "provider-registry", "account"}) {
    ASSERT_TRUE(items.contains(id)) << id;
    EXPECT_EQ(items[id].detail_code, "probe_timed_out") << id;
    EXPECT_EQ(items[id].error, "probe timed out after 3s") << id << ": no expected-at text";
  }
  EXPECT_EQ(items["provider-registry"].visibility, Visibility::diagnostic);
  EXPECT_EQ(items["router"].visibility, Visibility::primary);

  // The platform's items read none of the preflight: here it answers, so that every check has its time.
  preflight_ = answering;
  items = report(TimelineFacts{});
  // Other platforms' rows are not there; this desktop's are, and without their check they say what is missing.
  for (const char* id : {"vc-redist", "accessibility", "input-monitoring", "apple-events", "screen-recording",
                         "microphone", "windows-cua"}) {
    EXPECT_FALSE(items.contains(id)) << id;
  }
  // Without the desktop check nothing is known of the desktop, and no row says that something is missing.
  EXPECT_EQ(items["x-display"].detail_code, "desktop_check_failed");
  EXPECT_EQ(items["x-display"].status, ItemStatus::warning);
  EXPECT_EQ(items["x-display"].error, "the desktop check is not part of this program");
  EXPECT_EQ(items["xtest"].status, ItemStatus::not_applicable);
  EXPECT_EQ(items["atspi-bus"].detail_code, "atspi_not_checked");
  EXPECT_EQ(items["sound-server"].detail_code, "sound_server_not_checked");
  EXPECT_EQ(items["timeline-audio"].detail_code, "timeline_off");
  EXPECT_EQ(items["timeline-frames"].detail_code, "task_not_expected");
  // No account here: both databases' checks fail with the reason their files cannot be found.
  for (const char* id : {"app-db", "recall-db"}) {
    ASSERT_TRUE(items.contains(id)) << id;
    EXPECT_EQ(items[id].detail_code, "sqlite_check_failed") << id;
  }
  EXPECT_FALSE(items.contains("codex-auth")) << "nothing configures or uses the Codex harness";
  EXPECT_FALSE(items.contains("chat-server")) << "no chat model is installed";
}

// On a desktop with an X display, XTest, the accessibility bus and a sound server the workflows group is
// whole, and no row speaks of another platform.
TEST_F(StatusReportAssembly, TheDesktopRowsFollowTheDesktopCheck) {
  auto shared = state(TimelineFacts{.capture_on = true}, [] {
    return CuaProbeResult{.display = ":7", .display_variable = ":7", .xtest = true, .atspi_applications = 3,
                          .sound_server = "pulseaudio 16.1"};
  });
  auto built = run_current_thread(build_system_status_report(app_->handle(), shared));
  ASSERT_TRUE(built) << built.error().what();
  for (const StatusGroup& group : built->groups) {
    if (group.id == "workflows") {
      EXPECT_EQ(group.level, GroupLevel::full) << group.summary;
    }
    for (const StatusItem& item : group.items) {
      for (const char* other : {"Windows", "macOS", "Apple", "Visual C++"}) {
        EXPECT_EQ(item.label.find(other), std::string::npos) << item.id;
        EXPECT_EQ(item.detail.value_or("").find(other), std::string::npos) << item.id;
      }
    }
  }
  auto items = report(shared);
  EXPECT_EQ(items["x-display"].detail, "Connected to the X display :7.");
  EXPECT_EQ(items["xtest"].status, ItemStatus::ok);
  EXPECT_EQ(items["atspi-bus"].status, ItemStatus::ok);
  EXPECT_EQ(items["sound-server"].detail, "The sound server pulseaudio 16.1 answers.");

  // Without them each row says what is missing and what to do; the sound server matters while capturing.
  shared = state(TimelineFacts{.capture_on = true}, [] {
    return CuaProbeResult{.display_variable = ":9", .display_error = "cannot open X display :9",
                          .sound_error = "the sound server cannot be reached: Connection refused"};
  });
  items = report(shared);
  EXPECT_EQ(items["x-display"].status, ItemStatus::warning);
  EXPECT_NE(items["x-display"].detail->find("DISPLAY is :9"), std::string::npos) << *items["x-display"].detail;
  EXPECT_EQ(items["x-display"].error, "cannot open X display :9");
  EXPECT_EQ(items["atspi-bus"].status, ItemStatus::warning);
  EXPECT_EQ(items["sound-server"].status, ItemStatus::warning);
  EXPECT_EQ(items["sound-server"].error, "the sound server cannot be reached: Connection refused");

  // A check still running elsewhere when no earlier answer exists: the rows say so, also while capturing,
  // rather than that the display, the bus or the sound server is missing.
  shared = state(TimelineFacts{.capture_on = true}, [] { return CuaProbeResult{}; });
  ASSERT_TRUE(try_claim(shared->ui_automation.in_flight));
  items = report(shared);
  for (const char* id : {"x-display", "xtest", "atspi-bus", "sound-server"}) {
    EXPECT_EQ(items[id].error, "the desktop check is already in progress") << id;
  }
  EXPECT_EQ(items["x-display"].detail,
            "The desktop check did not finish, so the X display, XTest and the accessibility bus were not checked. "
            "Refresh to try again.");
  EXPECT_EQ(items["atspi-bus"].status, ItemStatus::not_applicable);
  EXPECT_EQ(items["sound-server"].status, ItemStatus::not_applicable);
  shared->ui_automation.in_flight.store(false);
}

TEST_F(StatusReportAssembly, TheTimeMachinesItemsFollowItsCaptureFacts) {
  auto items = report(TimelineFacts{.capture_on = true,
                                    .audio = {.active = true, .error = "the microphone went away",
                                              .transcription_degraded = true}});
  EXPECT_EQ(items["timeline-audio"].detail_code, "timeline_audio_error");
  EXPECT_EQ(items["timeline-audio"].error, "the microphone went away");
  EXPECT_EQ(items["timeline-transcription"].detail_code, "timeline_transcription_degraded");
  // Capturing: the capture tasks are expected, and none has started here.
  EXPECT_EQ(items["timeline-frames"].detail_code, "task_never_started");

  items = report(TimelineFacts{.capture_on = true, .paused = true, .audio = {.paused = true}});
  EXPECT_EQ(items["timeline-audio"].detail_code, "timeline_paused");
  EXPECT_EQ(items["timeline-frames"].detail_code, "task_not_expected") << "paused capture runs no task";
  EXPECT_FALSE(items.contains("timeline-transcription"));
}

// A preflight in time that found the chat model selection and the embedding settings unreadable: both items
// warn with the fixed texts.
TEST_F(StatusReportAssembly, UnreadableModelSettingsWarnOnTheirItems) {
  preflight_.chat_model = [] { return models::ActiveChatModel{.spec = models::builtin_chat_models().front(), .fell_back = true}; };
  preflight_.embedding_fell_back = [] { return true; };
  auto items = report(TimelineFacts{});
  EXPECT_EQ(items["chat-model"].status, ItemStatus::warning);
  EXPECT_EQ(items["chat-model"].detail_code, "chat_model_config_fallback");
  EXPECT_EQ(items["chat-model"].detail,
            "model.txt contains an invalid or unknown model selection, so the default chat model is being used.");
  EXPECT_EQ(items["embedding-model"].status, ItemStatus::warning);
  EXPECT_EQ(items["embedding-model"].detail_code, "embedding_config_fallback");

  preflight_.chat_model = [] { return models::ActiveChatModel{.spec = models::builtin_chat_models().front(), .fell_back = false}; };
  preflight_.embedding_fell_back = nullptr;
  items = report(TimelineFacts{});
  EXPECT_NE(items["chat-model"].detail_code, "chat_model_config_fallback");
  EXPECT_EQ(items["embedding-model"].detail_code, "embed_model_missing");
}

// Signed out there is no profile database: the registry is the built-in one, not saved settings gone bad.
TEST_F(StatusReportAssembly, SignedOutTheProviderRegistryLoadedNormally) {
  database::app::AppDatabaseSource signed_out = database::app::app_database_source(Result<database::app::AppDatabase>(
      std::unexpected(Error("tavrin_home unavailable; can't open app db", std::string(platform::kNoAccountCode)))));
  auto providers = std::make_shared<models::providers::ProviderStore>(models::providers::provider_store_opener(signed_out));
  preflight_.provider_registry = default_preflight_sources(signed_out, providers).provider_registry;
  auto items = report(TimelineFacts{});
  EXPECT_EQ(items["provider-registry"].status, ItemStatus::ok);
  EXPECT_EQ(items["provider-registry"].detail_code, "provider_registry_ok");
}

// A router that failed to start is described by its start error without a request; one that is not running
// for no recorded reason is asked at its port, and the request's failure is its error.
TEST_F(StatusReportAssembly, TheRouterIsAskedLiveOnlyWithoutARecordedStartError) {
  const std::uint16_t port = test::free_loopback_port();  // nothing listens there
  auto routing = models::routing::new_routing_state();
  const auto set_router = [&](std::optional<std::string> start_error) {
    run_current_thread([](models::routing::SharedRoutingState routing, std::uint16_t port,
                          std::optional<std::string> start_error) -> Task<void> {
      auto state = co_await routing->lock();
      state->port = port;
      state->last_router_start_error = std::move(start_error);
    }(routing, port, std::move(start_error)));
  };
  app_->handle().manage(routing);
  set_router("local_router_unavailable: port taken");
  auto items = report(TimelineFacts{});
  ASSERT_TRUE(items.contains("router"));
  EXPECT_EQ(items["router"].detail_code, "local_router_unavailable");
  EXPECT_EQ(items["router"].error, "local_router_unavailable: port taken");

  set_router(std::nullopt);
  items = report(TimelineFacts{});
  const std::string error = items["router"].error.value_or("");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1/models";
  EXPECT_TRUE(error.starts_with("health probe " + url + " failed: ")) << error;
}

// A speech model that is not installed says where its first missing file was expected.
TEST_F(StatusReportAssembly, TheSpeechModelRowNamesItsFirstMissingFile) {
  const auto model = models::asr::asr_model_path();
  const auto projector = models::asr::asr_mmproj_path();
  ASSERT_TRUE(model && projector);
  auto items = report(TimelineFacts{});
  ASSERT_TRUE(items.contains("asr-model"));
  EXPECT_EQ(items["asr-model"].detail_code, "asr_optional");
  EXPECT_EQ(items["asr-model"].error, "expected at " + model->string());

  // With the model file in place, the projector is the file still missing.
  std::filesystem::create_directories(model->parent_path());
  std::ofstream(*model) << "gguf";
  items = report(TimelineFacts{});
  EXPECT_EQ(items["asr-model"].error, "expected at " + projector->string());
}

// A chat model that is not installed says where its model file was expected: in the models folder, not the
// profile's choice of model.
TEST_F(StatusReportAssembly, TheChatModelRowNamesTheModelFile) {
  const auto file = models::install::local_model_file_path(models::routing::current_chat_model());
  ASSERT_TRUE(file);
  auto items = report(TimelineFacts{});
  ASSERT_TRUE(items.contains("chat-model"));
  EXPECT_EQ(items["chat-model"].status, ItemStatus::not_applicable);
  EXPECT_EQ(items["chat-model"].error, "expected at " + file->string());
  EXPECT_FALSE(items.contains("vision-projector")) << "no chat model installed or chosen: cloud chat has no projector";
  EXPECT_FALSE(items.contains("chat-server"));
}

// The preflight runs alone after the agent runtime's snapshot; every probe that reads after it starts only
// once it answered, and the items are built last.
TEST_F(StatusReportAssembly, TheStagesRunInTheirOrder) {
  struct Calls {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(std::string name) {
      std::lock_guard lock(mutex);
      names.push_back(std::move(name));
    }
  };
  auto calls = std::make_shared<Calls>();
  preflight_.provider_registry = [calls]() -> Task<models::providers::ProviderRegistry> {
    calls->add("preflight");
    co_return models::providers::ProviderRegistry{};
  };
  launch_at_login_ = [calls](const fw::AppHandle&) -> Result<bool> {
    calls->add("launch-at-login");
    return false;
  };
  ocr_ = [calls] {
    calls->add("ocr");
    return OcrProbeResult{.language = "eng", .error = std::nullopt};
  };
  google_ = [calls](fw::AppHandle) -> Task<nlohmann::json> {
    calls->add("google");
    co_return nlohmann::json::object();
  };
  customize_ = [calls](StatusFactSources& sources) {
    sources.harness = [calls](const fw::AppHandle&) {
      calls->add("harness");
      return HarnessFacts{};
    };
    sources.mcp_registration = [calls] {
      calls->add("mcp");
      return McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::unverified, .error = "command_unavailable"};
    };
    sources.browser_channel = [calls](const fw::AppHandle&) {
      calls->add("browser-channel");
      return BrowserChannelFacts{};
    };
  };
  auto desktop = [calls] {
    calls->add("desktop");
    return CuaProbeResult{};
  };
  (void)report(state(TimelineFacts{}, desktop));
  std::lock_guard lock(calls->mutex);
  const std::vector<std::string>& names = calls->names;
  ASSERT_EQ(names.size(), 8u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "harness");
  EXPECT_EQ(names[1], "preflight");
  EXPECT_EQ(names[7], "browser-channel");
  for (const char* later : {"launch-at-login", "ocr", "google", "mcp", "desktop"}) {
    EXPECT_NE(std::find(names.begin() + 2, names.end() - 1, later), names.end() - 1) << later;
  }
  // The launch-at-login query is only prepared early: it is asked once the stage of eleven has ended.
  const auto position = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_GT(position("launch-at-login"), position("google")) << ::testing::PrintToString(names);
  EXPECT_GT(position("launch-at-login"), position("mcp")) << ::testing::PrintToString(names);
}

// A bounded check's limit counts from its own start: a preflight that takes its whole limit on the report's
// clock leaves the recognizer's check, started after it and answering only while the items are built, the
// whole of its own.
TEST_F(StatusReportAssembly, APreflightThatTakesItsWholeLimitLeavesALaterCheckItsOwn) {
  auto clock = std::make_shared<test::ManualClock>();
  clock_ = clock;
  preflight_.provider_registry = [clock]() -> Task<models::providers::ProviderRegistry> {
    clock->advance(kAnswersInTime);
    co_return models::providers::ProviderRegistry{};
  };
  // The Time machine's facts are read again while the items are built: only then does the recognizer answer.
  hold_ocr_with_timeline_reads([this](int read) {
    if (read >= 2) release_ocr();
  });
  auto items = report(state(TimelineFacts{}));
  EXPECT_EQ(items["timeline-ocr"].detail_code, "windows_ocr_available") << items["timeline-ocr"].error.value_or("");
}

// A check that hangs past its limit, counted from its start, is given up where it is read, with no limit of
// that stage's own on top.
TEST_F(StatusReportAssembly, ACheckWhoseLimitRanOutInEarlierStagesTimesOutWhereItIsRead) {
  auto clock = std::make_shared<test::ManualClock>();
  clock_ = clock;
  // The stages before the items take the recognizer's whole limit.
  hold_ocr_with_timeline_reads([clock](int read) {
    if (read == 2) clock->advance(kAnswersInTime);
  });
  EXPECT_EQ(report(state(TimelineFacts{}))["timeline-ocr"].detail_code, "probe_timed_out");
}

// The OCR item reads the recognizer's check: its language, or why it cannot recognize, weighed by whether
// the capture runs.
TEST_F(StatusReportAssembly, TheOcrItemFollowsTheRecognizersCheckAndTheCapture) {
  EXPECT_EQ(report(TimelineFacts{})["timeline-ocr"].error, "Time machine OCR is not part of this build")
      << "no check handed over";

  ocr_ = [] { return OcrProbeResult{.language = "eng", .error = std::nullopt}; };
  StatusItem idle = report(TimelineFacts{})["timeline-ocr"];
  EXPECT_EQ(idle.status, ItemStatus::ok);
  EXPECT_EQ(idle.detail, "Tesseract OCR is available for eng.");
  EXPECT_EQ(report(TimelineFacts{.capture_on = true})["timeline-ocr"].detail_code, "task_never_started")
      << "capturing, the OCR task's own cell speaks";

  ocr_ = [] { return OcrProbeResult{.language = std::nullopt, .error = "no language data"}; };
  for (const auto& [capture_on, status, code] :
       {std::tuple{false, ItemStatus::not_applicable, "windows_ocr_unavailable_not_in_use"},
        std::tuple{true, ItemStatus::warning, "windows_ocr_unavailable"}}) {
    StatusItem item = report(TimelineFacts{.capture_on = capture_on})["timeline-ocr"];
    EXPECT_EQ(item.status, status) << capture_on;
    EXPECT_EQ(item.detail_code, code) << capture_on;
    EXPECT_EQ(item.error, "no language data") << capture_on;
  }

  ocr_ = []() -> OcrProbeResult { throw std::runtime_error("the engine broke"); };
  StatusItem failed = report(TimelineFacts{})["timeline-ocr"];
  EXPECT_EQ(failed.detail_code, "windows_ocr_unavailable_not_in_use");
  EXPECT_NE(failed.error.value_or("").find("the engine broke"), std::string::npos) << failed.error.value_or("");
}

// A check slower than the report's wait: that report shows the time-out item, the check finishes on its
// own and the next report shows its answer without checking again.
TEST_F(StatusReportAssembly, AnOcrCheckSlowerThanTheWaitAnswersTheNextReport) {
  std::atomic<int> checks{0};
  ocr_ = [&checks, released = ocr_released_at_] {
    ++checks;
    released.wait();
    return OcrProbeResult{.language = "eng", .error = std::nullopt};
  };
  const std::shared_ptr<StatusState> shared = state(TimelineFacts{}, {}, kWaitsOutAHeldSource);
  EXPECT_EQ(report(shared)["timeline-ocr"].detail_code, "probe_timed_out");
  EXPECT_EQ(report(shared)["timeline-ocr"].error, "The OCR check is already in progress")
      << "a report while the check still works gets the busy answer";
  release_ocr();
  ASSERT_TRUE(test::eventually([&] { return shared->ocr.entry().has_value(); }));
  const StatusItem answered = report(shared)["timeline-ocr"];
  EXPECT_EQ(answered.detail_code, "windows_ocr_available");
  EXPECT_EQ(answered.detail, "Tesseract OCR is available for eng.");
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(StatusReportAssembly, ALaunchAtLoginQuerySlowerThanTheWaitIsAnUnreadStateThenABusyOne) {
  std::atomic<int> queries{0};
  launch_at_login_ = [&queries, released = ocr_released_at_](const fw::AppHandle&) -> Result<bool> {
    ++queries;
    released.wait();
    return true;
  };
  const std::shared_ptr<StatusState> shared = state(TimelineFacts{}, {}, kWaitsOutAHeldSource);
  const StatusItem late = report(shared)["autostart"];
  EXPECT_EQ(late.status, ItemStatus::warning);
  EXPECT_EQ(late.detail_code, "autostart_error");
  EXPECT_EQ(late.error, "launch-at-login query timed out");
  EXPECT_EQ(report(shared)["autostart"].error, "launch-at-login query is already in progress");
  EXPECT_EQ(queries.load(), 1) << "the busy report started no query of its own";
  release_ocr();
  ASSERT_TRUE(test::eventually([&] { return report(shared)["autostart"].detail_code == "autostart_enabled"; }));
}

TEST_F(StatusReportAssembly, GoogleRowsAreTheServicesTheCheckAnsweredForOrOneUnavailableRow) {
  static const auto answer = [](nlohmann::json value) {
    return [value](fw::AppHandle) -> Task<nlohmann::json> { co_return value; };
  };
  google_ = answer({{"gmail", {{"status", "connected"}, {"email", "ada@example.com"}}}});
  auto items = report(TimelineFacts{});
  EXPECT_EQ(items["google-gmail"].status, ItemStatus::ok);
  EXPECT_EQ(items["google-gmail"].label, "Google Gmail");
  EXPECT_FALSE(items.contains("google-calendar")) << "no answer, no row";
  EXPECT_FALSE(items.contains("google-unavailable"));

  google_ = answer("Google integration check is already in progress");
  items = report(TimelineFacts{});
  EXPECT_FALSE(items.contains("google-gmail"));
  const StatusItem& unavailable = items["google-unavailable"];
  EXPECT_EQ(unavailable.status, ItemStatus::warning) << "an error on its first sighting";
  EXPECT_EQ(unavailable.label, "Google integrations");
  EXPECT_EQ(unavailable.detail_code, "integration_source_failed");
  EXPECT_EQ(unavailable.error, "Google integration check is already in progress") << "the check's own words";

  google_ = answer({{"gmail", {{"status", "connected"}}}, {"photos", {{"status", "connected"}}}});
  auto built = run_current_thread(build_system_status_report(app_->handle(), state(TimelineFacts{})));
  ASSERT_FALSE(built) << "a service the group table does not list fails the report";
  EXPECT_EQ(built.error().what(), "Status items are missing from the feature group table: google-photos");
}

// A messaging check that threw is a failed source with its text, as one that answered with a failure: only a
// check that did not answer in time is a time-out row.
TEST_F(StatusReportAssembly, AMessagingCheckThatThrowsSaysWhyInsteadOfTimingOut) {
  customize_ = [](StatusFactSources& sources) {
    sources.messaging = []() -> Task<Result<nlohmann::json>> {
      throw std::runtime_error("channel registry is gone");
      co_return nlohmann::json::object();
    };
  };
  auto items = report(TimelineFacts{});
  const StatusItem& unavailable = items["channels-unavailable"];
  EXPECT_EQ(unavailable.detail_code, "integration_source_failed");
  EXPECT_EQ(unavailable.error, "status probe failed: channel registry is gone");
}

// GCC 12 at -O1 merges the case table's destruction with the cleanup of a partly built table and warns
// that an optional of a case never built may be read there; that cleanup destroys only the built cases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(StatusReportAssembly, AMemoryJobIsExpectedOnlyWhereItsConditionsLetItRun) {
  struct Case {
    MemoryFacts memory;
    bool capture_on;
    std::map<std::string, bool> expected;  // true: the task is expected to run
  } cases[] = {
      {{.running = false, .source_watchers = true, .recap_job = true, .activity_job = true}, true,
       {{"memory-vault-db", true}, {"memory-digest-job", false}, {"memory-source-watchers", false},
        {"memory-recap-job", false}, {"memory-activity-job", false}}},
      {{.running = true}, true,
       {{"memory-digest-job", true}, {"memory-embedding-backfill-job", true}, {"memory-source-watchers", false},
        {"memory-recap-job", false}, {"memory-activity-job", false}}},
      {{.running = true, .source_watchers = true, .recap_job = true, .activity_job = true}, false,
       {{"memory-source-watchers", true}, {"memory-recap-job", true}, {"memory-activity-job", false}}},
      {{.running = true, .activity_job = true}, true, {{"memory-activity-job", true}}},
  };
  for (const Case& c : cases) {
    memory_ = c.memory;
    auto items = report(TimelineFacts{.capture_on = c.capture_on});
    for (const auto& [id, runs] : c.expected) {
      ASSERT_TRUE(items.contains(id)) << id;
      EXPECT_EQ(items[id].detail_code != "task_not_expected", runs) << id << " capture " << c.capture_on;
    }
  }
}
#pragma GCC diagnostic pop

TEST_F(StatusReportAssembly, ASpeechStatusThatDoesNotAnswerMakesBothVoiceRowsTimeOut) {
  auto routing = models::routing::new_routing_state();
  app_->handle().manage(routing);
  // The routing state stays locked for the whole report, so the speech status read cannot answer.
  AsyncEvent held;
  AsyncEvent release;
  spawn(app_->handle().executor(),
        [](models::routing::SharedRoutingState routing, AsyncEvent held, AsyncEvent release) -> Task<void> {
          auto locked = co_await routing->lock();
          held.set();
          (void)co_await release.wait();
        }(routing, held, release),
        "routing state held");
  run_current_thread([](AsyncEvent held) -> Task<void> { (void)co_await held.wait(); }(held));
  auto items = report(state(TimelineFacts{}, {}, kWaitsOutAHeldSource));
  release.set();
  for (const char* id : {"asr-model", "asr-server"}) {
    ASSERT_TRUE(items.contains(id)) << id;
    EXPECT_EQ(items[id].detail_code, "probe_timed_out") << id;
  }
}

// The registry's row says how the preflight loaded it; the provider check only adds the providers' row.
TEST(StatusAgentChatItems, TheRegistryRowReadsThePreflightWhateverTheProviderCheckDid) {
  using State = models::providers::ProviderIdSet::State;
  struct Case {
    const char* name;
    bool preflight;
    State registry;
    std::optional<std::vector<ProviderCheckResult>> checked;  // none: the provider check gave nothing in time
    const char* registry_code;
    bool providers_row;
  };
  const std::vector<Case> cases = {
      {"provider check timed out", true, State::none, std::nullopt, "provider_registry_ok", false},
      {"corrupt registry, provider check timed out", true, State::unreadable, std::nullopt, "provider_registry_corrupt",
       false},
      {"providers checked", true, State::ids, std::vector<ProviderCheckResult>{{"acme", ProviderCheckOutcome::authorized}},
       "provider_registry_restored", true},
      {"no preflight", false, State::none, std::nullopt, "probe_timed_out", false},
  };
  for (const Case& c : cases) {
    ReportFacts facts;
    if (c.preflight) {
      StatusPreflight preflight;
      preflight.provider_registry.id_set.state = c.registry;
      if (c.registry == State::ids) preflight.provider_registry.id_set.ids = {"openai"};
      facts.preflight_seen = Result<StatusPreflight>(std::move(preflight));
      facts.preflight_missing = false;
    }
    if (c.checked) facts.providers_seen = ProvidersFacts{.results = c.checked};
    std::vector<StatusItem> items;
    add_agent_chat_items(items, facts);
    std::map<std::string, StatusItem> by_id;
    for (StatusItem& item : items) by_id.emplace(item.id, std::move(item));
    ASSERT_TRUE(by_id.contains("provider-registry")) << c.name;
    EXPECT_EQ(by_id["provider-registry"].detail_code, c.registry_code) << c.name;
    EXPECT_EQ(by_id["provider-registry"].visibility, Visibility::diagnostic) << c.name;
    EXPECT_EQ(by_id.contains("active-provider"), c.providers_row) << c.name;
  }
}

// A toolkit check still running for another report reads as one that ran out of time; a failed one says why.
TEST(StatusAgentChatItems, TheToolkitRowOfABusyCheckIsATimeOutRow) {
  using Outcome = GuardedOutcome<McpRegistrationOutcome>;
  struct Case {
    const char* name;
    std::optional<Outcome> seen;
    const char* code;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"busy", Outcome{ProbeBusy{}}, "probe_timed_out", "probe timed out after 3s"},
      {"timed out", std::nullopt, "probe_timed_out", "probe timed out after 3s"},
      {"failed", Outcome{ProbeFailed{"blocking task failed: boom"}}, "configured_unverified",
       "blocking task failed: boom"},
      {"registered", Outcome{McpRegistrationOutcome{.kind = McpRegistrationOutcome::Kind::valid}},
       "mcp_registration_valid", std::nullopt},
  };
  for (const Case& c : cases) {
    ReportFacts facts;
    facts.mcp_seen = c.seen;
    std::vector<StatusItem> items;
    add_agent_chat_items(items, facts);
    auto mcp = std::find_if(items.begin(), items.end(), [](const StatusItem& item) { return item.id == "tavrin-mcp"; });
    ASSERT_NE(mcp, items.end()) << c.name;
    EXPECT_EQ(mcp->detail_code, c.code) << c.name;
    EXPECT_EQ(mcp->error, c.error) << c.name;
    EXPECT_EQ(mcp->visibility, Visibility::diagnostic) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::status

namespace tavrin::status {
namespace {

// A speech status that could not be read keeps its reason on the model row, and the server row says the
// server is not answering instead of disappearing with the read's defaults.
TEST(StatusVoiceInputItems, AFailedSpeechStatusReadShowsWhyAndAServerThatDoesNotAnswer) {
  ReportFacts facts;
  facts.spoken = std::optional<nlohmann::ordered_json>(nlohmann::ordered_json{
      {"language", "auto"}, {"active_model", ""}, {"enabled", false}, {"chat_model_available", false},
      {"qwen3_asr_installed", false}, {"qwen3_asr_running", false}, {"qwen3_asr_state", "down"}});
  facts.speech_error = "speech settings are locked";
  facts.health_texts.asr = "speech settings are locked | llama: failed to load model";
  std::vector<StatusItem> items;
  add_voice_input_items(items, facts, models::install::InstallSources{}, models::LocalModelSpec{});
  std::map<std::string, StatusItem> by_id;
  for (StatusItem& item : items) by_id.emplace(item.id, std::move(item));
  ASSERT_TRUE(by_id.contains("asr-model"));
  EXPECT_EQ(by_id["asr-model"].error, "speech settings are locked");
  ASSERT_TRUE(by_id.contains("asr-server"));
  EXPECT_EQ(by_id["asr-server"].status, ItemStatus::error);
  EXPECT_EQ(by_id["asr-server"].label, "Speech recognition server");
  EXPECT_EQ(by_id["asr-server"].detail_code, "asr_server_model_load_failed");
  EXPECT_EQ(by_id["asr-server"].error, "speech settings are locked | llama: failed to load model");
}

}  // namespace
}  // namespace tavrin::status
