// The media protection pass: the queue filled once per database, files sealed in place inside the data
// folder only (never in the database's own folder), the finished entries dropped, the rest kept for the next pass, and the outcome event.
#include "database/recall/media_protection.hpp"

#include <gtest/gtest.h>

#include "../encrypted_test_support.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::database::recall {
namespace media_protection_test {

namespace fs = std::filesystem;
using testing::EncryptedTest;
using testing::on;

class MediaProtectionTest : public EncryptedTest {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    auto handle = DatabaseHandle::open((temp() / "timeline.sqlite").string());
    ASSERT_TRUE(handle) << handle.error().what();
    db_ = std::move(*handle);
    ASSERT_TRUE(on(*db_, [](Connection& c) { return run_migrations(c, TIMELINE_MIGRATIONS); }));
  }

  fs::path data_dir() const { return temp() / "timeline" / "data"; }

  // A plain capture file on disk, recorded as a frame's snapshot.
  fs::path frame_file(const std::string& name, const std::string& bytes = "JPEG bytes") {
    const fs::path path = data_dir() / "local-machine" / "frames" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    record_frame(path);
    return path;
  }
  void record_frame(const fs::path& path) {
    const std::string text = path.string();
    ASSERT_TRUE(on(*db_, [text](Connection& c) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(Statement stmt, c.prepare("INSERT INTO frames (timestamp, snapshot_path) VALUES ('t', ?1)"));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, text));
      return stmt.run();
    }));
  }
  std::int64_t pending() {
    return on(*db_, [](Connection& c) { return c.query_int64("SELECT count(*) FROM media_encryption_pending"); })
        .value_or(-1);
  }
  void pass() {
    clear_events();
    // The key record's outcomes, where the fixture's sink listens.
    run_current_thread(
        protect_timeline_media(*db_, data_dir(), shared_real_clock(), storage::user_device_file_key().outcomes()));
  }
  nlohmann::json last_media_event() const {
    for (auto it = outcomes_.rbegin(); it != outcomes_.rend(); ++it) {
      if (it->value("store", "") == "media") return *it;
    }
    return nullptr;
  }

  std::optional<DatabaseHandle> db_;
};

TEST_F(MediaProtectionTest, AnEmptyDatabaseListsOnceAndSucceeds) {
  pass();
  const auto event = last_media_event();
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event.value("action", ""), "migrated");
  EXPECT_EQ(event.value("outcome", ""), "success");
  EXPECT_FALSE(event.contains("failure_type"));
  // Media recorded after the first listing is never queued.
  frame_file("later.jpg");
  pass();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(file_bytes(data_dir() / "local-machine/frames/later.jpg"), "JPEG bytes");
}

TEST_F(MediaProtectionTest, SealsEveryQueuedFileAcrossBatchesAndEmptiesTheQueue) {
  std::vector<fs::path> files;
  for (int i = 0; i < 130; ++i) files.push_back(frame_file(std::to_string(i) + ".jpg", "frame " + std::to_string(i)));
  // Recorded twice (a frame and an audio chunk): queued once. A frame without a file is not queued.
  const std::string shared = files[0].string();
  ASSERT_TRUE(on(*db_, [shared](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO frames (timestamp, snapshot_path) VALUES ('t', NULL)"));
    TAVRIN_ASSIGN_OR_RETURN(Statement stmt, c.prepare("INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, 't')"));
    TAVRIN_RETURN_IF_ERROR(stmt.bind(1, shared));
    return stmt.run();
  }));
  pass();
  EXPECT_EQ(last_media_event().value("outcome", ""), "success");
  EXPECT_EQ(pending(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = file_bytes(files[i]);
    ASSERT_TRUE(bytes.starts_with(storage::kSealedFileHeader)) << files[i];
    EXPECT_EQ(bytes.find("frame "), std::string::npos);
  }
}

TEST_F(MediaProtectionTest, MissingAndSealedFilesLeaveTheQueueAndOutsidePathsStay) {
  const fs::path gone = frame_file("gone.jpg");
  fs::remove(gone);
  const fs::path sealed = frame_file("sealed.jpg");
  ASSERT_TRUE(storage::seal_capture_file(sealed, byte_view("already")));
  const std::string sealed_before = file_bytes(sealed);
  const fs::path outside = temp() / "elsewhere.jpg";
  std::ofstream(outside) << "not ours";
  record_frame(outside);
  // A link inside the folder that leads out of it counts as outside.
  const fs::path link = data_dir() / "local-machine" / "frames" / "link.jpg";
  fs::create_symlink(outside, link);
  record_frame(link);
  // A sibling whose name only begins like the data folder's is outside it too.
  const fs::path sibling = temp() / "timeline" / "data.deleting-1-2" / "frame.jpg";
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "detached";
  record_frame(sibling);

  // The database's own folder lies inside the data folder, yet its files are never sealed over.
  const fs::path database = data_dir() / ".db" / "timeline.sqlite";
  fs::create_directories(database.parent_path());
  std::ofstream(database, std::ios::binary) << "SQLite format 3";
  record_frame(database);

  ::testing::internal::CaptureStderr();
  pass();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(file_bytes(sealed), sealed_before);
  EXPECT_EQ(file_bytes(outside), "not ours");
  EXPECT_EQ(file_bytes(sibling), "detached");
  EXPECT_EQ(file_bytes(database), "SQLite format 3");
  EXPECT_EQ(pending(), 4);
  const auto event = last_media_event();
  EXPECT_EQ(event.value("outcome", ""), "failure");
  EXPECT_EQ(event.value("failure_type", ""), "io");
  EXPECT_NE(logged.find("[timeline] Media protection incomplete; pending files will retry next launch"),
            std::string::npos);
  // The next pass tries them again and fails again.
  pass();
  EXPECT_EQ(last_media_event().value("outcome", ""), "failure");
  EXPECT_EQ(pending(), 4);
}

}  // namespace media_protection_test
}  // namespace tavrin::database::recall
