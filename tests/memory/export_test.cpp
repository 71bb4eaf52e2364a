// The Time machine export: the period a request asks for, the snapshot's records, the archive written
// through libzip into the locked partial file, and the clean-up of a partial file a killed run left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "database/storage/device_file_key.hpp"
#include "database/storage/sealed_file.hpp"
#include "memory/recall/export_archive.hpp"
#include "memory/recall/export_partial.hpp"
#include "memory/recall/export_request.hpp"
#include "memory/recall/export_snapshot.hpp"
#include "platform/known_folders.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::recall {
namespace export_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t at(const char* text) { return *parse_rfc3339_ns(text); }

json request_json(json overrides) {
  json base = {{"preset", "custom"},
               {"start", "2026-03-01T08:30:00.000Z"},
               {"end", "2026-03-01T16:45:00.000Z"},
               {"cutoff", "2026-03-01T17:00:00.000Z"},
               {"timeZone", "Europe/Berlin"},
               {"startOffsetMinutes", 60},
               {"endOffsetMinutes", 60}};
  for (auto& [key, value] : overrides.items()) {
    if (value.is_null() && key == "remove") continue;
    base[key] = value;
  }
  return base;
}

TEST(ExportRequest, ValidationFollowsTheRules) {
  const std::int64_t now = at("2026-03-01T17:00:00Z");
  struct Case {
    const char* what;
    json change;
    bool valid;
  };
  const Case cases[] = {
      {"custom as sent", json::object(), true},
      {"end equal to cutoff", {{"end", "2026-03-01T17:00:00Z"}}, true},
      {"cutoff 2 s ahead", {{"cutoff", "2026-03-01T17:00:02Z"}}, true},
      {"cutoff 3 s ahead", {{"cutoff", "2026-03-01T17:00:03Z"}}, false},
      {"end after cutoff", {{"end", "2026-03-01T17:00:01Z"}}, false},
      {"start equal to end", {{"start", "2026-03-01T16:45:00Z"}}, false},
      {"all with a start", {{"preset", "all"}}, false},
      {"all without start", {{"preset", "all"}, {"start", nullptr}, {"startOffsetMinutes", nullptr}}, true},
      {"offset without start", {{"preset", "all"}, {"start", nullptr}}, false},
      {"start without offset", {{"startOffsetMinutes", nullptr}}, false},
      {"offsets at ±1080", {{"startOffsetMinutes", -1080}, {"endOffsetMinutes", 1080}}, true},
      {"offset 1081", {{"endOffsetMinutes", 1081}}, false},
      {"zone of 128 bytes", {{"timeZone", std::string(128, 'a')}}, true},
      {"zone of 129 bytes", {{"timeZone", std::string(129, 'a')}}, false},
      {"empty zone", {{"timeZone", ""}}, false},
      {"zone with a tab", {{"timeZone", "Europe\tBerlin"}}, false},
      {"zone with U+0085", {{"timeZone", "Europe\xC2\x85"}}, false},
      {"start with +02:00", {{"start", "2026-03-01T10:30:00+02:00"}}, true},
  };
  for (const Case& c : cases) {
    Result<ExportRequest> request = read_export_request(request_json(c.change));
    ASSERT_TRUE(request) << c.what << ": " << request.error().what();
    EXPECT_EQ(validate_export_request(*request, now).has_value(), c.valid) << c.what;
  }
  EXPECT_EQ(read_export_request(request_json({{"start", "2026-03-01T10:30:00+02:00"}}))->start_ns,
            at("2026-03-01T08:30:00Z"));
  EXPECT_EQ(validate_export_request(*read_export_request(request_json({{"end", "2026-03-01T17:00:01Z"}})), now)
                .error()
                .message(),
            "Choose a valid export period.");
}

TEST(ExportRequest, ReaderRefusesMalformedRecords) {
  json missing = request_json({});
  missing.erase("end");
  EXPECT_EQ(read_export_request(missing).error().message(), "missing field `end`");
  EXPECT_NE(read_export_request(request_json({{"preset", "year"}})).error().message().find("unknown variant `year`"),
            std::string::npos);
  EXPECT_FALSE(read_export_request(request_json({{"end", "yesterday"}})));
  EXPECT_FALSE(read_export_request(request_json({{"endOffsetMinutes", 1.5}})));
  EXPECT_FALSE(read_export_request(request_json({{"endOffsetMinutes", 4294967296LL}})));
  EXPECT_TRUE(read_export_request(request_json({{"unknown", 1}})));
}

TEST(ExportRequest, FileNamesAndTheManifestValue) {
  ExportRequest custom = *read_export_request(request_json({}));
  EXPECT_EQ(export_file_name(custom), "Time-Machine_2026-03-01_0930+0100_to_2026-03-01_1745+0100.zip");
  ExportRequest today = *read_export_request(request_json({{"preset", "today"}, {"start", "2026-03-02T02:00:00Z"},
                                                           {"end", "2026-03-02T12:00:00Z"}}));
  EXPECT_EQ(export_file_name(today), "Time-Machine_2026-03-02_to_2026-03-02.zip");
  ExportRequest all = *read_export_request(request_json({{"preset", "all"}, {"start", nullptr},
                                                         {"startOffsetMinutes", nullptr}, {"endOffsetMinutes", -300},
                                                         {"end", "2026-03-02T12:00:00.250Z"}}));
  EXPECT_EQ(export_file_name(all), "Time-Machine_all_to_2026-03-02.zip");
  EXPECT_EQ(export_request_value(all).dump(),
            R"({"cutoff":"2026-03-01T17:00:00Z","end":"2026-03-02T12:00:00.250Z","endOffsetMinutes":-300,)"
            R"("preset":"all","start":null,"startOffsetMinutes":null,"timeZone":"Europe/Berlin"})");
  EXPECT_EQ(format_export_time(0, "%z", -300).value(), "-0500");
  EXPECT_EQ(format_export_time(0, "%z", 1081).error().message(), "Invalid time-zone offset.");
}

// A timeline with its schema in a profile-like folder, media sealed under the capture root.
class ExportWorld : public ::testing::Test {
 protected:
  ExportWorld()
      : data_home_("XDG_DATA_HOME", (temp_.path() / "share").string(), test::OtherThreads::fail),
        config_home_("XDG_CONFIG_HOME", (temp_.path() / "config").string(), test::OtherThreads::fail) {
    fs::create_directories(root());
    fs::create_directories(out());
    auto opened = database::Connection::open(db_path());
    EXPECT_TRUE(opened);
    conn_ = std::move(*opened);
    EXPECT_TRUE(database::run_migrations(conn_, database::recall::TIMELINE_MIGRATIONS));
  }

  fs::path root() const { return temp_.path() / "timeline" / "data"; }
  fs::path out() const { return temp_.path() / "out"; }
  fs::path app_root() const { return *platform::app_data_root(); }
  fs::path journal() const { return app_root() / "profiles" / "acct" / "timeline-export-journal"; }
  fs::path db_path() const { return root() / "timeline.sqlite"; }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec(sql)) << sql; }

  std::string sealed(const std::string& name, const std::string& plain) {
    const fs::path path = root() / "local-machine" / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(database::storage::seal_capture_file(path, byte_view(plain)));
    return path.string();
  }
  void frame(int id, const char* when, const std::optional<std::string>& hash, const std::optional<std::string>& path) {
    auto stmt = conn_.prepare(
        "INSERT INTO frames (id, timestamp, app_name, window_name, full_text, content_hash, snapshot_path) "
        "VALUES (?1, ?2, 'Editor', 'notes', 'hello', ?3, ?4)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, id));
    ASSERT_TRUE(stmt->bind(2, when));
    ASSERT_TRUE(stmt->bind(3, hash));
    ASSERT_TRUE(stmt->bind(4, path));
    ASSERT_TRUE(stmt->run());
  }

  ExportRun run_to(const fs::path& destination, ExportInterval interval) {
    return ExportRun{.destination = destination,
                     .database = db_path(),
                     .capture_root = root(),
                     .app_data_root = app_root(),
                     .journal_folder = journal(),
                     .interval = interval,
                     .selection = {{"preset", "all"}},
                     .cancelled = &cancelled_,
                     .progress = {},
                     .free_space = {},
                     .running_meeting = {}};
  }

  struct Collected {
    std::vector<std::string> entries;
    std::map<std::string, std::vector<json>> records;
  };
  Result<ExportSnapshot> snapshot(const ExportInterval& window, Collected& into) {
    std::string current;
    return export_timeline_snapshot(db_path(), window, [&](const ExportItem& item) -> Status {
      if (auto* begin = std::get_if<ExportBeginEntry>(&item)) {
        current = begin->name;
        into.entries.push_back(current);
      } else {
        into.records[current].push_back(std::get<json>(item));
      }
      return {};
    });
  }

  test::TempDir temp_;
  test::ScopedEnv data_home_;
  test::ScopedEnv config_home_;
  database::Connection conn_;
  std::atomic<bool> cancelled_{false};
};

TEST_F(ExportWorld, SnapshotSelectsTheWindowAndSharesImages) {
  frame(1, "2026-03-01T09:59:59.999999999+00:00", "h1", std::nullopt);  // before the start
  frame(2, "2026-03-01T10:00:00+00:00", "h1", std::nullopt);            // at the start: in
  frame(3, "2026-03-01T12:00:00+02:00", "h1", "/kept/3.jpg");           // 10:00 UTC, the hash's image
  frame(4, "2026-03-01 10:30:00.5", "h1", "/kept/4.jpg");               // stored without offset, shares 2's
  frame(5, "2026-03-01T10:59:59.9999999+00:00", "h2", std::nullopt);    // < 1 ms before the end: in
  frame(6, "2026-03-01T11:00:00+00:00", std::nullopt, "/x.jpg");        // at the end: out
  frame(7, "2026-03-01T10:40:00+00:00", std::nullopt, std::nullopt);    // no image at all
  exec("INSERT INTO activity_segments (id, start_at, end_at, title, summary, apps, source_frame_ids, "
       "representative_frame_id, updated_at) VALUES "
       "(1, '2026-03-01T09:00:00+00:00', '2026-03-01T10:00:00+00:00', 'ends at start', 's', '[]', '[]', NULL, 'x'),"
       "(2, '2026-03-01T09:30:00+00:00', '2026-03-01T12:00:00+00:00', 'spans', 's', '[\"Editor\"]', '[1,2,3]', 1, 'x')");
  exec("INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES "
       "(1, 'Zoom', 'standup', '2026-03-01T09:00:00+00:00', '2026-03-01T12:00:00+00:00'),"
       "(2, 'Zoom', 'ended at start', '2026-03-01T09:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name, evicted_at) VALUES "
       "(1, '/a/1.wav', '2026-03-01T10:10:00+00:00', 'meeting::Zoom (system)', NULL),"
       "(2, '/a/2.wav', '2026-03-01T10:20:00+00:00', 'Built-in microphone', '2026-03-02 00:00:00')");
  exec("INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, is_input_device) VALUES "
       "(1, 'hello there', 0, NULL), (1, '   ', 1, 0)");

  Collected got;
  Result<ExportSnapshot> snap =
      snapshot({.start_ns = at("2026-03-01T10:00:00Z"), .end_ns = at("2026-03-01T11:00:00Z")}, got);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_EQ(got.entries,
            (std::vector<std::string>{"frames.jsonl", "recordings.jsonl", "meetings.jsonl", "activities.jsonl"}));
  std::vector<std::int64_t> ids;
  for (const json& r : got.records["frames.jsonl"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 7, 5}));
  // 2, 3 and 4 share the newest kept image of h1 (frame 4's); 5's hash has none: an item without source.
  EXPECT_EQ(got.records["frames.jsonl"][0]["image_id"], "image-4");
  EXPECT_EQ(got.records["frames.jsonl"][1]["image_id"], "image-4");
  EXPECT_EQ(got.records["frames.jsonl"][1]["timestamp"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(got.records["frames.jsonl"][2]["timestamp"], "2026-03-01T10:30:00.500Z");
  EXPECT_TRUE(got.records["frames.jsonl"][3]["image_id"].is_null());
  EXPECT_EQ(got.records["frames.jsonl"][4]["timestamp"], "2026-03-01T10:59:59.999999900Z");
  ASSERT_EQ(snap->media.size(), 4U);
  EXPECT_EQ(snap->media[0].id, "image-4");
  EXPECT_EQ(snap->media[0].source, "/kept/4.jpg");
  EXPECT_EQ(snap->media[1].id, "image-5");
  EXPECT_EQ(snap->media[1].source, std::nullopt);
  EXPECT_EQ(snap->media[3].source, std::nullopt);  // the evicted chunk

  EXPECT_EQ(got.records["recordings.jsonl"][0].dump(),
            R"({"end_timestamp":"2026-03-01T10:10:00Z","id":1,"media_id":"audio-1","meeting_id":1,"source":"system",)"
            R"("transcripts":[{"source":"system","speaker":null,"text":"hello there"}]})");
  EXPECT_TRUE(got.records["recordings.jsonl"][1]["source"].is_null());
  ASSERT_EQ(got.records["meetings.jsonl"].size(), 1U);
  EXPECT_EQ(got.records["meetings.jsonl"][0].dump(),
            R"({"app":"Zoom","end_at":"2026-03-01T11:00:00Z","end_clipped":true,"id":1,)"
            R"("start_at":"2026-03-01T10:00:00Z","start_clipped":true,"title":"standup","unknown_end":false})");
  ASSERT_EQ(got.records["activities.jsonl"].size(), 1U);
  const json& card = got.records["activities.jsonl"][0];
  EXPECT_EQ(card["source_frame_ids"], json({2, 3}));
  EXPECT_TRUE(card["representative_frame_id"].is_null());
  EXPECT_TRUE(card["starts_before_range"]);
  EXPECT_TRUE(card["ends_after_range"]);
  EXPECT_EQ(snap->counts, (ExportCounts{.frames = 5, .recordings = 2, .meetings = 1, .activities = 1}));

  ExportPreview preview = *compute_export_preview(db_path(), root(),
                                                  {.start_ns = at("2026-03-01T10:00:00Z"), .end_ns = at("2026-03-01T11:00:00Z")});
  EXPECT_EQ(preview.counts, snap->counts);
  EXPECT_EQ(preview.estimated_bytes, std::nullopt);  // the sampled images are not under the data folder
}

// Which meetings a window keeps: one that ended exactly at its start is gone, a zero-length one there
// stays; one never ended nor running ends at its later audio; one without a start only in a window
// without one, and only while its end is absent or before the window's end.
TEST_F(ExportWorld, MeetingsAreKeptByTheirSettledEnds) {
  exec("INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES "
       "(1, 'Zoom', 'ended at start', '2026-03-01T09:00:00+00:00', '2026-03-01T10:00:00+00:00'),"
       "(2, 'Zoom', 'zero length', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00'),"
       "(3, 'Teams', 'never ended', '2026-03-01T10:10:00+00:00', NULL),"
       "(4, NULL, 'no start, no end', NULL, NULL),"
       "(5, NULL, 'no start, ended late', NULL, '2026-03-01T12:00:00+00:00')");
  exec("INSERT INTO meeting_transcript_segments (meeting_id, transcript, created_at) VALUES "
       "(3, 'hi', '2026-03-01T10:20:00+00:00')");
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES "
       "(1, '/a/1.wav', '2026-03-01T10:25:00+00:00', 'meeting::Teams')");
  auto kept = [&](ExportInterval window) {
    Collected got;
    Result<ExportSnapshot> snap = snapshot(window, got);
    EXPECT_TRUE(snap) << snap.error().what();
    std::vector<std::int64_t> ids;
    for (const json& m : got.records["meetings.jsonl"]) ids.push_back(m["id"]);
    return std::pair{ids, got.records["meetings.jsonl"]};
  };
  auto [with_start, records] = kept({.start_ns = at("2026-03-01T10:00:00Z"), .end_ns = at("2026-03-01T11:00:00Z")});
  EXPECT_EQ(with_start, (std::vector<std::int64_t>{2, 3}));
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1]["end_at"], "2026-03-01T10:25:00Z");
  EXPECT_EQ(records[1]["unknown_end"], true);
  EXPECT_EQ(kept({.start_ns = std::nullopt, .end_ns = at("2026-03-01T11:00:00Z")}).first,
            (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// The size estimate scales the sampled files under the data folder to the media count and adds the
// records' allowance; an unchanged screen is one image, an evicted chunk is no media, a missing sample
// leaves the estimate out while the counts stay.
TEST_F(ExportWorld, ThePreviewEstimatesFromTheSampledFiles) {
  const std::string image = sealed("frames/1.jpg", std::string(5000, 'i'));
  const std::string clip = sealed("audio/1.wav", std::string(7000, 'a'));
  for (int id = 1; id <= 10; ++id) {
    frame(id, ("2026-03-01T10:0" + std::to_string(id - 1) + ":00+00:00").c_str(), "same",
          id == 4 ? std::optional<std::string>(image) : std::nullopt);
  }
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name, evicted_at) VALUES "
       "(1, '" + clip + "', '2026-03-01T10:30:00+00:00', 'system', NULL),"
       "(2, '/gone/2.wav', '2026-03-01T10:31:00+00:00', 'system', '2026-03-02 00:00:00')");
  const ExportInterval window{.start_ns = at("2026-03-01T10:00:00Z"), .end_ns = at("2026-03-01T11:00:00Z")};
  Result<ExportPreview> preview = compute_export_preview(db_path(), root(), window);
  ASSERT_TRUE(preview) << preview.error().what();
  EXPECT_EQ(preview->counts, (ExportCounts{.frames = 10, .recordings = 2, .meetings = 0, .activities = 0}));
  const std::uint64_t media = fs::file_size(image) + fs::file_size(clip);
  EXPECT_EQ(preview->estimated_bytes, media + 12 * 256 + 2048);

  fs::remove(image);
  preview = compute_export_preview(db_path(), root(), window);
  ASSERT_TRUE(preview) << preview.error().what();
  EXPECT_EQ(preview->counts.frames, 10U);
  EXPECT_EQ(preview->estimated_bytes, std::nullopt);
}

// Which meeting a chunk belongs to: a recorded end excludes its instant and an inferred one includes
// it, the latest start among covering meetings wins (the higher id on equal starts), and the browser
// markers reach a meeting of any app.
TEST_F(ExportWorld, ChunksGoToTheMeetingThatStartedLastAndCoversTheirTime) {
  exec("INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES "
       "(1, 'Zoom', 'a', '2026-03-01T09:00:00+00:00', '2026-03-01T10:00:00+00:00'),"
       "(2, 'Teams', 'b', '2026-03-01T09:00:00+00:00', NULL),"
       "(3, 'Slack', 'c', '2026-03-01T11:00:00+00:00', '2026-03-01T12:00:00+00:00'),"
       "(4, 'Slack', 'd', '2026-03-01T11:15:00+00:00', '2026-03-01T11:45:00+00:00'),"
       "(5, 'Slack', 'e', '2026-03-01T11:15:00+00:00', '2026-03-01T11:40:00+00:00'),"
       "(6, 'Chrome', 'f', '2026-03-01T13:00:00+00:00', '2026-03-01T14:00:00+00:00')");
  exec("INSERT INTO meeting_transcript_segments (meeting_id, transcript, created_at) VALUES "
       "(2, 'hi', '2026-03-01T09:50:00+00:00')");
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES "
       "(1, '/a/1.wav', '2026-03-01T10:00:00+00:00', 'meeting::Zoom'),"
       "(2, '/a/2.wav', '2026-03-01T10:00:00+00:00', 'meeting::Teams'),"
       "(3, '/a/3.wav', '2026-03-01T11:30:00+00:00', 'meeting::Slack'),"
       "(4, '/a/4.wav', '2026-03-01T11:42:00+00:00', 'meeting::Slack'),"
       "(5, '/a/5.wav', '2026-03-01T13:30:00+00:00', 'meeting::Browser (system)'),"
       "(6, '/a/6.wav', '2026-03-01T15:00:00+00:00', 'meeting::Zoom (system)'),"
       "(7, '/a/7.wav', '2026-03-01T15:00:00+00:00', NULL),"
       "(8, '/a/8.wav', '2026-03-01T15:00:00+00:00', 'USB microphone')");

  Collected got;
  Result<ExportSnapshot> snap = snapshot({.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")}, got);
  ASSERT_TRUE(snap) << snap.error().what();
  const std::vector<std::pair<json, json>> expected = {
      {nullptr, "microphone"}, {2, "microphone"},   {5, "microphone"},  {4, "microphone"},
      {6, "system"},           {nullptr, "system"}, {nullptr, nullptr}, {nullptr, nullptr}};
  const std::vector<json>& chunks = got.records["recordings.jsonl"];
  ASSERT_EQ(chunks.size(), expected.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["meeting_id"], expected[i].first) << "chunk " << i + 1;
    EXPECT_EQ(chunks[i]["source"], expected[i].second) << "chunk " << i + 1;
  }
  // Never ended and not running: its end is its last caption or audio, whichever is later.
  const json& inferred = got.records["meetings.jsonl"][1];
  EXPECT_EQ(inferred["id"], 2);
  EXPECT_EQ(inferred["end_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(inferred["unknown_end"], true);
  EXPECT_EQ(inferred["end_clipped"], false);
}

TEST_F(ExportWorld, SinkFailureStopsTheSnapshot) {
  frame(1, "2026-03-01T10:00:00+00:00", std::nullopt, std::nullopt);
  frame(2, "2026-03-01T10:01:00+00:00", std::nullopt, std::nullopt);
  int records = 0;
  Result<ExportSnapshot> snap =
      export_timeline_snapshot(db_path(), {.start_ns = std::nullopt, .end_ns = at("2027-01-01T00:00:00Z")},
                               [&](const ExportItem& item) -> Status {
                                 if (std::holds_alternative<json>(item) && ++records == 1) {
                                   return fail(export_error(TimelineExportError::Canceled));
                                 }
                                 return {};
                               });
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "The export was canceled.");
  EXPECT_EQ(records, 1);
}

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t attributes = 0;
  time_t mtime = 0;
  std::string bytes;
};

std::vector<ZipEntry> read_zip(const fs::path& file) {
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "zip error " << err;
  std::vector<ZipEntry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry entry{.name = st.name, .method = st.comp_method, .attributes = 0, .mtime = st.mtime, .bytes = {}};
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &entry.attributes);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    entry.bytes.resize(st.size);
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, entry.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    out.push_back(std::move(entry));
  }
  zip_close(za);
  return out;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ExportWorld, ArchiveHoldsTheEntriesInOrder) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
  std::string wav("RIFF\x24\0\0\0WAVEfmt ", 16);
  wav.resize(44 + 300'000, '\x01');  // more than one 262,144-byte slice
  frame(1, "2026-03-01T10:00:00+00:00", "h1", sealed("frames/1.jpg", jpeg));
  frame(2, "2026-03-01T10:00:01+00:00", "h1", std::nullopt);
  frame(3, "2026-03-01T10:00:02+00:00", std::nullopt, (root() / "gone.jpg").string());
  frame(4, "2026-03-01T10:00:03+00:00", std::nullopt, sealed("frames/4.jpg", wav));  // a WAV posing as a picture
  std::ofstream(out() / "outside.jpg") << jpeg;
  frame(5, "2026-03-01T10:00:04+00:00", std::nullopt, (out() / "outside.jpg").string());
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES (9, '" + sealed("audio/9.wav", wav) +
       "', '2026-03-01T10:00:05+00:00', 'system')");
  std::ofstream(out() / "old.zip") << "previous";

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  ExportRun run = run_to(out() / "old.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
  run.progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
  ExportOutcome outcome = run_timeline_export(run);
  ASSERT_EQ(outcome.kind, ExportOutcome::Kind::completed) << outcome.error.what();
  EXPECT_EQ(outcome.summary.media_included, 2U);
  EXPECT_EQ(outcome.summary.media_unavailable, 3U);
  // One report per item handled, the unavailable ones included.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> each{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};
  EXPECT_EQ(progress, each);
  EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"old.zip", "outside.jpg"}));  // no partial file left
  EXPECT_EQ(folder_names(journal()), std::vector<std::string>{});

  std::vector<ZipEntry> entries = read_zip(out() / "old.zip");
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "frames.jsonl", "recordings.jsonl", "meetings.jsonl",
                                             "activities.jsonl", "media/image-1.jpg", "media/audio-9.wav",
                                             "media.jsonl", "manifest.json"}));
  ASSERT_EQ(entries.size(), 9U);
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  for (const ZipEntry& e : entries) {
    EXPECT_EQ(e.attributes, 0100600U << 16) << e.name;
    EXPECT_EQ(e.mtime, std::mktime(&epoch)) << e.name;
    EXPECT_EQ(e.method, e.name.starts_with("media/") ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
  }
  EXPECT_EQ(entries[0].bytes.size(), 932U);
  EXPECT_EQ(entries[5].bytes, jpeg);
  EXPECT_EQ(entries[6].bytes, wav);
  EXPECT_EQ(entries[7].bytes,
            "{\"id\":\"image-1\",\"path\":\"media/image-1.jpg\",\"status\":\"included\"}\n"
            "{\"id\":\"image-3\",\"reason\":\"missing_or_evicted\",\"status\":\"unavailable\"}\n"
            "{\"id\":\"image-4\",\"reason\":\"unreadable\",\"status\":\"unavailable\"}\n"
            "{\"id\":\"image-5\",\"reason\":\"outside_capture_storage\",\"status\":\"unavailable\"}\n"
            "{\"id\":\"audio-9\",\"path\":\"media/audio-9.wav\",\"status\":\"included\"}\n");
  const json manifest = json::parse(entries[8].bytes);
  EXPECT_EQ(manifest["format_version"], 1);
  EXPECT_TRUE(manifest["start_inclusive_utc"].is_null());
  EXPECT_EQ(manifest["media"], json({{"included", 2}, {"missing_or_evicted", 1}, {"outside_capture_storage", 1},
                                     {"unavailable", 3}, {"unreadable", 1}}));
  EXPECT_NE(entries[8].bytes.find("\n  \"format_version\": 1,"), std::string::npos);
  EXPECT_NE(entries[8].bytes.back(), '\n');
  const std::string check = "unzip -tq '" + (out() / "old.zip").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

// Each file is read once, as its turn comes: one evicted while earlier ones are copied is listed as
// unavailable and the export goes on.
TEST_F(ExportWorld, AFrameEvictedDuringTheExportIsListedUnavailable) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
  const std::string evicted = sealed("frames/4.jpg", jpeg);
  frame(1, "2026-03-01T10:00:00+00:00", std::nullopt, sealed("frames/1.jpg", jpeg));
  frame(2, "2026-03-01T10:00:01+00:00", std::nullopt, (root() / "gone.jpg").string());
  frame(3, "2026-03-01T10:00:02+00:00", std::nullopt, sealed("frames/3.jpg", jpeg));
  frame(4, "2026-03-01T10:00:03+00:00", std::nullopt, evicted);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  ExportRun run = run_to(out() / "a.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
  run.progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
  run.read_media = [&](const ExportMediaItem& item, const fs::path& in) {
    Result<MediaRead> read = read_export_media(item, in);
    if (item.id == "image-3") fs::remove(evicted);  // the storage evicts frame 4 meanwhile
    return read;
  };
  ExportOutcome outcome = run_timeline_export(run);
  ASSERT_EQ(outcome.kind, ExportOutcome::Kind::completed) << outcome.error.what();
  EXPECT_EQ(outcome.summary.media_included, 2U);
  EXPECT_EQ(outcome.summary.media_unavailable, 2U);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> each{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}};
  EXPECT_EQ(progress, each);
  std::vector<ZipEntry> entries = read_zip(out() / "a.zip");
  ASSERT_EQ(entries.size(), 9U);
  EXPECT_EQ(entries[5].name, "media/image-1.jpg");
  EXPECT_EQ(entries[6].name, "media/image-3.jpg");
  EXPECT_EQ(entries[7].bytes,
            "{\"id\":\"image-1\",\"path\":\"media/image-1.jpg\",\"status\":\"included\"}\n"
            "{\"id\":\"image-2\",\"reason\":\"missing_or_evicted\",\"status\":\"unavailable\"}\n"
            "{\"id\":\"image-3\",\"path\":\"media/image-3.jpg\",\"status\":\"included\"}\n"
            "{\"id\":\"image-4\",\"reason\":\"missing_or_evicted\",\"status\":\"unavailable\"}\n");
  EXPECT_EQ(json::parse(entries[8].bytes)["media"]["missing_or_evicted"], 2);
}

// Past 64 KiB the media.jsonl lines go through a temporary file; the entry must still hold every one.
TEST_F(ExportWorld, ALongMediaListReadsBackWhole) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO frames (id, timestamp, app_name, window_name, full_text, content_hash, snapshot_path) "
       "SELECT i, '2026-03-01T10:00:00+00:00', 'Editor', 'notes', 'hello', NULL, '/gone/' || i || '.jpg' FROM n");
  ExportOutcome outcome =
      run_timeline_export(run_to(out() / "long.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")}));
  ASSERT_EQ(outcome.kind, ExportOutcome::Kind::completed) << outcome.error.what();
  std::string expected;
  for (int id = 1; id <= 1500; ++id) {
    expected += "{\"id\":\"image-" + std::to_string(id) +
                "\",\"reason\":\"missing_or_evicted\",\"status\":\"unavailable\"}\n";
  }
  ASSERT_GT(expected.size(), 65'536U);
  std::vector<ZipEntry> entries = read_zip(out() / "long.zip");
  ASSERT_EQ(entries.size(), 7U);
  EXPECT_EQ(entries[5].name, "media.jsonl");
  EXPECT_EQ(entries[5].bytes, expected);
}

TEST_F(ExportWorld, RunsThatPublishNothingLeaveNothing) {
  std::ofstream(out() / "keep.zip") << "previous";
  // Nothing in the window.
  ExportOutcome empty = run_timeline_export(run_to(out() / "keep.zip", {.start_ns = std::nullopt, .end_ns = 1}));
  EXPECT_EQ(empty.kind, ExportOutcome::Kind::nothing_to_export);
  // Cancelled while the media are copied: seen before the next slice.
  std::string wav("RIFF\x24\0\0\0WAVEfmt ", 16);
  wav.resize(1'000'000, '\x02');
  exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES (1, '" + sealed("audio/1.wav", wav) +
       "', '2026-03-01T10:00:05+00:00', 'system')");
  ExportRun run = run_to(out() / "keep.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
  run.progress = [&](std::uint64_t, std::uint64_t) { cancelled_ = true; };
  ExportOutcome cancelled = run_timeline_export(run);
  EXPECT_EQ(cancelled.kind, ExportOutcome::Kind::canceled) << cancelled.error.what();
  // Destinations refused before anything is written.
  fs::create_directories(out() / "folder.zip");
  cancelled_ = false;
  const std::pair<fs::path, std::string> refused[] = {
      {"relative.zip", "Choose a ZIP file in a writable folder."},
      {out() / "archive.zip7", "Choose a ZIP file in a writable folder."},
      {out() / "folder.zip", "Choose a ZIP file in a writable folder."},
      {app_root() / "profiles" / "other" / "x.ZIP", "Choose a destination outside Tavrin storage."},
  };
  fs::create_directories(app_root() / "profiles" / "other");
  for (const auto& [destination, sentence] : refused) {
    ExportOutcome outcome = run_timeline_export(run_to(destination, {.start_ns = std::nullopt, .end_ns = 1}));
    EXPECT_EQ(outcome.kind, ExportOutcome::Kind::failed) << destination;
    EXPECT_EQ(export_failure_text(outcome.error), sentence) << destination;
  }
  // No app data folder: the run itself refuses.
  ExportRun homeless = run_to(out() / "keep.zip", {.start_ns = std::nullopt, .end_ns = 1});
  homeless.app_data_root = std::nullopt;
  ExportOutcome unhomed = run_timeline_export(homeless);
  EXPECT_EQ(unhomed.kind, ExportOutcome::Kind::failed);
  EXPECT_EQ(unhomed.error.message(), "Tavrin home unavailable");
  EXPECT_EQ(export_failure_text(unhomed.error), "Could not complete the Time Machine export.");
  EXPECT_EQ(folder_names(out()), (std::vector<std::string>{"folder.zip", "keep.zip"}));
  std::ifstream in(out() / "keep.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
}

// A stored text that is not UTF-8 cannot go into a JSON record: the run fails like any other read
// failure, and neither the partial file nor a half archive is left beside the user's file.
TEST_F(ExportWorld, ATextThatIsNotUtf8FailsTheRunAndLeavesNothing) {
  frame(1, "2026-03-01T10:00:00+00:00", std::nullopt, std::nullopt);
  exec("UPDATE frames SET window_name = CAST(X'6E6F74C3' AS TEXT) WHERE id = 1");
  std::ofstream(out() / "keep.zip") << "previous";
  ExportOutcome outcome =
      run_timeline_export(run_to(out() / "keep.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")}));
  EXPECT_EQ(outcome.kind, ExportOutcome::Kind::failed);
  EXPECT_EQ(export_failure_text(outcome.error), "Could not complete the Time Machine export.") << outcome.error.what();
  EXPECT_EQ(folder_names(out()), std::vector<std::string>{"keep.zip"});
  EXPECT_EQ(folder_names(journal()), std::vector<std::string>{});
  // Anything else that breaks off the writing removes the partial file as well.
  exec("UPDATE frames SET window_name = 'notes', snapshot_path = '/kept/1.jpg' WHERE id = 1");
  ExportRun run = run_to(out() / "keep.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
  run.read_media = [](const ExportMediaItem&, const fs::path&) -> Result<MediaRead> { throw std::bad_alloc(); };
  EXPECT_EQ(run_timeline_export(run).kind, ExportOutcome::Kind::failed);
  EXPECT_EQ(folder_names(out()), std::vector<std::string>{"keep.zip"});
  EXPECT_EQ(folder_names(journal()), std::vector<std::string>{});
  std::ifstream in(out() / "keep.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
}

// A flush that fails leaves the archive in doubt: the run fails and deletes the partial file, and the
// journal entry stays until a later clean-up finds the file gone and drops it.
TEST_F(ExportWorld, AFailedFlushDeletesThePartialFileAndKeepsItsEntry) {
  frame(1, "2026-03-01T10:00:00+00:00", std::nullopt, std::nullopt);
  std::ofstream(out() / "keep.zip") << "previous";
  ExportRun run = run_to(out() / "keep.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
  run.flush = [](int) -> Status { return fail("fsync: Input/output error"); };
  ExportOutcome outcome = run_timeline_export(run);
  EXPECT_EQ(outcome.kind, ExportOutcome::Kind::failed);
  EXPECT_EQ(outcome.error.message(), "fsync: Input/output error");
  EXPECT_EQ(folder_names(out()), std::vector<std::string>{"keep.zip"});
  const std::vector<std::string> entries = folder_names(journal());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with(".tavrin-export-")) << entries[0];
  EXPECT_TRUE(recover_interrupted_export(journal()));
  EXPECT_EQ(folder_names(journal()), std::vector<std::string>{});
  std::ifstream in(out() / "keep.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
}

// A pipe under a media name has no writer: opening it must not wait for one, or neither the export nor
// its preview would ever end (nor a cancel or the quit that waits for them).
TEST_F(ExportWorld, APipeInTheCaptureStorageIsNoMediaFile) {
  const fs::path pipe = root() / "local-machine" / "frames" / "pipe.jpg";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Result<MediaRead> read = read_export_media({.id = "image-1", .source = pipe.string(), .extension = "jpg"},
                                             fs::canonical(root()));
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->reason, "unreadable");
  const MediaSample sample{.extension = "jpg", .paths = {pipe.string()}, .count = 1};
  EXPECT_EQ(estimate_media_bytes(sample, fs::canonical(root())), std::nullopt);
}

// A capture stored in the clear by an earlier version is sealed where it lies and exported; a plain file
// without its kind's magic, or one named as another kind, stays unreadable and untouched.
TEST_F(ExportWorld, APlainCaptureOfAnEarlierVersionIsSealedThenExported) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 legacy jpeg";
  const fs::path folder = root() / "local-machine" / "frames";
  fs::create_directories(folder);
  const auto plain = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return (folder / name).string();
  };
  const auto read_back = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path canonical_root = fs::canonical(root());
  const std::string legacy = plain("1.JPG", jpeg);
  Result<MediaRead> read = read_export_media({.id = "image-1", .source = legacy, .extension = "jpg"}, canonical_root);
  ASSERT_TRUE(read) << read.error().what();
  ASSERT_TRUE(read->bytes) << read->reason;
  EXPECT_EQ(std::string(read->bytes->as_string_view()), jpeg);
  const std::string stored = read_back(legacy);
  EXPECT_TRUE(stored.starts_with(database::storage::kEncryptedFormatPrefix)) << "sealed in place";

  const std::string not_jpeg = plain("2.jpg", "GIF89a not a jpeg");
  const std::string wrong_kind = plain("3.wav", jpeg);
  for (const auto& [source, extension] : {std::pair{not_jpeg, "jpg"}, std::pair{wrong_kind, "jpg"}}) {
    Result<MediaRead> refused = read_export_media({.id = "image-2", .source = source, .extension = extension},
                                                  canonical_root);
    ASSERT_TRUE(refused) << refused.error().what();
    EXPECT_FALSE(refused->bytes) << source;
    EXPECT_EQ(refused->reason, "unreadable") << source;
  }
  EXPECT_EQ(read_back(not_jpeg), "GIF89a not a jpeg");
  EXPECT_EQ(read_back(wrong_kind), jpeg);

  // The database's folder lies inside the capture storage, but nothing in it is a capture to seal.
  fs::create_directories(root() / ".db");
  std::ofstream(root() / ".db" / "4.jpg", std::ios::binary) << jpeg;
  Result<MediaRead> in_db = read_export_media(
      {.id = "image-4", .source = (root() / ".db" / "4.jpg").string(), .extension = "jpg"}, canonical_root);
  ASSERT_TRUE(in_db) << in_db.error().what();
  EXPECT_FALSE(in_db->bytes);
  EXPECT_EQ(in_db->reason, "outside_capture_storage");
  EXPECT_EQ(read_back((root() / ".db" / "4.jpg").string()), jpeg);
}

TEST_F(ExportWorld, ATimelineDatabaseThatCannotBeKeyedSaysTheStorageIsLocked) {
  // Encrypted (no plaintext header), with no key file beside it.
  std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << std::string(4096, '\x5a');
  ExportOutcome outcome = run_timeline_export(run_to(out() / "a.zip", {.start_ns = std::nullopt, .end_ns = 1}));
  EXPECT_EQ(outcome.kind, ExportOutcome::Kind::failed);
  EXPECT_EQ(export_failure_text(outcome.error), "Time Machine storage could not be unlocked.") << outcome.error.what();
  EXPECT_TRUE(folder_names(out()).empty());
}

TEST_F(ExportWorld, RecoveryDeletesOnlyAbandonedPartialFiles) {
  EXPECT_TRUE(recover_interrupted_export(journal()));  // no journal yet: nothing made
  EXPECT_FALSE(fs::exists(journal()));
  Result<PartialExport> running = begin_partial_export(out(), journal());
  ASSERT_TRUE(running);
  Result<PartialExport> abandoned = begin_partial_export(out(), journal());
  ASSERT_TRUE(abandoned);
  const fs::path abandoned_path = abandoned->path;
  abandoned->fd.reset();  // the lock dies with its holder
  Result<PartialExport> replaced = begin_partial_export(out(), journal());
  ASSERT_TRUE(replaced);
  const fs::path replaced_path = replaced->path;
  replaced->fd.reset();
  // Moved away (so its inode stays in use) and another file made under its name.
  fs::rename(replaced_path, out() / "moved");
  std::ofstream(replaced_path) << "the user's own file";
  std::ofstream(journal() / "notes.txt") << "left alone";
  // A name of the partial-file form that is not UTF-8 was never written by an export.
  const fs::path foreign = journal() / ".tavrin-export-\xff\xfe" "AAAAAAAAAAAAAAAAAA.partial";
  std::ofstream(foreign) << "not sealed";
  EXPECT_EQ(running->path.filename().string().size(), 43U);

  EXPECT_TRUE(recover_interrupted_export(journal()));
  EXPECT_TRUE(fs::exists(running->path));
  EXPECT_TRUE(fs::exists(journal() / running->path.filename()));
  EXPECT_FALSE(fs::exists(abandoned_path));
  EXPECT_FALSE(fs::exists(journal() / abandoned_path.filename()));
  EXPECT_TRUE(fs::exists(replaced_path));
  EXPECT_FALSE(fs::exists(journal() / replaced_path.filename()));
  EXPECT_TRUE(fs::exists(journal() / "notes.txt"));
  EXPECT_TRUE(fs::exists(foreign));

  // An entry that does not open counts as incomplete and stays.
  std::ofstream(journal() / ".tavrin-export-AAAAAAAAAAAAAAAAAAAA.partial") << "not sealed";
  EXPECT_EQ(recover_interrupted_export(journal()).error().message(), "Interrupted export cleanup is incomplete");
  EXPECT_TRUE(finish_partial_export(*running, std::nullopt));
  EXPECT_FALSE(fs::exists(running->path));
}

// A partial file that is gone has its entry dropped, unless its whole folder is gone too: a drive that is
// not plugged in still holds the file, and the entry stays until a run can reach it.
TEST_F(ExportWorld, AnEntryWhoseFileIsGoneIsDroppedUnlessItsFolderIsGoneToo) {
  fs::create_directories(out() / "kept");
  fs::create_directories(out() / "drive");
  Result<PartialExport> deleted = begin_partial_export(out() / "kept", journal());
  ASSERT_TRUE(deleted);
  Result<PartialExport> unplugged = begin_partial_export(out() / "drive", journal());
  ASSERT_TRUE(unplugged);
  deleted->fd.reset();
  unplugged->fd.reset();
  fs::remove(deleted->path);
  const fs::path aside = temp_.path() / "unplugged";
  fs::rename(out() / "drive", aside);

  EXPECT_TRUE(recover_interrupted_export(journal()));
  EXPECT_FALSE(fs::exists(deleted->journal_entry));
  EXPECT_TRUE(fs::exists(unplugged->journal_entry));
  // Plugged in again: the next run deletes the file and its entry.
  fs::rename(aside, out() / "drive");
  EXPECT_TRUE(recover_interrupted_export(journal()));
  EXPECT_FALSE(fs::exists(unplugged->path));
  EXPECT_FALSE(fs::exists(unplugged->journal_entry));
}

// A journal entry is also read as the pair [identity, path]; one with a repeated key is no entry.
TEST_F(ExportWorld, RecoveryReadsJournalPairsAndRefusesRepeatedKeys) {
  std::error_code ec;
  fs::remove(journal() / ".tavrin-export-AAAAAAAAAAAAAAAAAAAA.partial", ec);
  Result<PartialExport> paired = begin_partial_export(out(), journal());
  ASSERT_TRUE(paired);
  Result<PartialExport> repeated = begin_partial_export(out(), journal());
  ASSERT_TRUE(repeated);
  const auto rewrite = [](const PartialExport& partial, const auto& make) {
    struct stat st {};
    ASSERT_EQ(::stat(partial.path.c_str(), &st), 0);
    const std::string text = make(partial.path.string(), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
    ASSERT_TRUE(database::storage::write_sealed_file(partial.journal_entry, byte_view(text)));
  };
  rewrite(*paired, [](const std::string& path, std::uint64_t dev, std::uint64_t ino) {
    return nlohmann::json::array({nlohmann::json::array({dev, ino}), path}).dump();
  });
  rewrite(*repeated, [](const std::string& path, std::uint64_t dev, std::uint64_t ino) {
    const std::string identity = "[" + std::to_string(dev) + "," + std::to_string(ino) + "]";
    return R"({"path":")" + path + R"(","identity":)" + identity + R"(,"identity":)" + identity + "}";
  });
  const fs::path paired_path = paired->path;
  const fs::path repeated_path = repeated->path;
  paired->fd.reset();
  repeated->fd.reset();
  EXPECT_EQ(recover_interrupted_export(journal()).error().message(), "Interrupted export cleanup is incomplete");
  EXPECT_FALSE(fs::exists(paired_path)) << "the pair names the abandoned file";
  EXPECT_TRUE(fs::exists(repeated_path)) << "a repeated key makes the entry unreadable";
  EXPECT_TRUE(fs::exists(journal() / repeated_path.filename()));
}

}  // namespace export_test
}  // namespace tavrin::memory::recall

namespace tavrin::memory::recall {
namespace export_test {


// An open meeting ends at its last caption, unless it is the one being recorded now: then it runs to the
// period's end. The recorder's state is read once per run.
TEST_F(ExportWorld, TheMeetingBeingRecordedRunsToThePeriodsEnd) {
  exec("INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES "
       "(3, 'Zoom', 'call', '2026-03-01T10:00:00+00:00', NULL)");
  exec("INSERT INTO meeting_transcript_segments (meeting_id, transcript, created_at) VALUES "
       "(3, 'hello', '2026-03-01T10:05:00+00:00')");
  struct Case {
    RunningMeetingId running;
    std::string end_at;
  };
  for (const Case& c : {Case{3, "2026-03-02T00:00:00Z"}, Case{7, "2026-03-01T10:05:00Z"},
                        Case{std::nullopt, "2026-03-01T10:05:00Z"}}) {
    ExportRun run = run_to(out() / "meeting.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
    int reads = 0;
    run.running_meeting = [&] {
      ++reads;
      return c.running;
    };
    ExportOutcome outcome = run_timeline_export(run);
    ASSERT_EQ(outcome.kind, ExportOutcome::Kind::completed) << outcome.error.what();
    EXPECT_EQ(reads, 1);
    std::vector<ZipEntry> entries = read_zip(out() / "meeting.zip");
    ASSERT_GE(entries.size(), 4U);
    ASSERT_EQ(entries[3].name, "meetings.jsonl");
    const json meeting = json::parse(entries[3].bytes);
    EXPECT_EQ(meeting["end_at"], c.end_at) << c.running.value_or(-1);
    EXPECT_EQ(meeting["unknown_end"], true);
  }
}

// The recorder is asked which meeting runs when the meetings are read, after the frames: one whose
// recording stopped meanwhile ends at its last caption, not at the period's end; the preview asks as late.
TEST_F(ExportWorld, TheRunningMeetingIsAskedWhenTheMeetingsAreRead) {
  exec("INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES "
       "(3, 'Zoom', 'call', '2026-03-01T10:00:00+00:00', NULL)");
  exec("INSERT INTO meeting_transcript_segments (meeting_id, transcript, created_at) VALUES "
       "(3, 'hello', '2026-03-01T10:05:00+00:00')");
  frame(1, "2026-03-01T10:01:00+00:00", std::nullopt, std::nullopt);
  const ExportInterval window{.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")};
  RunningMeetingId running = 3;
  std::string current;
  std::optional<json> meeting;
  Result<ExportSnapshot> snap = export_timeline_snapshot(
      db_path(), window,
      [&](const ExportItem& item) -> Status {
        if (auto* begin = std::get_if<ExportBeginEntry>(&item)) {
          current = begin->name;
        } else if (current == "frames.jsonl") {
          running.reset();  // the recording stops while the frames are written
        } else if (current == "meetings.jsonl") {
          meeting = std::get<json>(item);
        }
        return {};
      },
      [&] { return running; });
  ASSERT_TRUE(snap) << snap.error().what();
  ASSERT_TRUE(meeting);
  EXPECT_EQ((*meeting)["end_at"], "2026-03-01T10:05:00Z");

  int reads = 0;
  Result<ExportPreview> preview = compute_export_preview(db_path(), root(), window, [&] {
    ++reads;
    return RunningMeetingId(3);
  });
  ASSERT_TRUE(preview) << preview.error().what();
  EXPECT_EQ(preview->counts.meetings, 1U);
  EXPECT_EQ(reads, 1);
}

// Past 4 GiB the media offsets need ZIP64 in the central directory and the end record: the archive must
// still read back. The media are zeros handed in by the reader (written as holes, so no disk is spent).
TEST_F(ExportWorld, ArchivePastFourGibReadsBack) {
  constexpr std::size_t kItem = 134'217'728;
  for (int id = 1; id <= 33; ++id) {
    exec("INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES (" + std::to_string(id) +
         ", '/silence/" + std::to_string(id) + ".wav', '2026-03-01T10:00:00+00:00', 'system')");
  }
  ExportRun run = run_to(out() / "large.zip", {.start_ns = std::nullopt, .end_ns = at("2026-03-02T00:00:00Z")});
  run.read_media = [](const ExportMediaItem&, const fs::path&) -> Result<MediaRead> {
    return MediaRead{.bytes = SecretBytes(kItem), .reason = {}};
  };
  ExportOutcome outcome = run_timeline_export(run);
  ASSERT_EQ(outcome.kind, ExportOutcome::Kind::completed) << outcome.error.what();
  EXPECT_GT(fs::file_size(out() / "large.zip"), std::uintmax_t{33} * kItem);
  int err = 0;
  zip_t* za = zip_open((out() / "large.zip").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << "zip error " << err;
  EXPECT_EQ(zip_get_num_entries(za, 0), 5 + 33 + 2);
  zip_stat_t last;
  ASSERT_EQ(zip_stat(za, "media/audio-33.wav", 0, &last), 0);
  EXPECT_EQ(last.size, kItem);
  zip_file_t* manifest = zip_fopen(za, "manifest.json", 0);
  ASSERT_NE(manifest, nullptr);
  std::string text(4096, '\0');
  text.resize(static_cast<std::size_t>(zip_fread(manifest, text.data(), text.size())));
  zip_fclose(manifest);
  zip_close(za);
  EXPECT_EQ(json::parse(text)["media"]["included"], 33);
}

}  // namespace export_test
}  // namespace tavrin::memory::recall
