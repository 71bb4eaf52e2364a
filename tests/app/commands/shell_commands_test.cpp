// The command surface's own commands, driven through the dispatcher as the interface calls them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "accounts/personal_credential.hpp"
#include "accounts/ui_locale.hpp"
#include "app/account_transition.hpp"
#include "app/app_test_support.hpp"
#include "app/capture_pause.hpp"
#include "app/commands/bodies.hpp"
#include "app/commands/dispatch.hpp"
#include "app/timeline_export.hpp"
#include "app/tray.hpp"
#include "app/window_zoom.hpp"
#include "auth/deep_link.hpp"
#include "capture/timeline_capture.hpp"
#include "channels/inbound/whatsapp_pairing.hpp"
#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/replay_flags.hpp"
#include "cua/workflows.hpp"
#include "database/app/secret_store.hpp"
#include "database/init.hpp"
#include "platform/account_context.hpp"
#include "platform/desktop_session.hpp"
#include "platform/framework/harness.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/process_tree.hpp"
#include "platform/system.hpp"
#include "support/account_database.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::app::commands {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::framework;
using nlohmann::json;
using shell_testing::Folders;

struct ShellReply {
  bool ok = false;
  json value;
  std::string text;  // the reply as it arrived, members in order
};

// Launch at login kept in memory.
class MemoryLaunchStore : public fw::LaunchAtLoginStore {
 public:
  Result<bool> is_enabled() override { return enabled_.load(); }
  Status enable(const std::vector<std::string>&) override {
    enabled_ = true;
    return {};
  }
  Status disable() override {
    enabled_ = false;
    return {};
  }

 private:
  std::atomic<bool> enabled_{false};
};

class ShellCommands : public testing::Test {
 protected:
  void SetUp() override {
    shell_testing::sign_in_test_account();
    runtime_.start(2);
    fw::AppBuilder builder(fw::testing::main_window_config());
    builder.manage(std::make_shared<WindowZoom>());
    builder.manage(std::make_shared<TimelineExportState>(TimelineExportServices{}));
    builder.manage(restart_waits_);
    builder.manage(ui_locale_);
    builder.manage(pause_);
    builder.manage(std::make_shared<capture::CaptureState>());
    builder.manage(replay_flags_);
    // The session as the test sets it; none: the real one.
    auto broker = cua::new_computer_use_broker_state(threads_);
    broker->input_desktop = [this] {
      std::lock_guard lock(input_mutex_);
      return input_ ? *input_ : platform::read_input_desktop();
    };
    builder.manage(broker);
    builder.plugin(fw::opener_plugin([](const std::string&) -> Status { return {}; }))
        .plugin(fw::autostart_plugin({}, std::make_shared<MemoryLaunchStore>()));
    builder.bridge(false).executor(runtime_.executor()).invoke_handler(dispatch_desktop_command);
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    app_.emplace(std::move(*app));
  }
  void TearDown() override {
    app_.reset();
    runtime_.stop();
    (void)platform::end_spawn_breakaway();
  }

  void set_input_desktop(platform::InputDesktop input) {
    std::lock_guard lock(input_mutex_);
    input_ = input;
  }

  std::future<ShellReply> start(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<ShellReply>>();
    auto future = promise->get_future();
    app_->handle().invoke(command, args, [promise](bool ok, const nlohmann::ordered_json& value) {
      promise->set_value(ShellReply{ok, json(value), value.dump()});
    });
    return future;
  }

  ShellReply call(const std::string& command, const json& args = json::object()) {
    auto future = start(command, args);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " got no reply";
      return {};
    }
    return future.get();
  }

  // `command`'s reply (compact JSON) in a run of this program whose environment has `env` as well (a
  // variable without a value removed): what the command reads of the environment is set before any of its
  // threads starts.
  std::string call_in_environment(const std::string& command, std::map<std::string, std::optional<std::string>> env) {
    env["TAVRIN_SHELL_HELPER_COMMAND"] = command;
    auto self = platform::current_executable();
    if (!self) return "no program: " + self.error().what();
    const test::ProgramRun run = test::run_program(*self, {"--gtest_filter=ShellCommands.HelperAnswersOneCommand"}, env);
    const std::string marker = "\nreply: ";
    const auto at = run.out.find(marker);
    if (run.status != 0 || at == std::string::npos) return "the helper failed:\n" + run.out + run.err;
    const auto begin = at + marker.size();
    return run.out.substr(begin, run.out.find('\n', begin) - begin);
  }

  fw::AppHandle app() const { return app_->handle(); }

  Folders folders_;
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::shared_ptr<RestartWaits> restart_waits_ = std::make_shared<RestartWaits>();
  std::shared_ptr<accounts::UiLocale> ui_locale_ = std::make_shared<accounts::UiLocale>();
  std::shared_ptr<cua::ReplayFlags> replay_flags_ = std::make_shared<cua::ReplayFlags>();
  std::shared_ptr<CapturePauseCell> pause_ = std::make_shared<CapturePauseCell>();
  std::mutex input_mutex_;
  std::optional<platform::InputDesktop> input_;  // guarded by input_mutex_
  Runtime runtime_;
  std::optional<fw::testing::RunningApp> app_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run by call_in_environment as a program of its own.
TEST_F(ShellCommands, HelperAnswersOneCommand) {
  const char* command = std::getenv("TAVRIN_SHELL_HELPER_COMMAND");
  if (command == nullptr) return;  // alone it has nothing to do
  std::cout << "\nreply: " << call(command).text << "\n" << std::flush;
}

TEST_F(ShellCommands, AnswerThePlatformsFixedValues) {
  struct Case {
    std::string command;
    json args;
    bool ok;
    std::string reply;  // compact JSON, members in order
  };
  const std::string permissions =
      R"({"accessibility":true,"inputMonitoring":true,"inputMonitoringNeedsRestart":false,"screenRecording":true,)"
      R"("screenRecordingNeedsRestart":false,"microphone":true,"automation":true})";
  const std::string bad_id = json(invalid("id", "request_permission",
                                          "unknown variant `screen-recording`, expected one of `accessibility`, "
                                          "`inputMonitoring`, `screenRecording`, `microphone`, `automation`"))
                                 .dump();
  const std::vector<Case> cases = {
      {"get_platform", {}, true, R"("linux")"},
      {"share_supported", {}, true, "false"},
      {"has_accessibility_permission", {}, true, "true"},
      {"has_screen_recording_permission", {}, true, "true"},
      {"has_input_monitoring_permission", {}, true, "true"},
      {"get_cua_permission_status", {}, true,
       R"({"accessibility":true,"input_monitoring":true,"apple_events":true,"screen_recording":true,"microphone":true})"},
      {"get_permission_status", {}, true, permissions},
      {"recheck_permission_status", {}, true, permissions},
      {"request_permission", {{"id", "screenRecording"}}, true, "true"},
      {"request_permission", {{"id", "screen-recording"}}, false, bad_id},
      {"open_privacy_pane", {{"id", "microphone"}}, false, R"("System Settings deep links are macOS-only")"},
      {"open_native_permission_guide", {}, true, "null"},
      {"open_native_permission_guide",
       {{"flowId", "cua"}, {"permissions", {"accessibility", "automation"}}, {"title", "t"}, {"subtitle", "s"}},
       true,
       "null"},
      {"close_native_permission_guide", {}, true, "null"},
      {"is_native_permission_guide_open", {}, true, "false"},
      {"codex_approval_modes", {}, true,
       R"({"modes":[{"id":"ask-for-approval","label":"Ask for approval","description":"Always ask to edit external files and use the internet","tone":"normal"},)"
       R"({"id":"approve-for-me","label":"Approve for me","description":"Only ask for actions detected as potentially unsafe","tone":"normal"},)"
       R"({"id":"full-access","label":"Full access","description":"Unrestricted access to the internet and any file on your computer","tone":"danger"}],"defaultId":"approve-for-me"})"},
      {"whatsapp_pairing_state", {}, true,
       R"({"paired":false,"qr_svg":null,"error":null,"relinking":false,"stopped":false,"linked":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    ShellReply reply = call(c.command, c.args.is_null() ? json::object() : c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.text, c.reply);
  }
  ShellReply guide = call("open_native_permission_guide", {{"permissions", {"accessibility", "apple-events"}}});
  EXPECT_FALSE(guide.ok);
  EXPECT_TRUE(guide.value.get<std::string>().starts_with("invalid args `permissions`")) << guide.text;
}

TEST_F(ShellCommands, KeepTheTitleBarSettingsWithoutChangingTheSnapshot) {
  auto zoom = app().state<WindowZoom>();
  for (auto [inset, kept] : std::vector<std::pair<double, double>>{{12.5, 12.5}, {-3, 0}, {0, 0}, {40, 40}}) {
    EXPECT_TRUE(call("set_titlebar_row_inset", {{"inset", inset}}).ok);
    std::lock_guard lock(zoom->mutex);
    EXPECT_EQ(zoom->titlebar_row_inset, kept) << inset;
  }
  EXPECT_TRUE(call("set_traffic_lights_visible", {{"visible", false}}).ok);
  {
    std::lock_guard lock(zoom->mutex);
    EXPECT_FALSE(zoom->traffic_lights_visible);
  }
  ShellReply snapshot = call("get_window_zoom");
  EXPECT_EQ(snapshot.value.at("titlebarHeight"), 36.0);
  EXPECT_EQ(snapshot.value.at("trafficLightInset"), 0.0);
  EXPECT_EQ(call("set_titlebar_row_inset", {{"inset", "wide"}}).value,
            json(invalid("inset", "set_titlebar_row_inset", "invalid type: string \"wide\", expected f64")));
}

TEST_F(ShellCommands, ListTheSessionsLanguagesMostPreferredFirst) {
  struct Case {
    const char* language;
    const char* all;
    const char* lang;
    json expected;
  };
  for (const Case& c : {Case{"fr_FR:de::en_US", "", "en_US.UTF-8", {"fr-FR", "de", "en-US"}},
                        Case{"", "", "pt_BR.UTF-8@latin", json::array({"pt-BR"})},
                        Case{"", "de_DE.UTF-8", "en_GB.UTF-8", json::array({"de-DE"})},
                        Case{"fr", "C", "en_US.UTF-8", json::array()}, Case{"", "", "POSIX", json::array()},
                        // A name that is not UTF-8 is left out; the others stay in their order.
                        Case{"fr\xff:de", "", "en_US.UTF-8", {"de", "en-US"}}}) {
    const std::string reply = call_in_environment(
        "get_system_languages", {{"LANGUAGE", c.language}, {"LC_ALL", c.all}, {"LC_MESSAGES", ""}, {"LANG", c.lang}});
    EXPECT_EQ(json::parse(reply, nullptr, false), c.expected) << c.language << " / " << c.all << " / " << c.lang << ": " << reply;
  }
}

TEST_F(ShellCommands, KeepTheInterfaceLanguageInItsFile) {
  const fs::path file = folders_.data_root() / "ui-locale.json";
  EXPECT_EQ(call("get_ui_locale_environment").text, R"({"effectiveLocale":"en","freshInstall":false})");
  EXPECT_EQ(call("set_ui_locale", {{"locale", "fr"}}).value, "UI locale not initialized");

  ui_locale_->load();  // the data root does not exist yet: a first run
  EXPECT_EQ(call("get_ui_locale_environment").text, R"({"effectiveLocale":"en","freshInstall":true})");
  for (const char* refused : {"FR", "fr-FR", "nl", "", "zh"}) {
    EXPECT_EQ(call("set_ui_locale", {{"locale", refused}}).value, "Unsupported UI locale") << refused;
  }
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(call("set_ui_locale", {{"locale", "fr"}}).ok);
  EXPECT_EQ(read_text(file), R"({"effectiveLocale":"fr","freshInstall":true})");
  EXPECT_EQ(call("get_ui_locale_environment").text, R"({"effectiveLocale":"fr","freshInstall":true})");
  EXPECT_EQ(ui_locale_->effective(), "fr");
  // The tray and the notifications read the application's language: the choice shows at once.
  const auto french = accounts::ui_catalog_text("fr", "Open Tavrin");
  ASSERT_TRUE(french);
  EXPECT_EQ(translate(app(), "Open Tavrin"), *french);

  // The choice already held, with its file present, writes nothing; without the file, it is written again.
  std::ofstream(file) << R"({"effectiveLocale":"fr","freshInstall":true} )";
  ASSERT_TRUE(call("set_ui_locale", {{"locale", "fr"}}).ok);
  EXPECT_EQ(read_text(file), R"({"effectiveLocale":"fr","freshInstall":true} )");
  fs::remove(file);
  ASSERT_TRUE(call("set_ui_locale", {{"locale", "fr"}}).ok);
  EXPECT_EQ(read_text(file), R"({"effectiveLocale":"fr","freshInstall":true})");

  // A later start reads the choice back and is no longer a first run; an unknown code reads as "en".
  accounts::UiLocale later;
  later.load();
  EXPECT_EQ(later.state(), (accounts::LocaleState{.effective_locale = "fr", .fresh_install = false}));
  std::ofstream(file) << R"({"effectiveLocale":"tlh","freshInstall":false})";
  accounts::UiLocale unknown;
  unknown.load();
  EXPECT_EQ(unknown.state(), (accounts::LocaleState{.effective_locale = "en", .fresh_install = false}));
}

TEST_F(ShellCommands, OpenAndCloseTheSpawnGateForAnUpdate) {
  ASSERT_TRUE(platform::check_sidecar_spawn_allowed());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("prepare_update_install").text, "null");
  }
  auto blocked = platform::check_sidecar_spawn_allowed();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "app restart or update is in progress; sidecar spawn blocked");
  EXPECT_EQ(call("finish_update_install").text, "null");
  EXPECT_TRUE(platform::check_sidecar_spawn_allowed());
}

TEST_F(ShellCommands, RestartWhenAsked) {
  EXPECT_EQ(call("relaunch_app").text, "null");
  auto outcome = app_->wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
}

TEST_F(ShellCommands, TellWhetherTheDesktopCanBeUsed) {
  // A display that is not set or cannot be opened is no screen to use, the same as the lock screen.
  for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("no-such-display")}) {
    EXPECT_EQ(call_in_environment("desktop_readiness", {{"DISPLAY", display}}),
              R"({"available":false,"idleSeconds":0,"busy":false,"reason":"The computer is locked or its screen is unavailable"})")
        << display.value_or("unset");
  }
  set_input_desktop(platform::InputDesktop{true, 0});
  const std::string busy = R"("Desktop busy: another automation is using the screen")";
  EXPECT_EQ(call("desktop_readiness").text, R"({"available":true,"idleSeconds":0,"busy":false,"reason":null})");
  {
    auto held = cua::acquire_desktop_lock();
    ASSERT_TRUE(held) << held.error().what();
    EXPECT_EQ(call("desktop_readiness").text, R"({"available":true,"idleSeconds":0,"busy":true,"reason":)" + busy + "}");
    set_input_desktop(platform::InputDesktop{false, 75});
    EXPECT_EQ(call("desktop_readiness").text,
              R"({"available":false,"idleSeconds":75,"busy":true,"reason":"The computer is locked or its screen is unavailable"})");
  }
  EXPECT_EQ(call("desktop_readiness").value.at("busy"), false);
  // The command's own test of the lock leaves it free.
  EXPECT_TRUE(cua::acquire_desktop_lock());
}

TEST_F(ShellCommands, SwitchLaunchAtLogin) {
  EXPECT_EQ(call("get_launch_at_login_enabled").text, "false");
  EXPECT_EQ(call("set_launch_at_login_enabled", {{"enabled", true}}).text, "null");
  EXPECT_EQ(call("get_launch_at_login_enabled").text, "true");
  EXPECT_EQ(call("set_launch_at_login_enabled", {{"enabled", false}}).text, "null");
  EXPECT_EQ(call("get_launch_at_login_enabled").text, "false");
  EXPECT_EQ(call("set_launch_at_login_enabled", json::object()).value,
            json(invalid("enabled", "set_launch_at_login_enabled", "command set_launch_at_login_enabled missing required key enabled")));
}

TEST_F(ShellCommands, OpenOnlyReadableRegularFilesWhereverLinksLead) {
  const fs::path docs = folders_.root() / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "notes.txt") << "hello";
  fs::create_directory_symlink(docs, folders_.root() / "linked");
  fs::create_symlink(docs / "notes.txt", docs / "alias.txt");
  // Files the read policy keeps from the opener: a launcher entry would start its program, a key is a secret.
  std::ofstream(docs / "tool.desktop") << "[Desktop Entry]\nExec=xterm\n";
  fs::create_directories(docs / ".ssh");
  fs::create_directories(docs / "folder.txt");
  std::ofstream(docs / ".ssh" / "notes.txt") << "secret";
  struct Case {
    std::string path;
    std::string failure;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"docs/notes.txt", "open_file: path must be absolute"},
      {(docs / "tool.desktop").string(), "open_file: extension not allowed (.desktop)"},
      {(docs / ".ssh" / "notes.txt").string(), "open_file: file is not readable"},
      {docs.string(), "open_file: extension not allowed (.)"},
      {(docs / "folder.txt").string(), "open_file: not a regular file"},
      {(folders_.root() / "linked" / ".ssh" / "notes.txt").string(), "open_file: file is not readable"},
      {(docs / "missing.txt").string(), "open_file: "},
      {(docs / "notes.txt").string(), ""},
      {(folders_.root() / "linked" / "notes.txt").string(), ""},
      {(docs / "alias.txt").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ShellReply reply = call("open_file", {{"path", c.path}});
    if (c.failure.empty()) {
      EXPECT_TRUE(reply.ok) << reply.text;
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.failure)) << reply.text;
    }
  }
  // The opener gets where the file really lies, also when a linked folder or a link of its own led to it.
  const std::string notes = (docs / "notes.txt").string();
  EXPECT_EQ(app().state<fw::Opener>()->opened(), (std::vector<std::string>{notes, notes, notes}));
}

TEST_F(ShellCommands, OpenTheAccountsLogFolder) {
  const fs::path logs = folders_.profile() / "logs";
  ASSERT_FALSE(fs::exists(logs));
  EXPECT_EQ(call("open_system_logs").text, "null");
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(app().state<fw::Opener>()->opened(), std::vector<std::string>{logs.string()});
}

TEST_F(ShellCommands, FindTheBrowserExtensionFolder) {
  const std::string dir = (folders_.root() / "no-manifest-here").string();
  EXPECT_EQ(call_in_environment("web_channel_extension_dir", {{"TAVRIN_EXTENSION_DIR", dir}}), json(dir).dump());
  // A value that is no Unicode text is no override: the folders beside the program are looked at.
  const std::string unset = call_in_environment("web_channel_extension_dir", {{"TAVRIN_EXTENSION_DIR", "\xff"}});
  EXPECT_TRUE(unset == "null" || unset.ends_with("browser-extension\"")) << unset;
}

// ---- Time machine data deletion ---------------------------------------------------------------------------

class TimelineDeletion : public ShellCommands {
 protected:
  // A requested deletion is never answered, since the program restarts; here the process goes on, so the
  // call is ended before the runtime stops, or it would keep the app alive past the test.
  void TearDown() override {
    restart_waits_->end_all();
    for (auto& reply : replies_) reply.wait();
    ShellCommands::TearDown();
  }
  fs::path timeline() const { return folders_.profile() / "timeline"; }
  std::shared_future<ShellReply> start_deletion() {
    return replies_.emplace_back(start("delete_timeline_data", json::object()).share());
  }

  std::vector<std::shared_future<ShellReply>> replies_;
};

TEST_F(TimelineDeletion, WritesTheMarkerAndRestarts) {
  fs::create_directories(timeline() / "data");
  fs::create_directories(timeline() / "data.deleting-1-2" / "frames");  // an earlier pass's leftover
  pause_->set(true, std::int64_t{4'000'000'000'000'000'000}, false);
  auto reply = start_deletion();
  auto outcome = app_->wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
  EXPECT_EQ(read_text(timeline() / ".timeline-delete-pending"), "pending");
  EXPECT_FALSE(fs::exists(timeline() / "data.deleting-1-2"));
  EXPECT_TRUE(fs::exists(timeline() / "data"));  // the next start detaches it
  for (const auto& entry : fs::directory_iterator(timeline())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  // Until the process ends nothing is captured, no helper starts and no export begins.
  EXPECT_TRUE(pause_->state().paused);
  EXPECT_EQ(pause_->state().pause_until, std::nullopt);
  EXPECT_FALSE(platform::check_sidecar_spawn_allowed());
  EXPECT_TRUE(app().try_state<TimelineExportState>()->closing());
  EXPECT_NE(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
}

TEST_F(TimelineDeletion, RequestedAgainWritesNothingNew) {
  fs::create_directories(timeline());
  std::ofstream(timeline() / ".timeline-delete-pending") << "earlier";
  start_deletion();
  ASSERT_TRUE(app_->wait_exit());
  EXPECT_EQ(read_text(timeline() / ".timeline-delete-pending"), "earlier");
}

TEST_F(TimelineDeletion, RefusesWhileAnExportHoldsTheLock) {
  auto export_running = app().state<TimelineExportState>()->operation_lock().try_lock();
  ASSERT_TRUE(export_running);
  ShellReply reply = call("delete_timeline_data");
  EXPECT_EQ(reply.value, "Cancel the Time Machine export before deleting data.");
  EXPECT_FALSE(fs::exists(timeline() / ".timeline-delete-pending"));
  EXPECT_TRUE(platform::check_sidecar_spawn_allowed());
}

// Makes `dir` immutable (or lets it change again), which binds root where permissions do not; false when
// the file system or our capabilities do not allow it.
bool set_immutable(const fs::path& dir, bool on) {
  // As <linux/fs.h> names them; that header clashes with glibc's mount declarations.
  constexpr unsigned long kGetFlags = _IOR('f', 1, long);
  constexpr unsigned long kSetFlags = _IOW('f', 2, long);
  constexpr int kImmutable = 0x10;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, kGetFlags, &flags) == 0;
  flags = on ? flags | kImmutable : flags & ~kImmutable;
  done = done && ::ioctl(fd, kSetFlags, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_F(TimelineDeletion, LeavesEverythingAsItWasWhileOldDataCannotBeRemoved) {
  const fs::path stuck = timeline() / "data.deleting-9-9";
  fs::create_directories(stuck / "locked");
  std::ofstream(stuck / "locked" / "frame.jpg") << "x";
  const bool root = ::geteuid() == 0;
  if (root) {
    if (!set_immutable(stuck / "locked", true)) {
      TAVRIN_PEER_MISSING("as root only an immutable folder holds old data, and this file system or the "
                          "capabilities (CAP_LINUX_IMMUTABLE) refuse the attribute");
    }
  } else {
    fs::permissions(stuck / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  const CapturePauseState before = pause_->set(true, std::int64_t{4'000'000'000'000'000'000}, false);

  ShellReply reply = call("delete_timeline_data");
  if (root) {
    ASSERT_TRUE(set_immutable(stuck / "locked", false));
  } else {
    fs::permissions(stuck / "locked", fs::perms::owner_all);
  }
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Previous Time machine data cleanup is still pending: " + stuck.string() + ": " +
                             (root ? "Operation not permitted" : "Permission denied"));
  EXPECT_FALSE(fs::exists(timeline() / ".timeline-delete-pending"));
  EXPECT_EQ(pause_->state(), before);
  EXPECT_TRUE(platform::check_sidecar_spawn_allowed());
  // The lock was let go: another request is not refused as busy.
  EXPECT_TRUE(app().state<TimelineExportState>()->operation_lock().try_lock());
}

// ---- Account commands -------------------------------------------------------------------------------------

class AccountCommands : public ShellCommands {
 protected:
  // The lock on the personal credentials, taken in the test's data root and kept with the application.
  void own_the_credentials() {
    auto owner = std::make_shared<accounts::CredentialOwner>();
    ASSERT_TRUE(owner->init(std::chrono::milliseconds(0)));
    app_->handle().manage(owner);
  }
  void write_marker(const std::string& text) {
    fs::create_directories(folders_.data_root());
    std::ofstream(folders_.data_root() / "unconfirmed-personal-logout") << text;
  }
};

TEST_F(AccountCommands, AnswerOnlyInTheCredentialOwner) {
  app_->handle().manage(std::make_shared<accounts::CredentialOwner>());  // holds no lock
  write_marker("d3b07384-d113-4ec4-8a9e-6d5d1b6f1e0a");
  for (const char* command : {"personal_cloud_status", "acknowledge_unconfirmed_logout"}) {
    EXPECT_EQ(call(command, {{"id", "d3b07384-d113-4ec4-8a9e-6d5d1b6f1e0a"}}).value,
              "The main Tavrin app must be running for managed cloud access");
  }
  EXPECT_TRUE(fs::exists(folders_.data_root() / "unconfirmed-personal-logout"));
}

TEST_F(AccountCommands, ReportWhatTheSignOutLeftOnDisk) {
  own_the_credentials();
  // No current-user.json names the account: this device cannot be enrolled for it.
  EXPECT_EQ(call("personal_cloud_status").text, R"({"enrolled":false,"pendingLogout":false,"unconfirmedLogout":null})");

  fs::create_directories(folders_.data_root() / "pending-personal-logout");
  std::ofstream(folders_.data_root() / "pending-personal-logout" / "notes.txt") << "x";
  fs::create_directories(folders_.data_root() / "pending-personal-logout" / "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(call("personal_cloud_status").value.at("pendingLogout"), false);
  std::ofstream(folders_.data_root() / "pending-personal-logout" / "6f9619ff-8b86-4d01-b42d-00cf4fc964ff") << "";
  EXPECT_EQ(call("personal_cloud_status").value.at("pendingLogout"), true);
  fs::remove_all(folders_.data_root() / "pending-personal-logout");
  fs::create_directories(folders_.data_root() / "pending-personal-clear");
  std::ofstream(folders_.data_root() / "pending-personal-clear" / "not an id") << "";
  EXPECT_EQ(call("personal_cloud_status").value.at("pendingLogout"), false);
  std::ofstream(folders_.data_root() / "pending-personal-clear" / "tester") << "";
  EXPECT_EQ(call("personal_cloud_status").value.at("pendingLogout"), true);

  const std::string id = "d3b07384-d113-4ec4-8a9e-6d5d1b6f1e0a";
  write_marker(id);
  EXPECT_EQ(call("personal_cloud_status").value.at("unconfirmedLogout"), id);
  // Only the notice that was shown is cleared: another id, even by a line end, leaves it.
  for (const std::string& other : {id + "\n", std::string("6f9619ff-8b86-4d01-b42d-00cf4fc964ff")}) {
    EXPECT_EQ(call("acknowledge_unconfirmed_logout", {{"id", other}}).text, "null");
    EXPECT_TRUE(fs::exists(folders_.data_root() / "unconfirmed-personal-logout"));
  }
  EXPECT_EQ(call("acknowledge_unconfirmed_logout", {{"id", id}}).text, "null");
  EXPECT_FALSE(fs::exists(folders_.data_root() / "unconfirmed-personal-logout"));
  EXPECT_EQ(call("acknowledge_unconfirmed_logout", {{"id", id}}).text, "null");
  EXPECT_EQ(call("personal_cloud_status").value.at("unconfirmedLogout"), nullptr);

  fs::remove_all(folders_.data_root() / "pending-personal-clear");
  fs::create_directories(folders_.data_root() / "unconfirmed-personal-logout");  // a folder cannot be read
  EXPECT_EQ(call("personal_cloud_status").value, "Cannot read cloud sign-out status");
}

TEST_F(AccountCommands, TellEnrolmentFromTheStoredCredential) {
  own_the_credentials();
  ASSERT_TRUE(accounts::write_current_user(std::string(shell_testing::kTestAccount)));
  (void)database::initialize_sqlite();  // the program's start-up does this before any database opens
  // The account's database, kept with the application as the desktop start-up keeps it.
  auto opened = test::open_account_database();
  ASSERT_TRUE(opened) << opened.error().what();
  app_->handle().manage(std::make_shared<database::app::OpenedAppDatabase>(*opened));
  const auto store = std::make_shared<database::app::AppSecretStore>(*opened);
  const std::string user = R"({"user":{"id":"tester"},"verified_at":5)";
  const std::string cloud = R"(,"cloud":{"key":{"material":{"Software":"m"},"public_xy":"p"},)"
                            R"("session_id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","refresh_token":"r",)"
                            R"("revocation_handle":"h","rotation_pending":false)";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"{not a record", false},
      {user + "}", false},
      {user + cloud + R"(,"key_lost":true}})", false},
      {user + cloud + "}}", true},
  };
  for (const auto& [stored, enrolled] : cases) {
    SCOPED_TRACE(stored.value_or("(none)"));
    if (stored) {
      ASSERT_TRUE(run_current_thread(store->set_secret("auth.tavrin", *stored)));
    } else {
      ASSERT_TRUE(run_current_thread(store->remove_secret("auth.tavrin")));
    }
    EXPECT_EQ(call("personal_cloud_status").value.at("enrolled"), enrolled);
  }
}

TEST_F(AccountCommands, RestartIntoTheNewAccountOnceAnExportHasStopped) {
  std::mutex mutex;
  std::vector<json> events;
  const auto listener = app().listen("account-transition", [&](const json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(payload);
  });
  auto export_running = app().state<TimelineExportState>()->operation_lock().try_lock();
  ASSERT_TRUE(export_running);
  auto reply = start("retry_account_restart", json::object());
  // The transition waits for the export, which it has told to stop.
  ASSERT_TRUE(fw::testing::eventually([this] { return app().try_state<TimelineExportState>()->closing(); }, std::chrono::seconds(5)));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
  }
  export_running.reset();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get().text, "null");
  auto outcome = app_->wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
  EXPECT_TRUE(replay_flags_->stop.load());
  EXPECT_FALSE(platform::check_sidecar_spawn_allowed());
  app().unlisten(listener);
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, std::vector<json>{nullptr});
}

// ---- Sign-in links among launch arguments -----------------------------------------------------------------

TEST(SignInLinks, AreRecognisedBySchemeHostAndPath) {
  for (const char* url : {"ai.tavrin://oauth/callback?code=c&state=s", "AI.TAVRIN://oauth/callback/",
                          "ai.tavrin://oauth/callback//#x", "ai.tavrin://oauth/callback"}) {
    EXPECT_TRUE(auth::is_sign_in_callback_url(url)) << url;
  }
  for (const char* url : {"ai.tavrin://oauth/callbacks", "ai.tavrin://other/callback", "ai.tavrin:oauth/callback",
                          "https://oauth/callback", "ai.tavrin://oauth", "ai.tavrin://oauth/Callback", "ai.tavrin://OAUTH/callback", ""}) {
    EXPECT_FALSE(auth::is_sign_in_callback_url(url)) << url;
  }
}

}  // namespace
}  // namespace tavrin::app::commands
