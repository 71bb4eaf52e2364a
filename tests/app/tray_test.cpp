#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "analytics/analytics.hpp"
#include "app/capture_pause.hpp"
#include "capture/timeline_capture.hpp"
#include "app/window_zoom.hpp"
#include "app_test_support.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "app/computer_use.hpp"
#include "cua/recording_draft/store.hpp"
#include "cua/workflows.hpp"
#include "platform/app_icon.hpp"
#include "platform/file_lock.hpp"
#include "support/odd_files.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/notifications.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using fw::MenuItem;
using shell_testing::Folders;

class FakeLaunchStore : public fw::LaunchAtLoginStore {
 public:
  Result<bool> is_enabled() override {
    if (read_failure) return fail(*read_failure);
    return enabled;
  }
  Status enable(const std::vector<std::string>&) override {
    enabled = true;
    return {};
  }
  Status disable() override {
    enabled = false;
    return {};
  }
  bool enabled = false;
  std::optional<std::string> read_failure;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::sign_in_test_account();
    fw::AppConfig config;
    fw::WindowConfig main;
    main.visible = false;
    config.windows.push_back(main);
    fw::AppBuilder builder(std::move(config));
    auto broker = cua::new_computer_use_broker_state(threads_);
    if (keeps_titles()) builder.manage(std::make_shared<cua::WorkflowTitleCache>());
    before_install();
    builder.bridge(false)
        .executor(folders_.executor())
        .manage(std::make_shared<WindowZoom>())
        .manage(pause_)
        .manage(capture_)
        .manage(broker)
        .manage(new_computer_use_overlay_state(builder.handle(), broker, threads_, {}))
        .plugin(fw::notification_plugin())
        .plugin(fw::autostart_plugin({}, store_))
        .on_window_event(handle_window_event);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    running_.emplace(std::move(*built));
    app_ = running_->handle();
    ASSERT_TRUE(install_tray(app_));
  }

  // The desktop program's tray reads workflow titles off the main thread, into a cache.
  virtual bool keeps_titles() const { return false; }
  virtual void before_install() {}

  fw::Menu menu() const { return app_.tray_by_id(kTrayId)->snapshot()->menu; }
  std::vector<std::string> notified() const {
    std::vector<std::string> bodies;
    for (const auto& n : app_.state<fw::Notifications>()->shown()) bodies.push_back(n.body);
    return bodies;
  }
  void click(const std::string& id) {
    running_->on_main([&] { handle_tray_menu_event(app_, fw::MenuEvent{std::string(kTrayId), id}); });
  }

  Folders folders_;
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::shared_ptr<CapturePauseCell> pause_ = std::make_shared<CapturePauseCell>();
  std::shared_ptr<capture::CaptureState> capture_ = std::make_shared<capture::CaptureState>();
  std::shared_ptr<FakeLaunchStore> store_ = std::make_shared<FakeLaunchStore>();
  std::optional<shell_testing::RunningApp> running_;
  fw::AppHandle app_{nullptr};
};

TEST_F(Tray, TheFirstMenuShowsWhatThisBuildCanDo) {
  auto snapshot = app_.tray_by_id(kTrayId)->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tooltip, "Tavrin");
  ASSERT_TRUE(snapshot->icon);
  EXPECT_EQ(snapshot->icon->width, 300u);
  EXPECT_EQ(snapshot->icon->height, 300u);
  // Named for the desktop's icon theme, where both icons now are.
  EXPECT_EQ(snapshot->icon_name, "tavrin");
  for (const char* name : {"tavrin", "tavrin-dark"}) {
    EXPECT_TRUE(fs::is_regular_file(*platform::user_icon_theme_dir() / "hicolor" / "256x256" / "apps" /
                                    (std::string(name) + ".png")))
        << name;
  }
  // The Time machine shows the program's own icon beside its name: the theme's 128 x 128 one.
  auto themed = read_file(*platform::user_icon_theme_dir() / "hicolor" / "128x128" / "apps" / "tavrin.png");
  ASSERT_TRUE(themed) << themed.error().what();
  EXPECT_EQ(program_icon_png(), std::optional<std::string>(*themed));
  const fw::Menu expected{{
      MenuItem::item("show", "Open Tavrin"),
      MenuItem::separator(),
      MenuItem::item("timeline-start", "Start Time machine"),
      MenuItem::separator(),
      MenuItem::item("record-start", "Record Workflow"),
      MenuItem::submenu("Replay Workflow", {MenuItem::item("replay-no-workflows", "No Workflows", false)}),
      MenuItem::separator(),
      MenuItem::item("autostart-toggle", "Enable Launch at Login"),
      MenuItem::separator(),
      MenuItem::item("quit", "Exit"),
  }};
  EXPECT_EQ(snapshot->menu, expected);
}

// Recordings synthesised under one name and saved with titles of their own are told apart in the
// Replay submenu by those titles.
TEST_F(Tray, SavedRecordingsAreListedByTheTitlesTheyWereSavedWith) {
  cua::RecordingDraftState drafts;
  drafts.loaded = true;
  const char* ids[] = {"0b8a7c36-8f0e-4c1e-9a4e-5b7f7e1c2d3a", "1c9b8d47-9f1f-4d2f-8b5f-6c8f8f2d3e4b"};
  const char* titles[] = {"Morning note", "Evening note"};
  for (int i = 0; i < 2; ++i) {
    cua::StoredDraft stored = cua::new_stored_draft(ids[i], "", false);
    stored.draft.phase = cua::DraftPhase::review;
    stored.draft.preview = cua::RecordingPreview{.name = "mousepad-document", .body = "1. Type",
                                                 .sidecar = cua::ReplayWorkflow{.name = "mousepad-document",
                                                                                .display_title = "mousepad-document"}};
    drafts.open_draft = stored;
    auto saved = cua::save_open_draft(drafts, ids[i], 0, std::string_view(titles[i]));
    ASSERT_TRUE(saved) << saved.error().what();
  }
  running_->on_main([&] { refresh_tray_menu(app_); });
  std::vector<std::string> entries;
  for (const MenuItem& item : menu().items) {
    for (const MenuItem& child : item.items) {
      if (child.id.starts_with("replay-workflow:")) entries.push_back(child.text);
    }
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Replay Evening note", "Replay Morning note"}));
}

// Workflows saved before the program starts: the tray the program builds at start-up reads their titles
// off the main thread.
class TrayAtStartUp : public Tray {
 protected:
  bool keeps_titles() const override { return true; }
  void before_install() override {
    cua::RecordingDraftState drafts;
    drafts.loaded = true;
    cua::StoredDraft stored = cua::new_stored_draft("2d0c9e58-a02a-4e3a-9c6a-7d9a9a3e4f5c", "", false);
    stored.draft.phase = cua::DraftPhase::review;
    stored.draft.preview = cua::RecordingPreview{.name = "mousepad-document", .body = "1. Type",
                                                 .sidecar = cua::ReplayWorkflow{.name = "mousepad-document",
                                                                                .display_title = "mousepad-document"}};
    drafts.open_draft = stored;
    auto saved = cua::save_open_draft(drafts, stored.draft.id, 0, std::string_view("Grüße 👋 morning"));
    if (!saved) saved_failure_ = saved.error().what();
  }
  std::optional<std::string> saved_failure_;
};

// The titles come in once they are read, even when the reading ends before the tray is there to show them.
TEST_F(TrayAtStartUp, ShowsTheTitlesOfTheWorkflowsSavedBefore) {
  ASSERT_EQ(saved_failure_, std::nullopt);
  auto replay_texts = [&] {
    std::vector<std::string> texts;
    for (const MenuItem& item : menu().items) {
      for (const MenuItem& child : item.items) {
        if (child.id.starts_with("replay-workflow:")) texts.push_back(child.text);
      }
    }
    return texts;
  };
  EXPECT_TRUE(shell_testing::eventually([&] { return replay_texts() == std::vector<std::string>{"Replay Grüße 👋 morning"}; }));
  EXPECT_EQ(replay_texts(), std::vector<std::string>{"Replay Grüße 👋 morning"});
}

TEST_F(Tray, TogglesLaunchAtLoginAndSaysSo) {
  click("autostart-toggle");
  EXPECT_TRUE(store_->enabled);
  EXPECT_EQ(menu().find("autostart-toggle")->text, "Disable Launch at Login");
  click("autostart-toggle");
  EXPECT_FALSE(store_->enabled);
  EXPECT_EQ(notified(), (std::vector<std::string>{"Launch at login enabled.", "Launch at login disabled."}));
  EXPECT_TRUE(status::status_cell_healthy("notifications"));

  store_->read_failure = "no autostart folder";
  refresh_tray_menu(app_);
  EXPECT_EQ(menu().find("autostart-toggle")->text, "Launch at Login Unavailable");
  click("autostart-toggle");
  EXPECT_EQ(notified().back(), "Launch at login state could not be read.");
}

TEST_F(Tray, StartingTheTimeMachineWithoutMemorySaysItCouldNotStart) {
  click("timeline-start");
  EXPECT_EQ(notified(), (std::vector<std::string>{"Time machine recording could not start."}));
  EXPECT_EQ(menu().find("timeline-start")->text, "Start Time machine");
}

TEST_F(Tray, ADesktopThatRefusesANotificationKeepsItsRecordAndCountsTheFailure) {
  // The test's folders name no session bus.
  app_.manage(std::make_shared<platform::DesktopNotifier>());
  show_desktop_notification(app_, kNotificationTitle, "An automation finished. Open Tavrin for details.");
  EXPECT_EQ(notified().back(), "An automation finished. Open Tavrin for details.") << "the record stays inspectable";
  EXPECT_FALSE(status::status_cell_healthy("notifications"));
}

TEST_F(Tray, TheMainWindowCountsAsFocusedOnlyOnceItHasTheFocus) {
  EXPECT_FALSE(main_window_is_focused(app_));
  auto window = main_window(app_);
  ASSERT_TRUE(window);
  running_->on_main([&] { ASSERT_TRUE(window->set_focus()); });
  EXPECT_TRUE(main_window_is_focused(app_));
}

TEST_F(Tray, TimedPausesEndWhereTheyShouldAndAreCounted) {
  auto analytics = std::make_shared<analytics::AnalyticsState>();
  analytics->client = *analytics::AnalyticsClient::create({});  // keeps what it is given
  app_.manage(analytics);
  const std::int64_t before = now_epoch_ns();
  click("timeline-pause-24h");
  const std::int64_t after = now_epoch_ns();
  auto pause = pause_->state();
  ASSERT_TRUE(pause.paused);
  ASSERT_TRUE(pause.pause_until);
  EXPECT_GE(*pause.pause_until, before + 86'400'000'000'000);
  EXPECT_LE(*pause.pause_until, after + 86'400'000'000'000);
  EXPECT_TRUE(fs::exists(folders_.profile() / "data" / "timeline-pause.json"));

  click("timeline-pause-manual");
  EXPECT_FALSE(pause_->state().pause_until);
  click("timeline-resume");
  EXPECT_FALSE(pause_->state().paused);

  auto state = app_.state<analytics::AnalyticsState>();
  std::vector<std::string> durations;
  for (const auto& event : state->client->queued()) {
    EXPECT_EQ(event.name, "timemachine_capture_toggled");
    EXPECT_EQ(event.properties["outcome"], "success");
    durations.push_back(event.properties["action"].get<std::string>() + ":" +
                        event.properties["pause_duration"].get<std::string>());
  }
  EXPECT_EQ(durations, (std::vector<std::string>{"pause:24h", "pause:indefinite", "resume:none"}));
  EXPECT_EQ(notified(), (std::vector<std::string>{"Time machine recording paused.", "Time machine recording paused.",
                                                  "Time machine recording resumed."}));
}

TEST_F(Tray, ResumesATimedPauseOnlyOnceItsEndHasPassed) {
  pause_->set(true, now_epoch_ns() + 1'000'000'000, false);
  resume_capture(app_, true);
  EXPECT_TRUE(pause_->state().paused);
  pause_->set(true, now_epoch_ns() - 1, false);
  resume_capture(app_, true);
  EXPECT_FALSE(pause_->state().paused);
  EXPECT_EQ(notified(), std::vector<std::string>{"Time machine recording resumed."});
}

TEST_F(Tray, APauseThatEndedWhileTheProgramWasClosedEndsAtOnce) {
  const std::int64_t ended = now_epoch_ns() - 5'000'000'000;
  pause_->set(true, ended, true);
  run_current_thread(watch_pause_expiry(app_, ended));
  EXPECT_FALSE(pause_->state().paused);
  EXPECT_EQ(notified(), std::vector<std::string>{"Time machine recording resumed."});
  EXPECT_NE(read_file(folders_.profile() / "data" / "timeline-pause.json")->find("\"paused\": false"),
            std::string::npos);

  // A watcher whose pause was lifted meanwhile ends without a word.
  run_current_thread(watch_pause_expiry(app_, ended));
  EXPECT_EQ(notified().size(), 1u);
}

TEST_F(Tray, ASessionCountsOnlyWhileAnotherHolderLocksItsFile) {
  const fs::path dir = folders_.profile() / "cache" / "ipc";
  fs::create_directories(dir);
  const fs::path lock_file = dir / "tavrin-record-active.lock";
  EXPECT_FALSE(workflow_session_active(cua::WorkflowSessionKind::record)) << "no file";
  {
    auto held = platform::FileLock::acquire(lock_file);
    ASSERT_TRUE(held);
    EXPECT_TRUE(workflow_session_active(cua::WorkflowSessionKind::record));
    EXPECT_FALSE(workflow_session_active(cua::WorkflowSessionKind::replay));
    refresh_tray_menu(app_);
    EXPECT_NE(menu().find("record-stop"), nullptr);
    EXPECT_EQ(menu().find("replay-no-workflows"), nullptr) << "no replay entry while recording";

    click("record-stop");
    EXPECT_EQ(*read_file(dir / "tavrin-record-stop"), "stop");
    EXPECT_EQ(notified().back(), "Workflow recording stop requested.");
  }
  EXPECT_FALSE(workflow_session_active(cua::WorkflowSessionKind::record)) << "a file nobody locks";
}

TEST_F(Tray, NoSessionRunsWhereTheLockFileIsNotARegularFile) {
  // The tray asks at start-up on the main thread: a FIFO here must not stop it on open, and a link must
  // not lend the session state of the file it points at.
  const fs::path lock_file = folders_.profile() / "cache" / "ipc" / "tavrin-record-active.lock";
  for (test::OddFile kind : test::odd_files()) {
    test::make_odd_file(lock_file, kind);
    std::optional<platform::FileLock> target_held;
    if (kind == test::OddFile::link) {
      auto held = platform::FileLock::acquire(fs::read_symlink(lock_file));
      ASSERT_TRUE(held);
      target_held.emplace(std::move(*held));
    }
    EXPECT_FALSE(workflow_session_active(cua::WorkflowSessionKind::record)) << test::odd_file_name(kind);
  }
  refresh_tray_menu(app_);
  EXPECT_EQ(menu().find("record-stop"), nullptr);
}

TEST_F(Tray, ClosingTheMainWindowHidesItWhileTheTrayExists) {
  auto window = *app_.get_window("main");
  ASSERT_TRUE(window.show());
  running_->on_main([&] { EXPECT_TRUE(window.close()); });
  EXPECT_TRUE(shell_testing::eventually([&] { return !*window.is_visible(); }));
  EXPECT_TRUE(app_.get_window("main").has_value());
}

TEST_F(Tray, FollowsTheDesktopThemeAndRevealsOnADoubleClick) {
  running_->on_main([&] { app_.set_theme(fw::Theme::Dark); });
  EXPECT_TRUE(shell_testing::eventually(
      [&] { return app_.tray_by_id(kTrayId)->snapshot()->icon == *tray_icon_image(fw::Theme::Dark); }));
  EXPECT_NE(*tray_icon_image(fw::Theme::Dark), *tray_icon_image(fw::Theme::Light));
  EXPECT_EQ(app_.tray_by_id(kTrayId)->snapshot()->icon_name, "tavrin-dark");

  ASSERT_TRUE(init_window_zoom(app_, std::chrono::hours(1)));
  auto window = *app_.get_window("main");
  handle_tray_icon_event(app_, fw::TrayIconEvent{std::string(kTrayId), fw::TrayIconEvent::Kind::Click});
  handle_tray_icon_event(app_, fw::TrayIconEvent{std::string(kTrayId), fw::TrayIconEvent::Kind::DoubleClick,
                                                 fw::MouseButton::Left});
  EXPECT_FALSE(*window.is_visible()) << "the request waits for the interface";
  ASSERT_TRUE(mark_interface_ready(app_));
  EXPECT_TRUE(*window.is_visible());
  EXPECT_TRUE(*window.is_focused());
}

TEST_F(Tray, QuitAsksTheApplicationToExit) {
  click("quit");
  auto outcome = running_->wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
}

}  // namespace
}  // namespace tavrin::app
