// Stopping and reporting the local servers, the On-device AI switch, and changing the chat model, with the
// fake llama.cpp server installed as the runtime.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/install/install_state.hpp"
#include "models/local_runtime_support.hpp"
#include "models/manifest.hpp"
#include "models/routing/chat_model_choice.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/local_servers.hpp"
#include "platform/framework/app.hpp"
#include "support/rendezvous.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::framework;
using nlohmann::json;

const LocalModelSpec& row(std::size_t index) { return builtin_chat_models().at(index); }

class LocalControl : public LocalRuntimeProfile {
 protected:
  void SetUp() override {
    LocalRuntimeProfile::SetUp();
    model_supervisor::SupervisorTimings fast = fast_timings();
    fast.model_change_pause = std::chrono::milliseconds(0);
    use_timings(fast);
    install_runtime();
    set_local_chat(true);
  }

  static void install_model(const LocalModelSpec& spec) {
    touch(*install::local_model_file_path(spec));
    touch(*chat_mmproj_path(spec));
  }

  // The fake's pid from its launch record, which is then removed so that the next launch writes anew.
  pid_t launched_pid(std::uint16_t port) const {
    const json record = launch_record(port);
    fs::remove(records_ / ("launch-" + std::to_string(port) + ".json"));
    return record.value("pid", 0);
  }
  // The pid in the launch record on `port` when the server lived to write it whole, read once: a server
  // stopped while it starts (a loaded machine may end it first) leaves none.
  std::optional<pid_t> written_launch_pid(std::uint16_t port) const {
    std::ifstream in(records_ / ("launch-" + std::to_string(port) + ".json"));
    const json record = json::parse(in, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    return record.value("pid", 0);
  }
  // The model file the chat server on its port was launched with.
  std::string launched_model(std::uint16_t port) const {
    const json record = launch_record(port);
    fs::remove(records_ / ("launch-" + std::to_string(port) + ".json"));
    const auto argv = record["argv"].get<std::vector<std::string>>();
    return argv.at(2);
  }
  pid_t start_chat() {
    EXPECT_TRUE(run_current_thread(start_chat_server(state_)));
    return launched_pid(ports_[0]);
  }
  static bool gone(pid_t pid) {
    return eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  }
  bool chat_slot_filled() const { return state_->lock_blocking()->chat_server.has_value(); }
  std::optional<std::string> manifest_chat_id() const { return load_install_manifest().chat_model_id; }
};

TEST_F(LocalControl, StoppingEndsTheRouterTaskAndEveryServerEvenWhenNothingRuns) {
  set_current_chat_model(row(1));
  (void)run_current_thread(shutdown_routing(state_));
  EXPECT_EQ(current_chat_model(), row(0)) << "the record is cleared even with nothing running";

  install_model(row(0));
  touch(*embed_model_path());
  ASSERT_TRUE(run_current_thread(start_embed_server(state_)));
  const pid_t embed = launched_pid(ports_[1]);
  const pid_t chat = start_chat();
  TaskHandle router = spawn_with_handle(runtime_.executor(), sleep_for(std::chrono::hours(1)), "router");
  state_->lock_blocking()->router_task = router;

  (void)run_current_thread(shutdown_routing(state_));
  EXPECT_TRUE(router.finished());
  EXPECT_TRUE(gone(chat));
  EXPECT_TRUE(gone(embed));
  auto routing = state_->lock_blocking();
  EXPECT_FALSE(routing->router_task || routing->chat_server || routing->embed_server || routing->asr_server);
}

TEST_F(LocalControl, TheSwitchOffStopsOnlyTheChatServerAndOnStartsNothing) {
  install_model(row(0));
  touch(*embed_model_path());
  ASSERT_TRUE(run_current_thread(start_embed_server(state_)));
  const pid_t embed = launched_pid(ports_[1]);
  const pid_t chat = start_chat();
  state_->lock_blocking()->last_chat_error = "earlier failure";

  ASSERT_TRUE(run_current_thread(set_local_chat_enabled(state_, false)));
  EXPECT_EQ(read_profile_file("local-chat.json"), "{\n  \"enabled\": false\n}");
  EXPECT_TRUE(gone(chat));
  {
    auto routing = state_->lock_blocking();
    EXPECT_FALSE(routing->chat_server);
    EXPECT_FALSE(routing->last_chat_error);
    EXPECT_TRUE(routing->embed_server);
  }
  EXPECT_EQ(::kill(embed, 0), 0) << "the embedding server keeps running";

  ASSERT_TRUE(run_current_thread(set_local_chat_enabled(state_, true)));
  EXPECT_EQ(read_profile_file("local-chat.json"), "{\n  \"enabled\": true\n}");
  EXPECT_FALSE(chat_slot_filled());

  // A switch that cannot be written leaves the chat server alone.
  start_chat();
  fs::remove(profile_ / "local-chat.json");
  fs::create_directories(profile_ / "local-chat.json" / "inside");
  Status refused = run_current_thread(set_local_chat_enabled(state_, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "write " + (profile_ / "local-chat.json").string() + ": Is a directory");
  EXPECT_TRUE(chat_slot_filled());
}

// A setting whose file cannot be replaced (a folder stands in its place) says the file and the system's
// reason once.
TEST_F(LocalControl, ASettingThatCannotBeWrittenSaysItsFileAndTheReasonOnce) {
  const std::pair<std::string, std::function<Status()>> cases[] = {
      {"model.txt", [] { return models::save_active_chat_model(models::builtin_chat_models().front().id); }},
      {"asr.json", [] { return models::asr::save_asr_config({.enabled = true}); }},
  };
  for (const auto& [name, save] : cases) {
    fs::create_directories(profile_ / name / "inside");
    Status refused = save();
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().what(), "write " + (profile_ / name).string() + ": Is a directory");
  }
}

// The wall clock of the servers' launches; its first reading holds its thread until the test lets it go.
// A chat start reads it as it launches, after it has read the switch.
class HeldLaunchClock final : public Clock {
 public:
  SystemTime system_now() const override {
    if (!first_read_.exchange(true)) (void)gate_->hold();
    return real_clock().system_now();
  }
  MonotonicTime monotonic_now() const override { return real_clock().monotonic_now(); }
  test::Rendezvous& gate() const { return *gate_; }

 private:
  mutable std::atomic<bool> first_read_{false};
  std::shared_ptr<test::Rendezvous> gate_ = std::make_shared<test::Rendezvous>();
};

TEST_F(LocalControl, ASwitchOffWhileAChatStartLaunchesLeavesNoChatServer) {
  install_model(row(0));
  auto clock = std::make_shared<HeldLaunchClock>();
  model_supervisor::SupervisorTimings held = timings();
  held.clock = clock;
  use_timings(held);
  Status started, switched;
  TaskHandle start = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
    *out = co_await start_chat_server(std::move(state));
  }(state_, &started), "chat start");
  ASSERT_TRUE(clock->gate().wait_held()) << "the start read the switch as on and is launching";
  TaskHandle off = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
    *out = co_await set_local_chat_enabled(std::move(state), false);
  }(state_, &switched), "switch off");
  const bool written = eventually([&] { return read_profile_file("local-chat.json") == "{\n  \"enabled\": false\n}"; });
  clock->gate().release();
  start.join_blocking();
  off.join_blocking();
  ASSERT_TRUE(written);
  EXPECT_TRUE(started) << started.error().what();
  EXPECT_TRUE(switched) << switched.error().what();
  EXPECT_FALSE(chat_slot_filled());
  if (const std::optional<pid_t> pid = written_launch_pid(ports_[0])) {
    EXPECT_TRUE(gone(*pid)) << "the server launched before the switch went off is stopped";
  }
}

TEST_F(LocalControl, StoppingWhileAChatStartLaunchesLeavesNoServer) {
  install_model(row(0));
  auto clock = std::make_shared<HeldLaunchClock>();
  model_supervisor::SupervisorTimings held = timings();
  held.clock = clock;
  use_timings(held);
  Status started, stopped;
  TaskHandle start = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
    *out = co_await start_chat_server(std::move(state));
  }(state_, &started), "chat start");
  ASSERT_TRUE(clock->gate().wait_held()) << "the start is launching";
  TaskHandle router = spawn_with_handle(runtime_.executor(), sleep_for(std::chrono::hours(1)), "router");
  state_->lock_blocking()->router_task = router;
  TaskHandle stop = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
    *out = co_await shutdown_routing(std::move(state));
  }(state_, &stopped), "stop");
  // The stop has taken out what was there when the launch goes on.
  const bool router_ended = eventually([&] { return router.finished(); });
  clock->gate().release();
  start.join_blocking();
  stop.join_blocking();
  ASSERT_TRUE(router_ended);
  EXPECT_TRUE(started) << started.error().what();
  EXPECT_TRUE(stopped) << stopped.error().what();
  EXPECT_FALSE(chat_slot_filled());
  if (const std::optional<pid_t> pid = written_launch_pid(ports_[0])) {
    EXPECT_TRUE(gone(*pid)) << "the server launched during the stop is stopped too";
  }
  EXPECT_EQ(current_chat_model(), row(0)) << "the record is cleared: the saved choice shows";
}

// A chat start that had read the old choice and is launching when the model changes: the change waits for
// it, so the server it stores is stopped with the rest, and no server is left serving the old model or
// files that are gone.
TEST_F(LocalControl, AModelChangeWhileAChatStartLaunchesLeavesNoServerOfTheOldModel) {
  struct Case {
    const char* name;
    std::function<Task<Status>(SharedRoutingState)> change;
    bool serves_row1;  // else: no chat server afterwards
  };
  const Case cases[] = {
      {"choose another model", [](SharedRoutingState state) { return set_active_chat_model(std::move(state), row(1).id); },
       true},
      {"remove the model", [](SharedRoutingState state) { return remove_chat_model(std::move(state), false); }, false},
      {"delete the active model", [](SharedRoutingState state) { return delete_chat_model(std::move(state), row(0).id); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)run_current_thread(shutdown_routing(state_));
    fs::remove(profile_ / "model.txt");
    install_model(row(0));
    install_model(row(1));
    auto clock = std::make_shared<HeldLaunchClock>();
    model_supervisor::SupervisorTimings held = timings();
    held.clock = clock;
    use_timings(held);
    Status started, changed;
    std::atomic<bool> change_done{false};
    TaskHandle start = spawn_with_handle(runtime_.executor(), [](SharedRoutingState state, Status* out) -> Task<void> {
      *out = co_await start_chat_server(std::move(state));
    }(state_, &started), "chat start");
    ASSERT_TRUE(clock->gate().wait_held()) << "the start read the old choice and is launching";
    TaskHandle change = spawn_with_handle(
        runtime_.executor(),
        [](std::function<Task<Status>(SharedRoutingState)> run, SharedRoutingState state, Status* out,
           std::atomic<bool>* done) -> Task<void> {
          *out = co_await run(std::move(state));
          done->store(true);
        }(c.change, state_, &changed, &change_done),
        "model change");
    // Time for a change that does not wait for the launch to finish; one that waits is let go right after.
    (void)eventually([&] { return change_done.load(); }, std::chrono::milliseconds(200));
    clock->gate().release();
    start.join_blocking();
    change.join_blocking();
    EXPECT_TRUE(started) << started.error().what();
    EXPECT_TRUE(changed) << changed.error().what();
    std::optional<pid_t> serving;
    {
      auto routing = state_->lock_blocking();
      if (routing->chat_server) serving = routing->chat_server->pid();
    }
    if (!c.serves_row1) {
      EXPECT_FALSE(serving) << "a chat server runs on a removed model";
      EXPECT_FALSE(fs::exists(*install::local_model_file_path(row(0))));
      continue;
    }
    ASSERT_TRUE(serving);
    // A keeper just spawned can still be inside its exec, where its command line reads empty.
    std::string argv;
    (void)eventually([&] {
      std::ifstream cmdline("/proc/" + std::to_string(*serving) + "/cmdline");
      argv.assign(std::istreambuf_iterator<char>(cmdline), {});
      return !argv.empty();
    });
    EXPECT_NE(argv.find(install::local_model_file_path(row(1))->string()), std::string::npos) << "served: " << argv;
    EXPECT_EQ(current_chat_model().id, row(1).id);
  }
}

TEST_F(LocalControl, StatusProbesMapAnswersAndAskAPlainEndpointForItsVersion) {
  test::FakeHttpServer server;
  record_local_server_port(LocalServerRole::chat, LocalServerPort{server.port(), true});
  record_local_server_port(LocalServerRole::embed, LocalServerPort{server.port(), true});
  struct Case {
    int status;
    const char* state;
  };
  auto answer = std::make_shared<std::atomic<int>>(200);
  server.on("GET", "/api/version", std::function<test::FakeReply(const test::RecordedRequest&)>(
                                       [answer](const test::RecordedRequest&) {
                                         return test::FakeReply{.status = answer->load(), .body = "{}"};
                                       }));
  for (const Case& c : {Case{200, "up"}, Case{503, "loading"}, Case{404, "down"}}) {
    answer->store(c.status);
    const json status = run_current_thread(routing_status(state_));
    EXPECT_EQ(status["chat_state"], c.state) << c.status;
    EXPECT_EQ(status["chat_llama"], c.status == 200);
    EXPECT_EQ(status["embed_state"], c.state);
    EXPECT_TRUE(status["chat_model_served"].is_null());
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/api/version");
  record_local_server_port(LocalServerRole::chat, std::nullopt);
  record_local_server_port(LocalServerRole::embed, std::nullopt);
}

TEST_F(LocalControl, TheInstallerStopsAndStartsTheRealServersOnceRegistered) {
  fw::AppBuilder builder{fw::AppConfig{}};
  builder.handle().manage(state_);
  install::InstallState installs;
  register_local_server_control(installs);
  const install::LocalServerControl control = installs.control();

  install_model(row(0));
  ASSERT_TRUE(run_current_thread(control.start_server(builder.handle(), LocalServerRole::chat)));
  const pid_t chat = launched_pid(ports_[0]);
  ASSERT_TRUE(recorded_chat_model());
  {
    auto routing = state_->lock_blocking();
    auto stopped = run_current_thread(control.stop_outdated_server(*routing, LocalServerRole::chat));
    ASSERT_TRUE(stopped) << stopped.error().what();
    EXPECT_TRUE(*stopped);
    EXPECT_FALSE(routing->chat_server);
    EXPECT_FALSE(recorded_chat_model()) << "the stopped server's model is no longer the one served";
    stopped = run_current_thread(control.stop_outdated_server(*routing, LocalServerRole::embed));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped) << "an empty slot was not running";
  }
  EXPECT_TRUE(gone(chat));

  {
    set_server_mode("crash");
    ASSERT_TRUE(run_current_thread(control.start_server(builder.handle(), LocalServerRole::chat)));
    const pid_t supervisor = state_->lock_blocking()->chat_server->pid();
    EXPECT_TRUE(eventually([&] { return state_->lock_blocking()->chat_server->try_wait().value_or(std::nullopt).has_value(); }));
    auto routing = state_->lock_blocking();
    auto stopped = run_current_thread(control.stop_outdated_server(*routing, LocalServerRole::chat));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped) << "a server that already exited was not running";
    EXPECT_FALSE(routing->chat_server);
    EXPECT_GT(supervisor, 0);
  }
  set_server_mode(std::nullopt);
  fs::remove(records_ / ("launch-" + std::to_string(ports_[0]) + ".json"));

  start_chat();
  run_current_thread(control.stop_local_servers(builder.handle()));
  EXPECT_FALSE(chat_slot_filled());
}

TEST_F(LocalControl, ChoosingAModelRestartsTheChatServerWithIt) {
  install_model(row(0));
  const pid_t first = start_chat();
  struct Refusal {
    std::string id;
    std::string error;
  };
  for (const Refusal& r : {Refusal{"gemma-9", "unknown model id: gemma-9"},
                           Refusal{row(1).id, row(1).id + " is not downloaded; install it first"}}) {
    Status refused = run_current_thread(set_active_chat_model(state_, r.id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), r.error);
  }
  // The active model again (with no model.txt): nothing is written or stopped.
  ASSERT_TRUE(run_current_thread(set_active_chat_model(state_, row(0).id)));
  EXPECT_FALSE(fs::exists(profile_ / "model.txt"));
  EXPECT_EQ(::kill(first, 0), 0);

  install_model(row(1));
  ASSERT_TRUE(run_current_thread(set_active_chat_model(state_, row(1).id)));
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(read_profile_file("model.txt"), row(1).id);
  EXPECT_EQ(manifest_chat_id(), row(1).id);
  EXPECT_EQ(launched_model(ports_[0]), install::local_model_file_path(row(1))->string());
  EXPECT_EQ(current_chat_model(), row(1));

  // With On-device AI off the choice is stored and nothing starts.
  ASSERT_TRUE(run_current_thread(set_local_chat_enabled(state_, false)));
  ASSERT_TRUE(run_current_thread(set_active_chat_model(state_, row(0).id)));
  EXPECT_EQ(read_profile_file("model.txt"), row(0).id);
  EXPECT_EQ(manifest_chat_id(), row(0).id);
  EXPECT_FALSE(chat_slot_filled());
}

TEST_F(LocalControl, RemovingTheActiveModelStopsTheServerAndDeletesItsFilesUnlessKept) {
  install_model(row(0));
  ASSERT_TRUE(write_install_manifest(*manifest_path(), {.runtime_version = "3", .chat_model_id = row(0).id, .embed_model_id = "e"}));
  pid_t chat = start_chat();
  ASSERT_TRUE(run_current_thread(remove_chat_model(state_, true)));
  EXPECT_TRUE(gone(chat));
  EXPECT_FALSE(chat_slot_filled());
  EXPECT_TRUE(fs::exists(*install::local_model_file_path(row(0))));
  EXPECT_EQ(manifest_chat_id(), row(0).id);

  chat = start_chat();
  ASSERT_TRUE(run_current_thread(remove_chat_model(state_, false)));
  EXPECT_TRUE(gone(chat));
  EXPECT_FALSE(fs::exists(*install::local_model_file_path(row(0))));
  EXPECT_FALSE(fs::exists(*chat_mmproj_path(row(0))));
  EXPECT_EQ(load_install_manifest(), (InstallManifest{.runtime_version = "3", .chat_model_id = std::nullopt, .embed_model_id = "e"}));
  // Files already gone are no error.
  ASSERT_TRUE(run_current_thread(remove_chat_model(state_, false)));

  // A model file that is a link to a file elsewhere: the link goes, what it points at stays.
  const fs::path model = *install::local_model_file_path(row(0));
  const fs::path outside = root_ / "elsewhere.gguf";
  std::ofstream(outside) << "the user's own file";
  fs::create_symlink(outside, model);
  ASSERT_TRUE(run_current_thread(remove_chat_model(state_, false)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(model)));
  EXPECT_EQ(read_file(outside).value_or(""), "the user's own file");

  // A file that cannot be deleted fails with its path.
  fs::create_directories(model / "inside");
  Status refused = run_current_thread(remove_chat_model(state_, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what().rfind("remove chat model " + model.string() + ": ", 0), 0u) << refused.error().what();
}

TEST_F(LocalControl, DeletingAModelMovesTheChoiceOnlyWhenItWasActive) {
  install_model(row(0));
  install_model(row(1));
  ASSERT_TRUE(write_install_manifest(*manifest_path(), {.runtime_version = std::nullopt, .chat_model_id = row(0).id, .embed_model_id = std::nullopt}));
  const pid_t first = start_chat();

  // Not active: the server keeps running and the manifest is untouched.
  ASSERT_TRUE(run_current_thread(delete_chat_model(state_, row(1).id)));
  EXPECT_FALSE(fs::exists(*install::local_model_file_path(row(1))));
  EXPECT_EQ(::kill(first, 0), 0);
  EXPECT_EQ(manifest_chat_id(), row(0).id);

  // Active with another model installed: that one takes over and serves.
  install_model(row(1));
  ASSERT_TRUE(run_current_thread(delete_chat_model(state_, row(0).id)));
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(read_profile_file("model.txt"), row(1).id);
  EXPECT_EQ(manifest_chat_id(), row(1).id);
  EXPECT_EQ(launched_model(ports_[0]), install::local_model_file_path(row(1))->string());

  // Active and the last one: the choice stays on the deleted model and the manifest forgets it.
  ASSERT_TRUE(run_current_thread(delete_chat_model(state_, row(1).id)));
  EXPECT_FALSE(chat_slot_filled());
  EXPECT_EQ(read_profile_file("model.txt"), row(1).id);
  EXPECT_EQ(manifest_chat_id(), std::nullopt);
  Status unknown = run_current_thread(delete_chat_model(state_, "gemma-9"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "unknown model id: gemma-9");
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
