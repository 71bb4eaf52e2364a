#include "app/capture_pause.hpp"

#include <fstream>
#include <limits>

#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app_test_support.hpp"
#include "capture/timeline_capture.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::Folders;

constexpr std::int64_t kSecond = 1'000'000'000;

class CapturePause : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::sign_in_test_account();
    builder_.executor(folders_.executor()).manage(pause_).manage(capture_);
    ASSERT_TRUE(platform::framework::testing::build_without_bridge(builder_, app_));
  }
  platform::framework::AppHandle app() const { return app_->handle(); }
  fs::path file() const { return folders_.profile() / "data" / "timeline-pause.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }

  Folders folders_;
  std::shared_ptr<CapturePauseCell> pause_ = std::make_shared<CapturePauseCell>();
  std::shared_ptr<capture::CaptureState> capture_ = std::make_shared<capture::CaptureState>();
  platform::framework::AppBuilder builder_{platform::framework::AppConfig{}};
  std::optional<platform::framework::Application> app_;
};

TEST_F(CapturePause, RestoresWhatTheFileSays) {
  struct Case {
    std::string text;
    CapturePauseState expected;  // a paused_since of 0 means "the load time"
  };
  const std::int64_t since = *parse_rfc3339_ns("2026-12-16T09:00:00Z");
  const std::int64_t until = *parse_rfc3339_ns("2026-12-16T11:00:00.5+01:00");
  for (const Case& c : {
           Case{R"({"paused":true,"paused_since":"2026-12-16T09:00:00Z","pause_until":"2026-12-16T11:00:00.5+01:00"})",
                {since, until, true}},
           Case{R"({"paused":true,"paused_since":null,"pause_until":null})", {0, std::nullopt, true}},
           Case{R"({"paused":false,"paused_since":"2026-12-16T09:00:00Z","pause_until":"2026-12-16T10:00:00Z"})",
                {std::nullopt, std::nullopt, false}},
       }) {
    pause_->restore({});
    write_file(c.text);
    const std::int64_t before = now_epoch_ns();
    CapturePauseState loaded = pause_->load();
    EXPECT_EQ(loaded, pause_->state());
    EXPECT_EQ(loaded.paused, c.expected.paused) << c.text;
    EXPECT_EQ(loaded.pause_until, c.expected.pause_until) << c.text;
    if (c.expected.paused_since == 0) {
      EXPECT_GE(*loaded.paused_since, before) << c.text;
    } else {
      EXPECT_EQ(loaded.paused_since, c.expected.paused_since) << c.text;
    }
  }
}

TEST_F(CapturePause, ARestoredPauseShowsInTheAudioStatusTheInterfaceReads) {
  write_file(R"({"paused":true,"paused_since":"2026-12-16T09:00:00Z","pause_until":"2030-01-02T03:04:05Z"})");
  std::vector<nlohmann::json> heard;  // emitted on this thread
  const std::uint64_t listener =
      app().listen(std::string(capture::kAudioStatusEvent), [&](const nlohmann::json& payload) { heard.push_back(payload); });
  EXPECT_TRUE(load_capture_pause_state(app()).paused);
  app().unlisten(listener);
  const capture::AudioCaptureStatus audio = capture_->audio_status.get();
  EXPECT_TRUE(audio.paused);
  EXPECT_EQ(audio.paused_since, "2026-12-16T09:00:00+00:00");
  EXPECT_EQ(audio.pause_until, "2030-01-02T03:04:05+00:00");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], audio.to_json());
}

TEST_F(CapturePause, IgnoresAFileThatIsNotAPauseRecord) {
  pause_->set(true, std::nullopt, false);
  const CapturePauseState before = pause_->state();
  for (const std::string text : {"{not json", "[true,null,null]", R"({"paused":"yes"})",
                                 R"({"paused":true,"paused_since":"yesterday"})"}) {
    write_file(text);
    EXPECT_EQ(pause_->load(), before) << text;
  }
}

TEST_F(CapturePause, PersistsPauseAndResumeInTheFilesForm) {
  const std::int64_t until = *parse_rfc3339_ns("2030-01-02T03:04:05.123Z");
  pause_->set(true, until, true);
  const CapturePauseState first = pause_->state();
  auto text = read_file(file());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"pause_until\": \"2030-01-02T03:04:05.123Z\""), std::string::npos) << *text;
  EXPECT_LT(text->find("\"paused\""), text->find("\"paused_since\"")) << *text;

  // A new pause while paused keeps its start.
  pause_->set(true, until + 3600 * kSecond, true);
  EXPECT_EQ(pause_->state().paused_since, first.paused_since);

  auto audio = apply_capture_pause(app(), false, std::nullopt);
  EXPECT_EQ(audio, capture::AudioCaptureStatus{});
  EXPECT_EQ(*read_file(file()), "{\n  \"paused\": false,\n  \"paused_since\": null,\n  \"pause_until\": null\n}");
}

TEST_F(CapturePause, KeepsItsFileInAPrivateDataFolderAndFollowsNoLinkThere) {
  const fs::path data = file().parent_path();
  fs::remove_all(data);
  const mode_t old_mask = ::umask(022);
  pause_->set(true, std::nullopt, true);
  ::umask(old_mask);
  EXPECT_TRUE(read_file(file()));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link in the data folder's place leads the file nowhere.
  fs::remove_all(data);
  const fs::path elsewhere = folders_.root() / "pause-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, data);
  pause_->set(true, std::nullopt, true);
  EXPECT_FALSE(fs::exists(elsewhere / "timeline-pause.json"));
  EXPECT_TRUE(pause_->state().paused);
  fs::remove(data);
  fs::remove_all(elsewhere);
}

TEST_F(CapturePause, TheAudioStatusShowsThePauseWithAnOffsetAndReachesTheInterface) {
  std::vector<nlohmann::json> heard;  // emitted on this thread
  const std::uint64_t listener =
      app().listen(std::string(capture::kAudioStatusEvent), [&](const nlohmann::json& payload) { heard.push_back(payload); });
  const std::int64_t until = *parse_rfc3339_ns("2030-01-02T03:04:05Z");
  auto audio = apply_capture_pause(app(), true, until);
  app().unlisten(listener);
  EXPECT_TRUE(audio.paused);
  EXPECT_EQ(audio.pause_until, "2030-01-02T03:04:05+00:00");
  ASSERT_TRUE(audio.paused_since);
  EXPECT_TRUE(audio.paused_since->ends_with("+00:00"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], audio.to_json());
}

TEST_F(CapturePause, AnOperationThatBacksOutRestoresATimedPauseWhole) {
  const std::int64_t until = now_epoch_ns() + 900 * kSecond;
  pause_->set(true, until, true);
  const CapturePauseState before = pause_->state();
  // Pausing in memory without an end for the operation, then backing out.
  pause_->set(true, std::nullopt, false);
  pause_->restore(before);
  EXPECT_EQ(pause_->state(), before);
  EXPECT_EQ(pause_->state().pause_until, until);
}

TEST_F(CapturePause, TheStatusCommandEndsAPauseWhoseTimeHasRunOut) {
  const commands::CommandContext ctx("get_audio_capture_status", app(), std::nullopt);
  pause_->set(true, now_epoch_ns() + 900 * kSecond, false);
  auto running = commands::get_audio_capture_status(ctx, nlohmann::json::object());
  ASSERT_TRUE(running);
  EXPECT_TRUE(pause_->state().paused) << "a pause still running stays";

  pause_->set(true, now_epoch_ns() - kSecond, false);
  auto ended = commands::get_audio_capture_status(ctx, nlohmann::json::object());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(pause_->state().paused);
  EXPECT_EQ((*ended)["paused"], false);
  EXPECT_EQ((*ended)["pause_until"], nullptr);
}

TEST_F(CapturePause, FractionDigitsAreOnlyAsManyAsNeeded) {
  const std::int64_t base = *parse_rfc3339_ns("2026-12-16T03:52:55Z");
  EXPECT_EQ(format_pause_time(base), "2026-12-16T03:52:55Z");
  EXPECT_EQ(format_pause_time(base + 120'000'000), "2026-12-16T03:52:55.120Z");
  EXPECT_EQ(format_pause_time(base + 120'400'000), "2026-12-16T03:52:55.120400Z");
  EXPECT_EQ(format_pause_time(base + 120'400'001), "2026-12-16T03:52:55.120400001Z");
}

TEST_F(CapturePause, AnEndGivenInRfc3339StaysAnEndWhereverItFalls) {
  const std::int64_t latest = std::numeric_limits<std::int64_t>::max() / kSecond * kSecond;
  const struct {
    const char* text;
    std::optional<std::int64_t> end;
  } cases[] = {
      {"2026-12-16T03:52:55.5Z", *parse_rfc3339_ns("2026-12-16T03:52:55.5Z")},
      {"2016-12-31T23:59:60Z", *parse_rfc3339_ns("2017-01-01T00:00:00Z")},
      {"2016-12-31T23:59:60.25Z", *parse_rfc3339_ns("2017-01-01T00:00:00.25Z")},
      {"2017-01-01T00:59:60+01:00", *parse_rfc3339_ns("2017-01-01T00:00:00Z")},
      {"2300-01-01T00:00:00Z", latest},
      {"9999-12-31T23:59:60Z", latest},
      {"1600-01-01T00:00:00Z", 0},
      {"2030-01-01", std::nullopt},
      {"2030-01-01T00:00:61Z", std::nullopt},
      {"2030-01-01T00:00:60", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pause_end(c.text), c.end) << c.text;
  EXPECT_EQ(format_pause_time(latest), "2262-04-11T23:47:16Z");

  // The command's answer, before the watcher ends this pause (its end has passed).
  const commands::CommandContext ctx("set_capture_paused", app(), std::nullopt);
  auto paused = commands::set_capture_paused(ctx, {{"paused", true}, {"until", "2016-12-31T23:59:60Z"}});
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["pause_until"], "2017-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace tavrin::app
