// Launching the app-server under the real guard program, with the scripted fake as the runtime: the command
// line, environment and CA bundle it gets, the handshake and its failures, the watcher and the stops.
#include "codex/app_server/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/containment.hpp"
#include "codex/app_server/process.hpp"
#include "codex/fake_runtime.hpp"
#include "codex/turn/diagnostics.hpp"
#include "core/files.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "platform/system.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::ScopedEnv;
using test::TempDir;

class LaunchTest : public test_support::FakeRuntimeTest {
 protected:
  struct Statuses {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  // Shared with the reporter, which a watcher may still call after a failed test.
  std::shared_ptr<Statuses> statuses = std::make_shared<Statuses>();

  void SetUp() override {
    FakeRuntimeTest::SetUp();
    state->status_reporter = [statuses = statuses](std::string_view status) {
      std::lock_guard lock(statuses->mutex);
      statuses->seen.emplace_back(status);
    };
  }

  static json handshake(const json& reply) {
    return json::array({
        {{"expect", "initialize"},
         {"params", {{"capabilities", {{"experimentalApi", true}}}, {"clientInfo", {{"name", "tavrin"}, {"title", "Tavrin"}}}}},
         {"result", reply}},
        {{"expect_notification", "initialized"}, {"params", json::object()}},
    });
  }
  std::vector<std::string> seen_statuses() {
    std::lock_guard lock(statuses->mutex);
    return statuses->seen;
  }
  std::set<std::string> unconfirmed() { return *state->unconfirmed_generations.lock_blocking(); }
};

TEST_F(LaunchTest, StartsTheRuntimeUnderItsGuardAndStopsIt) {
  json steps = json::array({
      {{"expect_args", {"app-server", "--strict-config"}}},
      {{"expect_env", {{"NO_COLOR", "1"}, {"TAVRIN_ROUTER_KEY", "router-key-value"}, {"CODEX_HOME", home.string()}}}},
  });
  for (auto& step : handshake({{"codexHome", home.string()}, {"userAgent", "fake"}})) steps.push_back(step);
  steps.push_back({{"send", {{"method", "configWarning"}, {"params", {{"summary", "unknown key `x`"}}}}}});
  steps.push_back({{"expect", "thread/read"}, {"result", {{"ok", true}}}});
  script_fake(steps);

  testing::internal::CaptureStderr();
  auto handle = run_current_thread(spawn_app_server(state));
  ASSERT_TRUE(handle) << handle.error().what();
  auto reply = run_current_thread(app_server_request(*handle->client, "thread/read", nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << call_error_text(reply.error()) << "\n" << err;
  EXPECT_EQ(seen_statuses(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(unconfirmed().empty());

  // The child trusts exactly the router's CA, from a fresh owner-only folder in the home.
  const auto lines = test::fake_app_server_received(fake_folder);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with(R"({"id":0,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tavrin","title":"Tavrin","version":)"))
      << lines[0];
  fs::path ca_folder;
  for (const auto& entry : fs::directory_iterator(home)) {
    if (entry.path().filename().string().starts_with(".router-tls-")) ca_folder = entry.path();
  }
  ASSERT_FALSE(ca_folder.empty());
  EXPECT_EQ(read_file(ca_folder / "ca.pem").value(), state->services.router_ca_pem());
  EXPECT_EQ(fs::status(ca_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string generation = handle->generation;
  *state->app_server.lock_blocking() = std::move(*handle);
  Status stopped = run_current_thread(stop_codex_runtime(state));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(decode_runtime_receipt(read_file(runtime_receipt_path(home, generation).value()).value())->status, "stopped");
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_FALSE(fs::exists(ca_folder));
}

TEST_F(LaunchTest, TheFirstLaunchRemovesTheRouterFoldersAKilledProcessLeft) {
  // A killed desktop leaves its launch's folder; a folder that is no router's, and a link, stay.
  const fs::path stale = home / ".router-tls-Ab3dE9";
  fs::create_directories(stale);
  ASSERT_TRUE(atomic_write_file(stale / "ca.pem", std::string_view("OLD")));
  fs::create_directories(home / "router-tls-kept");
  const fs::path outside = home / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, home / ".router-tls-link00");
  const auto launch_and_stop = [&] {
    script_fake(handshake({{"codexHome", home.string()}}));
    auto handle = run_current_thread(spawn_app_server(state));
    ASSERT_TRUE(handle) << handle.error().what();
    *state->app_server.lock_blocking() = std::move(*handle);
    Status stopped = run_current_thread(stop_codex_runtime(state));
    ASSERT_TRUE(stopped) << stopped.error().what();
  };
  launch_and_stop();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(home / "router-tls-kept"));
  EXPECT_TRUE(fs::is_symlink(home / ".router-tls-link00"));
  EXPECT_TRUE(fs::exists(outside));

  // Later launches of the same process leave the folders there: one may be another launch's own.
  const fs::path live = home / ".router-tls-Li5e00";
  fs::create_directories(live);
  launch_and_stop();
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(LaunchTest, HandshakeFailuresLeaveTheGenerationToBeConfirmed) {
  struct Case {
    std::string name;
    json steps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exits before answering", json::array({{{"exit", 0}}}),
       "the Codex app-server exited during startup (app-server closed its output). This usually means the generated "
       "config was rejected."},
      {"refuses initialize", json::array({{{"expect", "initialize"}, {"error", {{"code", -32000}, {"message", "no"}}}}}),
       "the Codex app-server rejected initialize: no (code -32000)"},
      {"another home", json::array({{{"expect", "initialize"}, {"result", {{"codexHome", "/elsewhere"}}}}}),
       "the Codex app-server is using /elsewhere, not our managed home " + home.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_fake(c.steps);
    auto handle = run_current_thread(spawn_app_server(state));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().what(), c.error);
    ASSERT_EQ(unconfirmed().size(), 1u);
    Status stopped = run_current_thread(stop_codex_runtime(state));
    EXPECT_TRUE(stopped) << stopped.error().what();
    EXPECT_TRUE(unconfirmed().empty());
  }
  EXPECT_TRUE(seen_statuses().empty());

  state->launch.executable = temp.path() / "missing";
  auto missing = run_current_thread(spawn_app_server(state));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "the Codex app-server is not installed at " + (temp.path() / "missing").string());
}

// A launch its caller gives up on while the runtime has not answered initialize (a time limit, a cancelled
// run) takes that runtime down with it; its generation is left for the next stop to confirm.
TEST_F(LaunchTest, AnAbandonedLaunchStopsItsRuntime) {
  script_fake(json::array({{{"expect", "initialize"}, {"reply", false}}}));
  CancelToken token;
  std::jthread abandon([&] {
    EXPECT_TRUE(eventually([&] { return !test::fake_app_server_received(fake_folder).empty(); }));
    token.cancel();
  });
  auto launched = run_current_thread(with_cancel(spawn_app_server(state), token));
  abandon.join();
  ASSERT_FALSE(launched);
  ASSERT_EQ(unconfirmed().size(), 1u);
  const fs::path receipt = runtime_receipt_path(home, *unconfirmed().begin()).value();
  EXPECT_TRUE(eventually([&] {
    auto read = decode_runtime_receipt(read_file(receipt).value_or(""));
    return read && read->status == "stopped";
  }));
  Status stopped = run_current_thread(stop_codex_runtime(state));
  EXPECT_TRUE(stopped) << stopped.error().what();
  EXPECT_TRUE(unconfirmed().empty());
  EXPECT_TRUE(seen_statuses().empty());
}

// The exit does not wait behind a launch whose runtime never answers initialize: that launch holds the
// slot the exit needs. Its runtime is ended, its caller gets the error, and a launch begun after the exit
// is closed at its start.
TEST_F(LaunchTest, TheExitEndsALaunchStuckInItsHandshake) {
  const fs::path pid_file = temp.path() / "runtime.pid";
  script_fake(json::array({{{"expect", "initialize"}, {"reply", false}}}));
  state->launch.environment["FAKE_APP_SERVER_PID_FILE"] = pid_file.string();
  state->timings.launch_backoff = {std::chrono::milliseconds(0)};
  using Connected = std::optional<Result<std::shared_ptr<AppServerClient>>>;
  auto connect = [](std::shared_ptr<CodexRuntimeState> s, std::shared_ptr<Connected> out) -> Task<void> {
    *out = co_await connect_app_server(std::move(s));
  };
  auto launched = std::make_shared<Connected>();
  TaskHandle connecting = spawn_with_handle(runtime.executor(), connect(state, launched), "stuck launch");
  ASSERT_TRUE(eventually([&] { return !test::fake_app_server_received(fake_folder).empty(); }));

  auto exit = [](std::shared_ptr<CodexRuntimeState> s, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    co_await stop_codex_runtime_at_exit(std::move(s));
    *done = true;
  };
  auto exited = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStderr();
  TaskHandle exiting = spawn_with_handle(runtime.executor(), exit(state, exited), "exit");
  const bool in_time = eventually([&] { return exited->load(); });
  pid_t runtime_pid = 0;
  std::ifstream(pid_file) >> runtime_pid;
  // A failed wait lets the fake go, so that the launch and the exit unwind.
  if (!in_time && runtime_pid > 0) ::kill(runtime_pid, SIGKILL);
  connecting.join_blocking();
  exiting.join_blocking();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(in_time) << "the exit waited behind the launch";

  ASSERT_TRUE(launched->has_value());
  ASSERT_FALSE(**launched);
  EXPECT_EQ((*launched)->error().what(),
            "the Codex app-server exited during startup (Tavrin is quitting). This usually means the generated "
            "config was rejected.");
  EXPECT_EQ(err.find("cleanup remains uncertain"), std::string::npos) << err;
  EXPECT_TRUE(unconfirmed().empty());
  EXPECT_FALSE(state->app_server.lock_blocking()->has_value());
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"connecting", "disconnected"}));
  auto late = run_current_thread(connect_app_server(state));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().what().find("(Tavrin is quitting)"), std::string::npos) << late.error().what();
}

// A runtime that starts but never answers initialize would hold the slot, and every turn behind it, for
// good: past the handshake's limit the launch fails with what to do, its runtime is stopped, and the next
// call launches afresh.
// A turn that the quit cuts short says so: the runtime stopping under it is no fault for System Status.
TEST_F(LaunchTest, ATurnCutShortByTheExitReportsTheQuit) {
  state->run_diagnostics = std::make_shared<turn::RunDiagnosticsRegistry>();
  const std::string ended = "the Codex app-server stopped responding during this turn";
  turn::RunDiagnosticsHandle before = turn::begin_run_diagnostics(state->run_diagnostics, "cut-before");
  const json crashed = json::parse(turn::finish_run_diagnostics(before, ended));
  EXPECT_NE(crashed.value("cause", "").find("Open System Status"), std::string::npos) << crashed.dump();

  turn::RunDiagnosticsHandle run = turn::begin_run_diagnostics(state->run_diagnostics, "cut-by-exit");
  run_current_thread(stop_codex_runtime_at_exit(state));
  const json report = json::parse(turn::finish_run_diagnostics(run, ended));
  EXPECT_EQ(report.value("cause", ""), "Tavrin quit before the answer was finished.") << report.dump();
  EXPECT_EQ(report["failure"], ended);
}

TEST_F(LaunchTest, TheHandshakeLimitEndsARuntimeThatNeverAnswers) {
  const fs::path pid_file = temp.path() / "runtime.pid";
  script_fake(json::array({{{"expect", "initialize"}, {"reply", false}}}));
  state->launch.environment["FAKE_APP_SERVER_PID_FILE"] = pid_file.string();
  state->timings.launch_backoff = {std::chrono::milliseconds(0)};
  state->timings.handshake_wait = std::chrono::milliseconds(300);
  using Connected = std::optional<Result<std::shared_ptr<AppServerClient>>>;
  auto connect = [](std::shared_ptr<CodexRuntimeState> s, std::shared_ptr<Connected> out,
                    std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    *out = co_await connect_app_server(std::move(s));
    *done = true;
  };
  auto launched = std::make_shared<Connected>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  TaskHandle connecting = spawn_with_handle(runtime.executor(), connect(state, launched, ended), "silent runtime");
  const bool in_time = eventually([&] { return ended->load(); });
  pid_t runtime_pid = 0;
  std::ifstream(pid_file) >> runtime_pid;
  // A failed wait lets the fake go, so that the launch unwinds.
  if (!in_time && runtime_pid > 0) ::kill(runtime_pid, SIGKILL);
  connecting.join_blocking();
  ASSERT_TRUE(in_time) << "the launch waited for good";

  ASSERT_TRUE(launched->has_value());
  ASSERT_FALSE(**launched);
  EXPECT_EQ((*launched)->error().what(),
            "the Codex app-server handshake did not finish: the runtime did not answer initialize within 300 ms and "
            "was stopped. Try again, or restart Tavrin; if it keeps happening, check the Codex runtime installation.");
  EXPECT_FALSE(state->app_server.lock_blocking()->has_value());
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"connecting", "disconnected"}));
  ASSERT_EQ(unconfirmed().size(), 1u);
  const fs::path receipt = runtime_receipt_path(home, *unconfirmed().begin()).value();
  EXPECT_TRUE(eventually([&] {
    auto read = decode_runtime_receipt(read_file(receipt).value_or(""));
    return read && read->status == "stopped";
  }));
  if (runtime_pid > 0) {
    EXPECT_TRUE(eventually([&] { return ::kill(runtime_pid, 0) != 0; })) << "the silent runtime still runs";
  }

  state->timings.handshake_wait = std::chrono::seconds(120);
  script_fake(handshake(json::object()));
  auto next = run_current_thread(connect_app_server(state));
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"connecting", "disconnected", "connecting", "connected"}));
}

// The crash backoff: a failed launch and a connection found dead within 30 seconds of its launch count
// one more failure each; one found dead later starts the count afresh; a launch alone changes nothing.
TEST_F(LaunchTest, TheCrashBackoffCountsFailedLaunchesAndQuickDeaths) {
  auto clock = std::make_shared<test::ManualClock>();
  state->services.clock = clock;
  state->timings.launch_backoff = {std::chrono::milliseconds(0)};
  const auto backoff = [&] {
    std::lock_guard lock(state->status_mutex);
    return state->status.restart_backoff;
  };

  script_fake(json::array({{{"exit", 0}}}));
  ASSERT_FALSE(run_current_thread(connect_app_server(state)));
  EXPECT_EQ(backoff().failures, 1u);
  EXPECT_FALSE(backoff().last_connected);

  script_fake(handshake(json::object()));
  auto first = run_current_thread(connect_app_server(state));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(backoff().failures, 1u);
  EXPECT_EQ(backoff().last_connected, clock->monotonic_now());
  auto same = run_current_thread(connect_app_server(state));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);

  close_app_server_client(**first, "test ended it");
  clock->advance(std::chrono::seconds(10));
  script_fake(handshake(json::object()));
  auto second = run_current_thread(connect_app_server(state));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(backoff().failures, 2u);

  close_app_server_client(**second, "test ended it");
  clock->advance(std::chrono::seconds(60));
  script_fake(handshake(json::object()));
  auto third = run_current_thread(connect_app_server(state));
  ASSERT_TRUE(third) << third.error().what();
  EXPECT_EQ(backoff().failures, 0u);
}

TEST_F(LaunchTest, ARuntimeThatEndsByItselfClosesItsClient) {
  json steps = handshake(json::object());
  steps.push_back({{"expect", "thread/read"}, {"reply", false}});
  steps.push_back({{"exit", 7}});
  script_fake(steps);
  auto handle = run_current_thread(spawn_app_server(state));
  ASSERT_TRUE(handle) << handle.error().what();
  auto reply = run_current_thread(app_server_request(*handle->client, "thread/read", nullptr));
  ASSERT_FALSE(reply);
  // The reader may see the end of output before the watcher sees the guard's exit; either way the
  // connection is closed and the watcher confirms the generation's end through its receipt.
  handle->watcher.join_blocking();
  EXPECT_TRUE(app_server_client_closed(*handle->client));
  ASSERT_TRUE(handle->watcher_result->has_value());
  EXPECT_TRUE(**handle->watcher_result) << (*handle->watcher_result)->error().what();
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{"connected", "disconnected"}));
}

TEST_F(LaunchTest, EnsureRuntimePreparesOnceThenRoutesThenConnects) {
  std::vector<std::string> steps_taken;
  bool prepare_fails = true;
  bool routing_fails = true;
  state->services.prepare = [&]() -> Task<Status> {
    steps_taken.push_back("prepare");
    if (prepare_fails) co_return fail("install failed: offline");
    co_return Status();
  };
  auto routing = [&]() -> Task<Status> {
    steps_taken.push_back("routing");
    if (routing_fails) co_return fail("local_router_unavailable: port taken");
    co_return Status();
  };

  // A failed preparation stops before the routing server and is tried again by the next call.
  auto unprepared = run_current_thread(ensure_codex_runtime(state, routing));
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().what(), "install failed: offline");
  prepare_fails = false;
  // A routing server that cannot start leaves no runtime started.
  auto unrouted = run_current_thread(ensure_codex_runtime(state, routing));
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error().what(), "local_router_unavailable: port taken");
  EXPECT_FALSE(state->app_server.lock_blocking()->has_value());

  routing_fails = false;
  script_fake(handshake(json::object()));
  auto first = run_current_thread(ensure_codex_runtime(state, routing));
  ASSERT_TRUE(first) << first.error().what();
  auto again = run_current_thread(ensure_codex_runtime(state, routing));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(steps_taken, (std::vector<std::string>{"prepare", "prepare", "routing", "routing", "routing"}));
}

// Run by the next test as a desktop process of its own, which it then kills outright.
TEST_F(LaunchTest, HelperDesktopHoldsARuntime) {
  const char* ready = std::getenv("TAVRIN_LAUNCH_HELPER_READY");
  if (ready == nullptr) return;  // only the helper of KillingTheDesktopLeavesNoRuntime: alone it has nothing to do
  auto handle = run_current_thread(spawn_app_server(state));
  ASSERT_TRUE(handle) << handle.error().what();
  // Its folder is for the test that kills it to remove: a killed process removes nothing. Written whole
  // before it is seen.
  const fs::path partial = fs::path(ready).concat(".partial");
  std::ofstream(partial) << temp.path().string() << "\n";
  fs::rename(partial, ready);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(LaunchTest, KillingTheDesktopLeavesNoRuntime) {
  json steps = handshake(json::object());
  const fs::path child_pid_file = temp.path() / "child.pid";
  steps.push_back({{"spawn", {"sleep", "600"}}, {"pid_file", child_pid_file.string()}});
  script_fake(steps);
  const fs::path runtime_pid_file = temp.path() / "runtime.pid";
  const fs::path ready = temp.path() / "ready";
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  platform::ProcessOptions options{.program = *self, .args = {"--gtest_filter=LaunchTest.HelperDesktopHoldsARuntime"}};
  // The helper's runtime inherits the script from the helper.
  std::map<std::string, std::string> env = test::process_environment();
  for (const auto& [name, value] : state->launch.environment) env[name] = value;
  env["FAKE_APP_SERVER_PID_FILE"] = runtime_pid_file.string();
  env["TAVRIN_LAUNCH_HELPER_READY"] = ready.string();
  options.env = std::move(env);
  options.stdout_mode = platform::Stdio::null;
  auto desktop = platform::spawn_process(options);
  ASSERT_TRUE(desktop) << desktop.error().what();
  // An early end of the helper desktop ends the wait too, and fails below.
  ASSERT_TRUE(eventually([&] { return (fs::exists(ready) && fs::exists(child_pid_file)) || desktop->try_wait(); }));
  ASSERT_TRUE(fs::exists(ready)) << "the helper desktop ended early";
  pid_t runtime_pid = 0;
  pid_t child_pid = 0;
  std::ifstream(runtime_pid_file) >> runtime_pid;
  std::ifstream(child_pid_file) >> child_pid;
  ASSERT_GT(runtime_pid, 0);
  ASSERT_GT(child_pid, 0);
  ASSERT_TRUE(desktop->kill(SIGKILL));
  desktop->wait();
  // The guard sees its input end and takes the runtime's whole tree down.
  auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return !text.empty() && close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
  };
  EXPECT_TRUE(eventually([&] { return !alive(runtime_pid) && !alive(child_pid); }));
  if (alive(child_pid)) ::kill(child_pid, SIGKILL);
  if (alive(runtime_pid)) ::kill(runtime_pid, SIGKILL);
  // The helper's folder goes once its guard, which records the runtime's end there, has ended too.
  std::string helper_folder;
  std::getline(std::ifstream(ready), helper_folder);
  if (fs::path(helper_folder).parent_path() != temp.path().parent_path()) return;
  std::error_code ignored;
  const fs::path receipts = fs::path(helper_folder) / fs::relative(home, temp.path()) / "runtime-generations";
  for (const auto& entry : fs::directory_iterator(receipts, ignored)) {
    auto receipt = decode_runtime_receipt(read_file(entry.path()).value_or(""));
    if (receipt && receipt->guard_pid) {
      const auto guard = static_cast<pid_t>(*receipt->guard_pid);
      EXPECT_TRUE(eventually([&] { return !alive(guard); }));
    }
  }
  fs::remove_all(helper_folder, ignored);
}

TEST(RouterCaBundle, AddsTheConfiguredBundle) {
  TempDir temp;
  const fs::path extra = temp.path() / "extra.pem";
  ASSERT_TRUE(atomic_write_file(extra, std::string_view("EXTRA")));
  {
    ScopedEnv ca("CODEX_CA_CERTIFICATE", std::nullopt);
    ScopedEnv ssl("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(build_router_ca_bundle("PEM").value(), "PEM");
  }
  {
    ScopedEnv ca("CODEX_CA_CERTIFICATE", std::nullopt);
    ScopedEnv ssl("SSL_CERT_FILE", extra.string());
    EXPECT_EQ(build_router_ca_bundle("PEM").value(), "PEM\nEXTRA");
  }
  {
    ScopedEnv ca("CODEX_CA_CERTIFICATE", (temp.path() / "missing").string());
    ScopedEnv ssl("SSL_CERT_FILE", extra.string());
    auto bundle = build_router_ca_bundle("PEM");
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().what(), "could not read configured Codex CA bundle: No such file or directory");
  }
}

}  // namespace
}  // namespace tavrin::codex
