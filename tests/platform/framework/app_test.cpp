#include "platform/framework/app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/framework/app_core.hpp"
#include "platform/framework/harness.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::platform::framework {
namespace {

using testing::RunningApp;
using testing::main_window_config;

struct RoutingStateForTest {
  int port = 41100;
};
struct NeverManaged {};

// Records what it sees of the build and of run events.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* log, Status result = {})
      : name_(std::move(name)), log_(log), result_(std::move(result)) {}
  std::string_view name() const override { return name_; }
  Status setup(const AppHandle& app) override {
    log_->push_back("setup " + name_ + (app.get_window("main") ? " with window" : " without window"));
    return result_;
  }
  void on_event(const AppHandle&, RunEvent& event) override {
    if (event.kind() == RunEventKind::Ready) log_->push_back("ready " + name_);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  Status result_;
};

TEST(ManagedState, SharesOneObjectByType) {
  AppBuilder builder(AppConfig{});
  auto routing = std::make_shared<RoutingStateForTest>();
  builder.manage(routing);
  AppHandle app = builder.handle();
  EXPECT_EQ(app.state<RoutingStateForTest>().get(), routing.get());
  EXPECT_EQ(app.try_state<NeverManaged>(), nullptr);
  // A registered record is kept; a missing one is made once and then shared.
  EXPECT_EQ(app.state_or_make<RoutingStateForTest>().get(), routing.get());
  auto made = app.state_or_make<NeverManaged>();
  EXPECT_EQ(app.state_or_make<NeverManaged>().get(), made.get());
  EXPECT_EQ(app.try_state<NeverManaged>().get(), made.get());
}

TEST(ManagedStateDeathTest, MissingOrDuplicateStateStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppBuilder builder(AppConfig{});
        builder.handle().state<NeverManaged>();
      },
      "state\\(\\) called before manage\\(\\) for tavrin::platform::framework::\\(anonymous namespace\\)::NeverManaged");
  EXPECT_DEATH(
      {
        AppBuilder builder(AppConfig{});
        builder.manage(std::make_shared<RoutingStateForTest>());
        builder.handle().manage(std::make_shared<RoutingStateForTest>());
      },
      "state for type 'tavrin::platform::framework::\\(anonymous namespace\\)::RoutingStateForTest' is already being "
      "managed");
}

TEST(Build, SetsUpPluginsInOrderThenWindowsThenSetupOnce) {
  std::vector<std::string> log;
  AppBuilder builder(main_window_config());
  builder.bridge(false)
      .plugin(std::make_unique<RecordingPlugin>("single-instance", &log))
      .plugin(std::make_unique<RecordingPlugin>("opener", &log))
      .setup([&](const AppHandle& app) -> Status {
        auto main = app.get_window("main");
        log.push_back(std::string("setup hook, main visible: ") + (main && *main->is_visible() ? "yes" : "no"));
        return {};
      });
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();
  EXPECT_EQ(log, (std::vector<std::string>{"setup single-instance without window", "setup opener without window",
                                           "setup hook, main visible: no"}));
}

TEST(Build, FailsWithThePluginOrSetupError) {
  std::vector<std::string> log;
  AppBuilder failing_plugin(main_window_config());
  failing_plugin.bridge(false)
      .plugin(std::make_unique<RecordingPlugin>("first", &log, fail("refused")))
      .plugin(std::make_unique<RecordingPlugin>("second", &log));
  auto built = std::move(failing_plugin).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().what(), "plugin first: refused");
  EXPECT_EQ(log, std::vector<std::string>{"setup first without window"});

  AppBuilder failing_setup(main_window_config());
  failing_setup.bridge(false).setup([](const AppHandle&) -> Status { return fail("no logger"); });
  auto second = std::move(failing_setup).build();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(), "setup: no logger");
}

TEST(EventLoop, RunsWorkOnTheThreadThatCallsRun) {
  std::vector<std::string> log;
  AppBuilder builder(main_window_config());
  builder.bridge(false).plugin(std::make_unique<RecordingPlugin>("p", &log));
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app), [&](const AppHandle&, RunEvent& e) {
    if (e.kind() == RunEventKind::Ready) log.push_back("ready handler");
  });
  std::thread::id loop_thread = running.on_main([] { return std::this_thread::get_id(); });
  EXPECT_NE(loop_thread, std::this_thread::get_id());
  EXPECT_TRUE(running.on_main([&] { return running.handle().on_main_thread(); }));
  EXPECT_FALSE(running.handle().on_main_thread());
  EXPECT_EQ(log, (std::vector<std::string>{"setup p without window", "ready p", "ready handler"}));
}

TEST(EventLoop, ExitRequestsCanBePreventedAndRestartIsReported) {
  AppBuilder builder(main_window_config());
  auto app = std::move(builder.bridge(false)).build();
  ASSERT_TRUE(app);
  std::atomic<int> requests{0};
  std::vector<std::optional<int>> seen;
  std::mutex seen_mutex;
  RunningApp running(std::move(*app), [&](const AppHandle&, RunEvent& e) {
    std::lock_guard lock(seen_mutex);
    if (e.kind() == RunEventKind::ExitRequested && requests++ == 0) e.prevent_exit();
    if (e.kind() != RunEventKind::Ready) seen.push_back(e.code());
  });
  running.handle().exit(3);
  running.on_main([] { return 0; });
  EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(50)));

  running.handle().restart();
  auto outcome = running.wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, kRestartExitCode);
  EXPECT_TRUE(outcome->restart);
  // Request 3 (prevented), the restart request, then the final exit with the restart code.
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{3, kRestartExitCode, kRestartExitCode}));
  EXPECT_FALSE(running.handle().run_on_main_thread([] {}));
}

TEST(EventLoop, PreventedCloseKeepsTheWindowAndTheLastCloseRequestsExit) {
  AppBuilder builder(main_window_config());
  std::atomic<bool> prevent{true};
  std::vector<WindowEventKind> events;
  builder.bridge(false).on_window_event([&](const Window& window, WindowEvent& event) {
    events.push_back(event.kind());
    if (event.kind() == WindowEventKind::CloseRequested && prevent) {
      event.prevent_close();
      ASSERT_TRUE(window.hide());
    }
  });
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  std::optional<int> exit_request_code = -1;
  RunningApp running(std::move(*app), [&](const AppHandle&, RunEvent& e) {
    if (e.kind() == RunEventKind::ExitRequested) exit_request_code = e.code();
  });
  auto main = running.handle().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->close());
  running.on_main([] { return 0; });
  EXPECT_TRUE(running.handle().get_window("main"));
  EXPECT_FALSE(*main->is_visible());

  prevent = false;
  ASSERT_TRUE(main->close());
  auto outcome = running.wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
  EXPECT_EQ(exit_request_code, std::nullopt);
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                  WindowEventKind::Destroyed}));
  EXPECT_EQ(main->title().error().what(), "window not found: main");
}

// A descriptor number the old image holds without close-on-exec, as asio opens its sockets.
constexpr int kCarriedDescriptor = 900;

// Run only as the restarted program of the test below: tells it apart by its exit code, 43 when the
// old image's socket reached it.
TEST(RestartProbe, DISABLED_ExitsWithAMarker) {
  if (std::getenv("TAVRIN_RESTART_PROBE")) std::_Exit(::fcntl(kCarriedDescriptor, F_GETFD) == -1 ? 42 : 43);
}

TEST(RestartDeathTest, ReexecutesTheProgramWithTheSameArgumentsAndNoneOfItsDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedEnv probe("TAVRIN_RESTART_PROBE", "1");
  EXPECT_EXIT(
      {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0 || ::dup2(socket, kCarriedDescriptor) != kCarriedDescriptor) std::_Exit(4);
        AppBuilder builder(AppConfig{});
        builder.bridge(false).args({"tavrin", "--gtest_filter=RestartProbe.*", "--gtest_also_run_disabled_tests"});
        auto app = std::move(builder).build();
        if (!app) std::_Exit(1);
        app->handle().restart();
        std::_Exit(app->run() == kRestartExitCode ? 2 : 3);
      },
      ::testing::ExitedWithCode(42), "");
}

// Run only as the restarted program of the test below: 42 when its command line is its name alone.
TEST(RestartProbe, DISABLED_NamesItselfAlone) {
  if (!std::getenv("TAVRIN_RESTART_BARE_PROBE")) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::_Exit(std::count(line.begin(), line.end(), '\0') == 1 ? 42 : 43);
}

// A program whose arguments were things to do once starts again without them.
TEST(RestartDeathTest, ABareRestartLeavesTheArgumentsOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedEnv probe("TAVRIN_RESTART_BARE_PROBE", "1");
  // The restarted test program has no arguments to choose its test by: these choose it.
  testing::ScopedEnv filter("GTEST_FILTER", "RestartProbe.DISABLED_NamesItselfAlone");
  testing::ScopedEnv disabled("GTEST_ALSO_RUN_DISABLED_TESTS", "1");
  EXPECT_EXIT(
      {
        AppBuilder builder(AppConfig{});
        builder.bridge(false).args({"tavrin", "ai.tavrin://oauth/callback?code=used"}).restart_bare();
        auto app = std::move(builder).build();
        if (!app) std::_Exit(1);
        app->handle().restart();
        std::_Exit(app->run() == kRestartExitCode ? 2 : 3);
      },
      ::testing::ExitedWithCode(42), "");
}

// Puts a program at `path` the way an upgrade does: written beside it, then renamed over it.
void install_program(const std::filesystem::path& path, const std::string& text) {
  const auto written = path.string() + ".new";
  std::ofstream(written) << text;
  std::filesystem::permissions(written, std::filesystem::perms::owner_all);
  std::filesystem::rename(written, path);
}

detail::StartedImage image_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {path.string(), st.st_dev, st.st_ino};
}

TEST(Restart, RunsTheFileNowAtTheStartedPathAndTheRunningImageOnlyWhenThatIsGone) {
  testing::TempDir dir;
  const auto path = dir / "tavrin";
  install_program(path, "#!/bin/sh\nexit 1\n");
  const auto started = image_of(path);
  EXPECT_EQ(detail::restart_image(started), "/proc/self/exe");  // still the same file
  install_program(path, "#!/bin/sh\nexit 2\n");
  EXPECT_EQ(detail::restart_image(started), path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(detail::restart_image(started), "/proc/self/exe");
  EXPECT_EQ(detail::restart_image(detail::StartedImage{}), "/proc/self/exe");

  // This test program was started from its own file, which no one replaced.
  const auto own = detail::started_image();
  EXPECT_EQ(own.path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(detail::restart_image(own), "/proc/self/exe");
}

TEST(RestartDeathTest, AReplacedProgramStartsAsTheNewFileWithTheSameArgumentsAndEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedEnv probe("TAVRIN_RESTART_PROBE", "kept");
  testing::TempDir dir;
  const auto path = dir / "tavrin";
  install_program(path, "#!/bin/sh\nexit 1\n");
  const auto started = image_of(path);
  // The new version tells it ran by its exit code; it removes the folder the restarted child made.
  install_program(path,
                  "#!/bin/sh\nrm -rf \"$(dirname \"$0\")\"\n"
                  "[ \"$1\" = 'a b' ] && [ \"$2\" = '--second' ] && [ \"$TAVRIN_RESTART_PROBE\" = kept ] && exit 42\n"
                  "exit 43\n");
  EXPECT_EXIT(detail::restart_process(started, {"tavrin", "a b", "--second"}), ::testing::ExitedWithCode(42), "");
}

TEST(Commands, AnswerOnceWhateverTheHandlerDoes) {
  AppBuilder builder(AppConfig{});
  builder.bridge(false).plugin(process_plugin()).invoke_handler([](const AppHandle&, Invoke& invoke) {
    if (invoke.command == "echo") {
      invoke.resolver.resolve(invoke.arguments());
      invoke.resolver.reject("too late");
      return true;
    }
    if (invoke.command == "forget") return true;  // drops the resolver unanswered
    if (invoke.command == "throw") throw std::runtime_error("boom");
    return false;
  });
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));

  auto call = [&](std::string command, nlohmann::json args) {
    std::promise<std::pair<bool, nlohmann::json>> answered;
    std::atomic<int> answers{0};
    running.handle().invoke(command, args, [&](bool ok, const nlohmann::json& value) {
      if (answers++ == 0) answered.set_value({ok, value});
    });
    auto result = answered.get_future().get();
    EXPECT_EQ(answers.load(), 1) << command;
    return result;
  };
  struct Case {
    std::string command;
    bool ok;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"echo", true, {{"n", 1}}},
      {"forget", false, "command forget returned no answer"},
      {"throw", false, "command throw failed: boom"},
      {"missing", false, "Command missing not found"},
      {"plugin:nobody|exit", false, "Command plugin:nobody|exit not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, {{"n", 1}}), std::make_pair(c.ok, c.value)) << c.command;
  }

  EXPECT_EQ(call("plugin:process|exit", {{"code", 7}}), std::make_pair(true, nlohmann::json(nullptr)));
  auto outcome = running.wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 7);
}

TEST(Commands, AnswersArriveAsBuiltWithTheirMembersInOrder) {
  AppBuilder builder(AppConfig{});
  builder.bridge(false).invoke_handler([](const AppHandle&, Invoke& invoke) {
    const nlohmann::ordered_json ordered = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
    if (invoke.command == "ordered") invoke.resolver.resolve(ordered);
    if (invoke.command == "sorted") invoke.resolver.resolve(nlohmann::json{{"zeta", 1}, {"alpha", 2}});
    if (invoke.command == "structured") invoke.resolver.reject(nlohmann::json{{"code", "busy"}, {"message", "Try again."}});
    if (invoke.command == "ordered-failure") invoke.resolver.reject(ordered);
    if (invoke.command == "text") invoke.resolver.reject(std::string("Sign in first."));
    return true;
  });
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));

  auto call = [&](std::string command) {
    std::promise<std::pair<bool, std::string>> answered;
    running.handle().invoke(command, nlohmann::json::object(), [&](bool ok, const nlohmann::ordered_json& value) {
      answered.set_value({ok, value.dump()});
    });
    return answered.get_future().get();
  };
  const std::pair<std::string, std::pair<bool, std::string>> cases[] = {
      {"ordered", {true, R"({"zeta":1,"alpha":{"y":2,"b":3}})"}},
      {"sorted", {true, R"({"alpha":2,"zeta":1})"}},
      {"structured", {false, R"({"code":"busy","message":"Try again."})"}},
      {"ordered-failure", {false, R"({"zeta":1,"alpha":{"y":2,"b":3}})"}},
      {"text", {false, R"("Sign in first.")"}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(call(command), expected) << command;
}

TEST(Events, ReachListenersOfThatNameUntilUnlistened) {
  AppBuilder builder(AppConfig{});
  AppHandle app = builder.handle();
  std::vector<nlohmann::json> got;
  auto id = app.listen("window-zoom-changed", [&](const nlohmann::json& p) { got.push_back(p); });
  ASSERT_TRUE(app.emit("window-zoom-changed", {{"percent", 110}}));
  ASSERT_TRUE(app.emit("other", 1));
  app.unlisten(id);
  ASSERT_TRUE(app.emit("window-zoom-changed", {{"percent", 120}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (nlohmann::json{{"percent", 110}}));
}

}  // namespace
}  // namespace tavrin::platform::framework
