// The capture file reader: sealed files open, plain files inside the capture root are sealed in place
// on their first read, plain files elsewhere are refused untouched; and a chunk's clip length.
#include "memory/recall/capture_files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "database/storage/device_file_key.hpp"
#include "database/storage/sealed_file.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::recall {
namespace capture_files_test {

namespace fs = std::filesystem;

class CaptureFiles : public ::testing::Test {
 protected:
  CaptureFiles()
      : data_("XDG_DATA_HOME", (temp_.path() / "data").string(), test::OtherThreads::fail),
        config_("XDG_CONFIG_HOME", (temp_.path() / "config").string(), test::OtherThreads::fail) {
    fs::create_directories(root());
  }

  fs::path root() const { return temp_.path() / "timeline" / "data"; }
  Result<SecretBytes> read(const fs::path& path) {
    return read_capture_file(path, [this]() -> Result<fs::path> { return root(); });
  }
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  test::TempDir temp_{"tavrin-capture-files"};
  test::ScopedEnv data_;
  test::ScopedEnv config_;
};

TEST_F(CaptureFiles, SealedOpensAndPlainInsideTheRootIsSealedOnItsFirstRead) {
  const fs::path sealed = root() / "frames" / "a.jpg";
  fs::create_directories(sealed.parent_path());
  ASSERT_TRUE(database::storage::seal_capture_file(sealed, byte_view("sealed image")));
  auto opened = read(sealed);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(char_view(opened->view()), "sealed image");

  const fs::path plain = root() / "frames" / "b.jpg";
  write(plain, "plain image");
  auto first = read(plain);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(char_view(first->view()), "plain image");
  EXPECT_TRUE(bytes_of(plain).starts_with(database::storage::kSealedFileHeader));
}

TEST_F(CaptureFiles, RefusalsLeaveFilesAsTheyWere) {
  const fs::path outside = temp_.path() / "elsewhere.jpg";
  write(outside, "not ours");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {outside, "Capture is outside the current storage root"},
      {root() / "missing.jpg", "Cannot read local file"},
  };
  for (const Case& c : cases) {
    auto read_back = read(c.path);
    ASSERT_FALSE(read_back) << c.path;
    EXPECT_EQ(read_back.error().what(), c.error) << c.path;
  }
  EXPECT_EQ(bytes_of(outside), "not ours");
  auto no_root = read_capture_file(outside, []() -> Result<fs::path> { return fail("Sign in"); });
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().what(), "Capture root unavailable");
}

// The database's folder sits inside the capture root: a row naming its files, directly or through a link,
// must neither seal the database over nor hand out its key.
TEST_F(CaptureFiles, TheDatabaseFolderIsRefusedAndLeftByteForByte) {
  const fs::path db_dir = root() / ".db";
  const std::string database("SQLite format 3\0 pages of the timeline", 39);
  write(db_dir / "timeline.sqlite", database);
  // Sealed for its own name, as the database's key file is.
  auto key = database::storage::seal_file_bytes(db_dir / "timeline.sqlite.key", byte_view("32 key bytes"),
                                                database::storage::user_device_file_key());
  ASSERT_TRUE(key) << key.error().what();
  const std::string key_before = to_string(*key);
  write(db_dir / "timeline.sqlite.key", key_before);
  const fs::path link = root() / "frames" / "link.jpg";
  fs::create_directories(link.parent_path());
  fs::create_symlink(db_dir / "timeline.sqlite", link);
  const fs::path roundabout = root() / "frames" / ".." / ".db" / "timeline.sqlite";
  for (const fs::path& path : {db_dir / "timeline.sqlite", db_dir / "timeline.sqlite.key", link, roundabout}) {
    auto read_back = read(path);
    ASSERT_FALSE(read_back) << path;
    EXPECT_EQ(read_back.error().what(), "Capture is outside the current storage root") << path;
  }
  EXPECT_EQ(bytes_of(db_dir / "timeline.sqlite"), database);
  EXPECT_EQ(bytes_of(db_dir / "timeline.sqlite.key"), key_before);
  // A sibling whose name only begins like it is still a capture folder.
  const fs::path neighbour = root() / ".dbx" / "c.jpg";
  write(neighbour, "plain image");
  auto opened = read(neighbour);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(char_view(opened->view()), "plain image");
}

TEST(ChunkClips, DurationFromTheWavHeader) {
  auto wav = [](std::uint32_t rate, std::size_t samples) {
    std::string bytes(44 + samples * 2, '\0');
    bytes.replace(0, 4, "RIFF");
    bytes.replace(8, 4, "WAVE");
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
    return bytes;
  };
  EXPECT_EQ(wav_duration_ms(byte_view(wav(16000, 480000))), 30000);
  EXPECT_EQ(wav_duration_ms(byte_view(wav(0, 10))), 0);
  EXPECT_EQ(wav_duration_ms(byte_view("RIFF short")), 0);
  std::string not_wave = wav(16000, 10);
  not_wave.replace(8, 4, "AVI ");
  EXPECT_EQ(wav_duration_ms(byte_view(not_wave)), 0);
}

}  // namespace capture_files_test
}  // namespace tavrin::memory::recall
