// The Time machine export commands as the export dialog drives them: the status through picking,
// cancel and failure, the one-export lock, the closing flag, and a run on a fresh timeline; and the
// activity summaries' switch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_test_support.hpp"
#include "app/capture_pause.hpp"
#include "app/commands/dispatch.hpp"
#include "app/timeline_export.hpp"
#include "capture/timeline_capture.hpp"
#include "database/engine/engine.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/vec.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "core/time.hpp"
#include "platform/framework/harness.hpp"
#include "support/log_capture.hpp"
#include "support/run_on.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::app::commands {
namespace {

namespace fw = platform::framework;
using nlohmann::json;

// A save dialog that stays open until the test answers it.
struct ScriptedDialog {
  std::mutex mutex;
  std::vector<std::string> names;  // default file names asked with
  std::promise<Result<std::optional<std::string>>> answer;
  std::shared_future<Result<std::optional<std::string>>> pending = answer.get_future().share();
  std::promise<void> shown;
  std::future<void> opened = shown.get_future();
  std::atomic<bool> closed{false};  // by the program's stop
};

class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::sign_in_test_account();
    ASSERT_TRUE(database::engine::initialize_engine());
    (void)database::register_vec_extension();
    runtime_.start(2);
    fw::AppBuilder builder(fw::testing::main_window_config());
    TimelineExportServices services;
    // The dialog the test holds at the moment it opens: a test may script one after another.
    services.save_dialog = [this](const std::string& name, std::stop_token stop) {
      const std::shared_ptr<ScriptedDialog> dialog = dialog_;
      {
        std::lock_guard lock(dialog->mutex);
        dialog->names.push_back(name);
      }
      dialog->shown.set_value();
      // Closed by the program: the dialog goes as if dismissed.
      std::stop_callback closing(stop, [dialog] {
        dialog->closed = true;
        try {
          // GCC 12 at -O1 takes the destruction of this empty optional for a read of a string never built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
          dialog->answer.set_value(std::optional<std::string>{});
#pragma GCC diagnostic pop
        } catch (const std::future_error&) {
          // answered already
        }
      });
      return dialog->pending.get();
    };
    services.reveal = [revealed = revealed_](const std::filesystem::path& file) -> Status {
      std::lock_guard lock(revealed->mutex);
      revealed->files.push_back(file);
      return {};
    };
    exports_ = std::make_shared<TimelineExportState>(std::move(services));
    builder.manage(exports_);
    builder.manage(std::make_shared<capture::CaptureState>()).manage(std::make_shared<CapturePauseCell>());
    builder.bridge(false).executor(runtime_.executor()).invoke_handler(dispatch_desktop_command);
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    app_.emplace(std::move(*app));
  }
  void TearDown() override {
    app_.reset();
    runtime_.stop();
  }

  std::future<std::pair<bool, json>> start(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto future = promise->get_future();
    app_->handle().invoke(command, args, [promise](bool ok, const nlohmann::ordered_json& value) {
      promise->set_value({ok, json(value)});
    });
    return future;
  }
  std::pair<bool, json> call(const std::string& command, const json& args = json::object()) {
    auto future = start(command, args);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " got no reply";
      return {};
    }
    return future.get();
  }
  static json range(std::int64_t end_ms) {
    const std::string end = format_rfc3339(end_ms);
    return {{"range", {{"preset", "all"}, {"end", end}, {"cutoff", end}, {"timeZone", "UTC"}, {"endOffsetMinutes", 0}}}};
  }
  json status() { return call("get_timeline_export_status").second; }

  struct Revealed {
    std::mutex mutex;
    std::vector<std::filesystem::path> files;
  };
  std::vector<std::filesystem::path> revealed() {
    std::lock_guard lock(revealed_->mutex);
    return revealed_->files;
  }

  shell_testing::Folders folders_;
  std::shared_ptr<ScriptedDialog> dialog_ = std::make_shared<ScriptedDialog>();
  std::shared_ptr<Revealed> revealed_ = std::make_shared<Revealed>();
  Runtime runtime_;
  std::shared_ptr<TimelineExportState> exports_;
  std::optional<fw::testing::RunningApp> app_;
};

TEST_F(ExportCommands, CancelEndsTheWaitForTheDialog) {
  EXPECT_EQ(status(), json({{"state", "idle"}}));
  EXPECT_EQ(call("reveal_timeline_export"), std::make_pair(false, json("No saved export is available.")));
  EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms() + 60'000)),
            std::make_pair(false, json("Choose a valid export period.")));
  EXPECT_EQ(status(), json({{"state", "idle"}}));

  auto first = start("start_timeline_export", range(now_epoch_ms()));
  dialog_->opened.wait();
  EXPECT_EQ(status(), json({{"state", "picking"}}));
  EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms())),
            std::make_pair(false, json("Another Time Machine operation is in progress.")));
  EXPECT_EQ(status(), json({{"state", "picking"}}));
  EXPECT_EQ(call("cancel_timeline_export"), std::make_pair(true, json(nullptr)));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), std::make_pair(true, json({{"state", "cancelled"}})));
  {
    std::lock_guard lock(dialog_->mutex);
    EXPECT_EQ(dialog_->names, std::vector<std::string>{"Time-Machine_all_to_" + format_rfc3339(now_epoch_ms()).substr(0, 10) + ".zip"});
  }
  // The dialog answers after the cancel: nothing is written, and the lock is free again.
  dialog_->answer.set_value(std::optional<std::string>((folders_.root() / "late.zip").string()));
  EXPECT_FALSE(std::filesystem::exists(folders_.root() / "late.zip"));
  EXPECT_TRUE(exports_->operation_lock().try_lock());
}

// The quit while the dialog is open: the export ends cancelled, the dialog is closed and its thread joined.
TEST_F(ExportCommands, TheClosingClosesAnOpenDialogAndJoinsItsThread) {
  auto first = start("start_timeline_export", range(now_epoch_ms()));
  dialog_->opened.wait();
  ASSERT_TRUE(test::eventually([] {
    const std::vector<std::string> names = test::other_thread_names();
    return std::find(names.begin(), names.end(), "export-dialog") != names.end();
  }));
  test::run_on(runtime_, close_and_wait_timeline_exports(app_->handle()));
  EXPECT_TRUE(dialog_->closed.load());
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), std::make_pair(true, json({{"state", "cancelled"}})));
  EXPECT_TRUE(test::eventually([] {
    const std::vector<std::string> names = test::other_thread_names();
    return std::find(names.begin(), names.end(), "export-dialog") == names.end();
  }, std::chrono::seconds(1))) << "the dialog's thread outlived the closing";
  EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms())), std::make_pair(false, json("Tavrin is closing.")));
}

TEST_F(ExportCommands, DialogAnswersDecideTheOutcome) {
  struct Case {
    Result<std::optional<std::string>> answer;
    bool ok;
    json reply;
    json status;
  };
  const Case cases[] = {
      {std::optional<std::string>{}, true, {{"state", "cancelled"}}, {{"state", "cancelled"}}},
      {fail("no dialog"), false, "The save dialog closed unexpectedly.",
       {{"state", "failed"}, {"error", "The save dialog closed unexpectedly."}}},
      {std::optional<std::string>("file://server/share/x.zip"), false, "Choose a local ZIP file.",
       {{"state", "failed"}, {"error", "Choose a local ZIP file."}}},
      {std::optional<std::string>("smb://server/share/x.zip"), false, "Choose a local ZIP file.",
       {{"state", "failed"}, {"error", "Choose a local ZIP file."}}},
      // A NUL would cut the name short where the file is made: "x" instead of "x<NUL>.zip".
      {std::optional<std::string>("file:///tmp/x%00.zip"), false, "Choose a local ZIP file.",
       {{"state", "failed"}, {"error", "Choose a local ZIP file."}}},
  };
  for (const Case& c : cases) {
    dialog_ = std::make_shared<ScriptedDialog>();
    TearDown();
    SetUp();
    dialog_->answer.set_value(c.answer);
    EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms())), std::make_pair(c.ok, c.reply));
    EXPECT_EQ(status(), c.status);
  }
}

// A dialog that cannot be shown (no portal, no zenity) answers the user's short sentence; the log says which
// dialog failed and what shows one.
TEST_F(ExportCommands, ADialogThatCannotBeShownIsLoggedWithWhatShowsOne) {
  auto capture = std::make_shared<test::LogCapture>();
  LogOptions options;
  options.console = false;
  options.writers = {capture};
  ASSERT_TRUE(init_logging(options));
  dialog_->answer.set_value(fail("the save dialog could not start zenity: No such file or directory"));
  EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms())),
            std::make_pair(false, json("The save dialog closed unexpectedly.")));
  shutdown_logging();
  const std::vector<std::string> lines = capture->lines();
  const bool named = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("could not start zenity: No such file or directory") != std::string::npos &&
           line.find("apt install zenity") != std::string::npos;
  });
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

TEST_F(ExportCommands, AnEmptyTimelineEndsEmptyAndClosingRefusesStarts) {
  dialog_->answer.set_value(std::optional<std::string>((folders_.root() / "home" / "export.zip").string()));
  EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms())), std::make_pair(true, json({{"state", "empty"}})));
  EXPECT_FALSE(std::filesystem::exists(folders_.root() / "home" / "export.zip"));
  EXPECT_EQ(call("reveal_timeline_export"), std::make_pair(false, json("No saved export is available.")));
  close_timeline_exports(app_->handle());
  EXPECT_EQ(call("start_timeline_export", range(now_epoch_ms())), std::make_pair(false, json("Tavrin is closing.")));
  EXPECT_EQ(status(), json({{"state", "empty"}}));
}

// A period whose date-time does not read is a malformed argument, refused as the decoder refuses one
// (a preset outside the list here), before any dialog opens.
TEST_F(ExportCommands, AnUnreadableDateTimeIsAMalformedArgument) {
  for (const char* command : {"preview_timeline_export", "start_timeline_export"}) {
    json unknown = range(now_epoch_ms());
    unknown["range"]["preset"] = "year";
    const auto refused_preset = call(command, unknown);
    EXPECT_FALSE(refused_preset.first);
    EXPECT_TRUE(refused_preset.second.get<std::string>().starts_with(
        std::string("invalid args `range` for command `") + command + "`: unknown variant `year`"))
        << refused_preset.second;
    json unreadable = range(now_epoch_ms());
    unreadable["range"]["end"] = "yesterday";
    const auto refused_time = call(command, unreadable);
    EXPECT_FALSE(refused_time.first);
    const std::string text = refused_time.second.get<std::string>();
    EXPECT_TRUE(text.starts_with(std::string("invalid args `range` for command `") + command + "`: ")) << text;
    EXPECT_NE(text.find("yesterday"), std::string::npos) << text;
  }
  EXPECT_TRUE(dialog_->names.empty());
  EXPECT_EQ(status(), json({{"state", "idle"}}));
}

// "Show in folder" shows the last export that was saved: a later failed one leaves it, a later saved one
// replaces it. The preview counts while an export waits for its dialog and leaves its status alone.
TEST_F(ExportCommands, RevealShowsTheLastSavedExport) {
  {
    Result<database::DatabaseHandle> db = run_current_thread(database::recall::open_timeline_database());
    ASSERT_TRUE(db) << db.error().what();
    Status added = db->call_blocking([](database::Connection& c) {
      return c.exec("INSERT INTO frames (id, timestamp, app_name, window_name, full_text) "
                    "VALUES (1, '2026-03-01T10:00:00+00:00', 'Editor', 'notes', 'hello')");
    });
    ASSERT_TRUE(added) << added.error().what();
  }
  const std::filesystem::path home = folders_.root() / "home";
  std::filesystem::create_directories(home / "folder.zip");
  const auto export_to = [&](const std::filesystem::path& file) {
    dialog_ = std::make_shared<ScriptedDialog>();
    dialog_->answer.set_value(std::optional<std::string>(file.string()));
    return call("start_timeline_export", range(now_epoch_ms()));
  };

  const auto first = export_to(home / "first.zip");
  ASSERT_TRUE(first.first) << first.second;
  EXPECT_EQ(first.second["state"], "saved");
  EXPECT_EQ(first.second["counts"]["frames"], 1);
  EXPECT_EQ(export_to(home / "folder.zip"),
            std::make_pair(false, json("Choose a ZIP file in a writable folder.")));
  EXPECT_EQ(call("reveal_timeline_export"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(revealed(), std::vector<std::filesystem::path>{home / "first.zip"});
  EXPECT_EQ(export_to(home / "second.zip").second["state"], "saved");
  EXPECT_EQ(call("reveal_timeline_export"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(revealed(), (std::vector<std::filesystem::path>{home / "first.zip", home / "second.zip"}));

  dialog_ = std::make_shared<ScriptedDialog>();
  auto waiting = start("start_timeline_export", range(now_epoch_ms()));
  dialog_->opened.wait();
  const auto preview = call("preview_timeline_export", range(now_epoch_ms()));
  ASSERT_TRUE(preview.first) << preview.second;
  EXPECT_EQ(preview.second["frames"], 1);
  EXPECT_EQ(status(), json({{"state", "picking"}}));
  dialog_->answer.set_value(std::optional<std::string>{});
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::make_pair(true, json({{"state", "cancelled"}})));
}

// The activity summaries' switch lives beside the export in the same command group.
TEST_F(ExportCommands, ActivitySummariesSwitchAndStatus) {
  EXPECT_EQ(call("get_activity_summaries_enabled"), std::make_pair(true, json(true)));
  EXPECT_EQ(call("set_activity_summaries_enabled", {{"enabled", false}}), std::make_pair(true, json(false)));
  EXPECT_EQ(call("get_activity_summaries_enabled"), std::make_pair(true, json(false)));
  EXPECT_EQ(call("get_activity_summary_status"),
            std::make_pair(true, json({{"enabled", false}, {"state", "off"}, {"message", "Activity summaries are turned off."}})));
  EXPECT_EQ(call("set_activity_summaries_enabled", {{"enabled", true}}), std::make_pair(true, json(true)));
  EXPECT_EQ(call("get_activity_summary_status"),
            std::make_pair(true, json({{"enabled", true},
                                       {"state", "waiting"},
                                       {"message", "Turn on Time Machine to generate activity summaries."}})));

  // With capture running, a cloud target whose provider is gone is named as the reason.
  memory::vault::jobs::TimelineRecapConfig config = memory::vault::jobs::load_timeline_recap_config();
  config.mode = memory::vault::jobs::TimelineRecapMode::cloud;
  config.cloud_target = "gone:some-model";
  ASSERT_TRUE(memory::vault::jobs::save_timeline_recap_config(config));
  app_->handle().state<capture::CaptureState>()->active = true;
  EXPECT_EQ(call("get_activity_summary_status"),
            std::make_pair(true, json({{"enabled", true},
                                       {"state", "unavailable"},
                                       {"message", "The selected cloud provider is unavailable. Connect it or "
                                                   "choose another model in Time Machine setup."}})));
  app_->handle().state<capture::CaptureState>()->active = false;
}

}  // namespace
}  // namespace tavrin::app::commands
