// The Time machine's commands on a real timeline and real capture files: the search palette's question
// with its defaults, bounds and order; the clip near a moment, which passes over chunks it cannot read
// and answers the next one; and a frame's screenshot, its own file's bytes or, when it has none, those of
// the newest identical frame; the data status, which opens no database where none exists; the activity
// cards of a period and their renaming.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/setup.hpp"
#include "app_test_support.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/recall/migrations.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/vec.hpp"
#include "memory/recall/capture_files.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A WAV file of the canonical 44-byte header at 16000 samples a second and `samples` zero samples.
std::string wav(std::size_t samples) {
  std::string bytes(44 + 2 * samples, '\0');
  bytes.replace(0, 4, "RIFF");
  bytes.replace(8, 4, "WAVE");
  const std::uint32_t rate = 16000;
  for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
  return bytes;
}

class TimelineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_testing::sign_in_test_account();
    // The schema has a vector table, whose module every open of the program registers first.
    ASSERT_TRUE(database::register_vec_extension());
    auto opened = database::DatabaseHandle::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    timeline_.emplace(std::move(*opened));
    ASSERT_TRUE(timeline_->call_blocking(
        [](database::Connection& c) { return database::run_migrations(c, database::recall::TIMELINE_MIGRATIONS); }));
    auto shared = std::make_shared<database::recall::SharedTimelineDb>(
        [timeline = *timeline_]() -> Task<Result<database::DatabaseHandle>> { co_return timeline; });
    builder_.executor(folders_.executor()).manage(shared);
    ASSERT_TRUE(platform::framework::testing::build_without_bridge(builder_, app_));
    auto root = memory::recall::capture_root();
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (timeline_) {
      EXPECT_TRUE(timeline_->close());
    }
  }

  void exec(const std::string& sql) {
    ASSERT_TRUE(timeline_->call_blocking([&](database::Connection& c) { return c.exec(sql); })) << sql;
  }
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  commands::CommandReply run(Task<commands::CommandReply> (*command)(commands::CommandContext, json), const char* name,
                             json args) {
    return run_current_thread(command(commands::CommandContext(name, app_->handle(), std::nullopt), std::move(args)));
  }

  shell_testing::Folders folders_;
  std::optional<database::DatabaseHandle> timeline_;
  platform::framework::AppBuilder builder_{platform::framework::AppConfig{}};
  std::optional<platform::framework::Application> app_;
  fs::path root_;
};

TEST_F(TimelineCommands, TheSearchTakesItsDefaultsBoundsAppsAndOrderFromTheArguments) {
  // Thirty typed events a minute apart from 09:45 UTC, and a newer memory, which belongs to no app.
  std::string events = "INSERT INTO ui_events (timestamp, kind, app_name, text_content) VALUES ";
  for (int i = 0; i < 30; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-05-01T%02d:%02d:00+00:00", 9 + (45 + i) / 60, (45 + i) % 60);
    events += std::string(i == 0 ? "" : ",") + "('" + stamp + "', 'key', 'Editor', 'budget line')";
  }
  exec(events + "; INSERT INTO memories (content, created_at) VALUES ('budget memory', '2024-05-01 11:00:00')");
  auto search = [&](json args) {
    auto hits = run(commands::recall_search, "recall_search", std::move(args));
    EXPECT_TRUE(hits) << hits.error().value.dump();
    return hits.value_or(nlohmann::ordered_json::array());
  };

  const auto newest = search({{"query", "budget"}});
  ASSERT_EQ(newest.size(), 25u);
  EXPECT_EQ(newest[0].dump(), R"({"id":1,"timestamp":"2024-05-01T11:00:00+00:00","app_name":null,"window_name":null,)"
                              R"("full_text":"budget memory","snapshot_path":null,"source":"memory","score":null})");
  EXPECT_EQ(newest[1]["timestamp"], "2024-05-01T10:14:00+00:00");
  struct Case {
    const char* name;
    json args;
    std::size_t hits;
    const char* oldest;  // the last hit's time
  };
  const Case cases[] = {
      // Noon at +02:00 is 10:00 UTC; the end is inclusive.
      {"start with an offset", {{"start", "2024-05-01T12:00:00+02:00"}, {"end", "2024-05-01T10:05:00Z"}}, 6,
       "2024-05-01T10:00:00+00:00"},
      {"a bare date is no bound", {{"start", "2024-05-01"}, {"limit", nullptr}}, 25, "2024-05-01T09:51:00+00:00"},
      // Apps restrict the sources that carry one: the memory hit, which has none, stays.
      {"the listed apps and the memory", {{"apps", {"Editor"}}, {"limit", 100}}, 31, "2024-05-01T09:45:00+00:00"},
      {"no listed app captured", {{"apps", {"editor"}}}, 1, "2024-05-01T11:00:00+00:00"},
      {"limit 0 is one", {{"limit", 0}}, 1, "2024-05-01T11:00:00+00:00"},
      {"a limit past 32 bits is the cap", {{"limit", 4294967296ULL}}, 31, "2024-05-01T09:45:00+00:00"},
      {"a limit past the signed range is the cap", {{"limit", 18446744073709551615ULL}}, 31,
       "2024-05-01T09:45:00+00:00"},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["query"] = "budget";
    const auto hits = search(args);
    EXPECT_EQ(hits.size(), c.hits) << c.name;
    if (c.oldest && !hits.empty()) {
      EXPECT_EQ(hits.back()["timestamp"], c.oldest) << c.name;
    }
  }
  // By relevance every hit carries its fused score; a blank question has none to rank by.
  for (const auto& hit : search({{"query", "budget"}, {"order", "relevance"}})) EXPECT_TRUE(hit["score"].is_number());
  for (const auto& hit : search({{"query", "  "}, {"order", "relevance"}})) EXPECT_TRUE(hit["score"].is_null());
}

// A row limit of any unsigned size is a large one: it counts as the command's cap, never as a small
// number cut from its low bits nor as a refusal.
TEST_F(TimelineCommands, ALimitPast32BitsCountsAsTheCap) {
  exec("INSERT INTO frames (timestamp, app_name) VALUES ('2024-05-01T10:00:00+00:00', 'Editor'), "
       "('2024-05-01T10:01:00+00:00', 'Mail'), ('2024-05-01T10:02:00+00:00', 'Shell'); "
       "INSERT INTO meetings (app_name, title, started_at) VALUES ('zoom', 'a', 'x'), ('zoom', 'b', 'y')");
  using Body = Task<commands::CommandReply> (*)(commands::CommandContext, json);
  struct Case {
    const char* name;
    Body body;
    json args;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"recall_timeline", commands::recall_timeline, json::object(), 3},
      {"recall_timeline", commands::recall_timeline, {{"around", "2024-05-01T10:01:00+00:00"}}, 3},
      {"recall_timeline_range", commands::recall_timeline_range,
       {{"start", "2024-05-01T09:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}}, 3},
      {"recall_apps", commands::recall_apps, json::object(), 3},
      {"recall_meetings", commands::recall_meetings, json::object(), 2},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t limit : {std::uint64_t{1} << 32, std::uint64_t{1} << 53}) {
      json args = c.args;
      args["limit"] = limit;
      auto rows = run(c.body, c.name, args);
      ASSERT_TRUE(rows) << c.name << " " << args.dump() << ": " << rows.error().value.dump();
      EXPECT_EQ(rows->size(), c.rows) << c.name << " " << args.dump();
    }
  }
}

TEST_F(TimelineCommands, TheClipNearAMomentSkipsUnreadableChunksAndAnswersTheNext) {
  const fs::path missing = root_ / "audio" / "missing.wav";
  const fs::path plain = root_ / "audio" / "plain.wav";
  const fs::path outside = folders_.root() / "elsewhere.wav";
  write(plain, wav(16000));
  write(outside, wav(8000));
  // At or after the moment first, nearest first: the missing chunk (5 s after), then the plain one inside
  // the capture root (20 s after); the one outside the root (10 s before) would come last.
  exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('" + missing.string() +
       "', '2026-01-05T09:00:05.000000000+00:00'), ('" + plain.string() +
       "', '2026-01-05T09:00:20.000000000+00:00'), ('" + outside.string() +
       "', '2026-01-05T08:59:50.000000000+00:00'), ('" + plain.string() + "', '2026-01-05T09:01:00+00:00')");

  testing::internal::CaptureStderr();
  auto clip = run(commands::recall_audio_near, "recall_audio_near", {{"timestamp", "2026-01-05T09:00:00.000Z"}});
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(clip) << clip.error().value.dump();
  EXPECT_EQ(lines, "recall_audio_near: skipping unreadable chunk " + missing.string() + ": Cannot read local file\n");
  const std::string expected = wav(16000);
  ASSERT_EQ((*clip)["bytes"].size(), expected.size());
  EXPECT_EQ((*clip)["bytes"][0], 'R');
  EXPECT_EQ(clip->dump().substr(clip->dump().find("],")),
            R"(],"chunk_timestamp":"2026-01-05T09:00:20.000000000+00:00","duration_ms":1000})");
  // The plain chunk is stored sealed once read.
  EXPECT_TRUE(bytes_of(plain).starts_with(database::storage::kSealedFileHeader));

  // Near an earlier moment only the chunks outside the root (5 s after) and the missing one (20 s after)
  // are: one line for each, and the answer is null.
  testing::internal::CaptureStderr();
  auto none = run(commands::recall_audio_near, "recall_audio_near", {{"timestamp", "2026-01-05T08:59:45Z"}});
  const std::string refused = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(none) << none.error().value.dump();
  EXPECT_TRUE(none->is_null()) << none->dump().substr(0, 200);
  EXPECT_EQ(refused, "recall_audio_near: skipping unreadable chunk " + outside.string() +
                         ": Capture is outside the current storage root\n" +
                         "recall_audio_near: skipping unreadable chunk " + missing.string() + ": Cannot read local file\n");
  EXPECT_EQ(bytes_of(outside), wav(8000));
  for (const char* moment : {"2026-01-05T10:00:00Z", "not a time"}) {
    auto far = run(commands::recall_audio_near, "recall_audio_near", {{"timestamp", moment}});
    ASSERT_TRUE(far) << far.error().value.dump();
    EXPECT_TRUE(far->is_null()) << moment;
  }
}

TEST_F(TimelineCommands, AScreenshotIsTheFramesOwnFileOrTheNewestIdenticalOnes) {
  const fs::path older = root_ / "frames" / "older.jpg";
  const fs::path newer = root_ / "frames" / "newer.jpg";
  const fs::path gone = root_ / "frames" / "gone.jpg";
  ASSERT_TRUE(database::storage::seal_capture_file(older, byte_view(std::string("\xff\xd8older", 7))));
  ASSERT_TRUE(database::storage::seal_capture_file(newer, byte_view(std::string("\xff\xd8newer", 7))));
  exec("INSERT INTO frames (id, timestamp, content_hash, snapshot_path) VALUES "
       "(1, '2026-01-05T09:00:00+00:00', 'h', '" + older.string() + "'),"
       "(2, '2026-01-05T09:00:01+00:00', 'h', NULL),"
       "(3, '2026-01-05T09:00:02+00:00', 'h', '" + newer.string() + "'),"
       "(4, '2026-01-05T09:00:03+00:00', NULL, NULL),"
       "(5, '2026-01-05T09:00:04+00:00', 'g', '" + gone.string() + "')");
  struct Case {
    std::int64_t id;
    std::string answer;  // the JSON answer, or the error text after "error: "
  };
  const Case cases[] = {
      {1, "[255,216,111,108,100,101,114]"},
      // Borrowed from the identical frame stamped last, though it was captured after this one.
      {2, "[255,216,110,101,119,101,114]"},
      {4, "null"},
      {5, "error: Cannot read local file"},
      {99, "null"},
  };
  for (const Case& c : cases) {
    auto image = run(commands::recall_screenshot, "recall_screenshot", {{"id", c.id}});
    EXPECT_EQ(image ? image->dump() : "error: " + image.error().value.get<std::string>(), c.answer) << c.id;
  }
}

TEST_F(TimelineCommands, TheDataStatusOpensNothingWhereNoDatabaseIsAndCountsCaptureRowsOnly) {
  auto timeline = timeline_dir();
  ASSERT_TRUE(timeline) << timeline.error().what();
  const fs::path data = *timeline / "data";
  auto status = [&] {
    auto answer = run(commands::get_timeline_data_status, "get_timeline_data_status", json::object());
    return answer ? answer->dump() : "error: " + answer.error().value.get<std::string>();
  };
  const std::string path = json(data.string()).dump();
  // The progress row is no captured data; the handle answers only once a file is there.
  exec("INSERT INTO activity_processing_state (id, eligible_since, cursor) VALUES "
       "(1, '2026-01-05T00:00:00+00:00', '2026-01-05T00:00:00+00:00')");
  exec("INSERT INTO frames (timestamp) VALUES ('2026-01-05T09:00:00+00:00')");
  EXPECT_EQ(status(), R"({"path":)" + path + R"(,"has_data":false})");
  EXPECT_FALSE(fs::exists(data / ".db"));

  exec("DELETE FROM frames");
  write(data / ".db" / "recall.sqlite", "");
  EXPECT_EQ(status(), R"({"path":)" + path + R"(,"has_data":false})");
  for (const char* row : {"INSERT INTO tags (name) VALUES ('t')",
                          "INSERT INTO activity_segments (start_at, end_at, title, summary, updated_at) VALUES "
                          "('2026-01-05T09:00:00+00:00', '2026-01-05T09:10:00+00:00', 't', 's', 'u')"}) {
    exec(row);
    EXPECT_EQ(status(), R"({"path":)" + path + R"(,"has_data":true})") << row;
    exec("DELETE FROM tags");
    exec("DELETE FROM activity_segments");
  }
}

TEST_F(TimelineCommands, ActivityCardsOfAPeriodAndTheUsersTitle) {
  exec("INSERT INTO activity_segments (id, start_at, end_at, title, summary, apps, source_frame_ids, updated_at) "
       "VALUES (1, '2024-05-01T09:00:00+00:00', '2024-05-01T10:00:00+00:00', 'Generated', 's', '[\"Editor\"]', "
       "'[7]', '2024-05-01T10:00:00+00:00')");
  auto answer = [&](Task<commands::CommandReply> (*command)(commands::CommandContext, json), const char* name,
                    json args) {
    auto reply = run(command, name, std::move(args));
    return reply ? reply->dump() : "error: " + reply.error().value.get<std::string>();
  };
  struct Range {
    const char* start;
    const char* end;
    std::string answer;
  };
  const Range ranges[] = {
      {"2024-05-01T00:00:00Z", "2024-06-02T00:00:00Z", "[1]"},
      {"2024-05-01T00:00:00Z", "2024-06-02T00:00:00.000000001Z", "error: Choose an activity range of up to 32 days"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", "error: Choose an activity range of up to 32 days"},
      // The card ends exactly at the period's start.
      {"2024-05-01T12:00:00+02:00", "2024-05-01T11:00:00Z", "[]"},
      {"soon", "later", "error: Invalid activity start time"},
      {"2024-05-01T00:00:00Z", "later", "error: Invalid activity end time"},
  };
  for (const Range& r : ranges) {
    std::string got = answer(commands::recall_activities, "recall_activities", {{"start", r.start}, {"end", r.end}});
    if (got.front() == '[' && got != "[]") got = "[" + std::to_string(json::parse(got).at(0).at("id").get<int>()) + "]";
    EXPECT_EQ(got, r.answer) << r.start << " .. " << r.end;
  }

  auto renamed = run(commands::recall_rename_activity, "recall_rename_activity", {{"id", 1}, {"title", "  Planning  "}});
  ASSERT_TRUE(renamed) << renamed.error().value.dump();
  EXPECT_EQ(renamed->at("title"), "Planning");
  EXPECT_EQ(renamed->at("title_edited"), true);
  EXPECT_NE(renamed->at("updated_at"), "2024-05-01T10:00:00+00:00");
  EXPECT_TRUE(renamed->at("updated_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(answer(commands::recall_rename_activity, "recall_rename_activity", {{"id", 1}, {"title", "   "}}),
            "error: Activity titles must contain between 1 and 160 characters");
  EXPECT_EQ(answer(commands::recall_rename_activity, "recall_rename_activity", {{"id", 2}, {"title", "Planning"}}),
            "error: This activity is no longer available");
  auto listed = run(commands::recall_activities, "recall_activities",
                    {{"start", "2024-05-01T00:00:00Z"}, {"end", "2024-05-02T00:00:00Z"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).at("title"), "Planning");
}

}  // namespace
}  // namespace tavrin::app
