#include "database/storage/storage_dir.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "database/storage/storage_path.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::database::storage {
namespace storage_dir_test {

namespace fs = std::filesystem;
using test::TempDir;

void write_text(const fs::path& path, std::string_view text = "hello") { std::ofstream(path) << text; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_fd(int fd) {
  std::string out;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

bool has_temporary_file(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(kStorageTempPrefix)) return true;
  return false;
}

class StorageDirTest : public ::testing::Test {
 protected:
  StorageDirTest() {
    fs::create_directories(root() / "artifacts");
    fs::create_directory(temp_ / "outside");
    write_text(temp_ / "outside" / "secret.txt", "outside");
  }
  fs::path root() const { return temp_ / "root"; }
  StorageDir open_root() {
    auto opened = open_storage_root(root());
    EXPECT_TRUE(opened) << opened.error().what();
    return *opened;
  }

  TempDir temp_;
};

TEST_F(StorageDirTest, RefusesNamesThatAreNotOneValidComponent) {
  StorageDir dir = open_root();
  struct Case {
    std::string name;
    std::string_view error;
  } cases[] = {
      {"..", kEmptyComponent},
      {"", kEmptyComponent},
      {"a/b", kExpectedOneComponent},
      {"a?/b", kNonportableFilename},
      {"NUL", kReservedDeviceName},
      {std::string(40000, 'x'), kFilenameTooLong},
      // Four-byte characters count twice, as on the file system the length rule comes from.
      {[] {
         std::string name;
         for (int i = 0; i < 16384; ++i) name += "\xF0\x9F\x98\x80";
         return name;
       }(),
       kFilenameTooLong},
  };
  for (const auto& c : cases) {
    const std::string label = c.name.substr(0, 20);
    auto child = dir.open_child_dir(c.name, true);
    ASSERT_FALSE(child) << label;
    EXPECT_EQ(child.error().what(), c.error) << label;
    EXPECT_EQ(child.error().code(), "invalid_input") << label;
    auto file = dir.open_child_file(c.name);
    ASSERT_FALSE(file) << label;
    EXPECT_EQ(file.error().what(), c.error) << label;
    auto written = dir.write_file_atomic(c.name, "x");
    ASSERT_FALSE(written) << label;
    EXPECT_EQ(written.error().what(), c.error) << label;
  }
  EXPECT_FALSE(has_temporary_file(root()));
}

TEST_F(StorageDirTest, NeverFollowsALinkAtAnyLevel) {
  // Links inside the root are refused too: a name is never redirected, wherever the link points.
  fs::create_directory_symlink(temp_ / "outside", root() / "out");
  fs::create_directory_symlink(root() / "artifacts", root() / "in");
  fs::create_directory_symlink(temp_ / "outside", root() / "artifacts" / "deep");
  fs::create_symlink(temp_ / "outside" / "secret.txt", root() / "artifacts" / "file.txt");
  StorageDir dir = open_root();
  for (const char* name : {"out", "in"}) {
    for (bool create : {false, true}) {
      auto child = dir.open_child_dir(name, create);
      ASSERT_FALSE(child) << name;
      EXPECT_EQ(child.error().what(), kReparsePoint) << name;
    }
    auto file = dir.open_child_file(name);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error().what(), kReparsePoint) << name;
  }
  auto artifacts = dir.open_child_dir("artifacts", false);
  ASSERT_TRUE(artifacts) << artifacts.error().what();
  auto deep = artifacts->open_child_dir("deep", false);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what(), kReparsePoint);
  auto file = artifacts->open_child_file("file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().what(), kReparsePoint);

  // Replacing a link replaces the link itself; its target is untouched.
  ASSERT_TRUE(artifacts->write_file_atomic("file.txt", "new"));
  EXPECT_FALSE(fs::is_symlink(root() / "artifacts" / "file.txt"));
  EXPECT_EQ(read_all(root() / "artifacts" / "file.txt"), "new");
  EXPECT_EQ(read_all(temp_ / "outside" / "secret.txt"), "outside");
}

TEST_F(StorageDirTest, ARootReachedThroughALinkIsResolvedOnce) {
  fs::create_directory_symlink(root(), temp_ / "profile");
  auto dir = open_storage_root(temp_ / "profile");
  ASSERT_TRUE(dir) << dir.error().what();
  EXPECT_TRUE(dir->open_child_dir("artifacts", false));

  write_text(temp_ / "plain.txt");
  auto not_folder = open_storage_root(temp_ / "plain.txt");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().what(), kNotADirectory);
  auto missing = open_storage_root(temp_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "errno:" + std::to_string(ENOENT));
}

TEST_F(StorageDirTest, OpensCreatesAndRefusesEntriesOfTheWrongKind) {
  StorageDir dir = open_root();
  auto missing = dir.open_child_dir("new", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "errno:" + std::to_string(ENOENT));
  EXPECT_EQ(missing.error().what(), "new: " + std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_FALSE(fs::exists(root() / "new"));
  auto missing_file = dir.open_child_file("none.md");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().what(), "none.md: " + std::string(std::strerror(ENOENT)) + " (os error 2)");

  auto created = dir.open_child_dir("new", true);
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_TRUE(fs::is_directory(root() / "new"));
  auto nested = created->open_child_dir("inner", true);
  ASSERT_TRUE(nested);
  // The child keeps working after every other handle on its chain is gone.
  created = fail("dropped");
  dir = open_root();
  ASSERT_TRUE(nested->write_file_atomic("kept.md", "still here"));
  EXPECT_EQ(read_all(root() / "new" / "inner" / "kept.md"), "still here");

  write_text(root() / "plain.txt");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool as_dir;
    std::string_view error;
  } cases[] = {
      {"plain.txt", true, kNotADirectory},
      {"artifacts", false, kNotARegularFile},
      {"pipe", false, kNotARegularFile},
      {"pipe", true, kNotADirectory},
  };
  for (const auto& c : cases) {
    std::string error = c.as_dir ? dir.open_child_dir(c.name, true).error().what()
                                 : dir.open_child_file(c.name).error().what();
    EXPECT_EQ(error, c.error) << c.name;
  }
  auto file = dir.open_child_file("plain.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_fd(file->get()), "hello");
}

TEST_F(StorageDirTest, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  StorageDir dir = open_root();
  write_text(root() / "note.md", "a much longer old content");
  auto reader = dir.open_child_file("note.md");
  ASSERT_TRUE(reader);

  ASSERT_TRUE(dir.write_file_atomic("note.md", "new"));
  EXPECT_EQ(read_all(root() / "note.md"), "new");
  // A reader that opened the old file keeps the content it opened.
  EXPECT_EQ(read_fd(reader->get()), "a much longer old content");
  ASSERT_TRUE(dir.write_file_atomic("fresh.md", ""));
  EXPECT_EQ(read_all(root() / "fresh.md"), "");
  EXPECT_FALSE(has_temporary_file(root()));
}

TEST_F(StorageDirTest, FailedWritesLeaveTheTargetAndNoTemporaryFile) {
  StorageDir dir = open_root();
  // The rename fails: the target is a folder that is not empty.
  write_text(root() / "artifacts" / "inside.md");
  auto over_folder = dir.write_file_atomic("artifacts", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().code().starts_with("errno:")) << over_folder.error().what();
  EXPECT_TRUE(fs::is_directory(root() / "artifacts"));
  EXPECT_FALSE(has_temporary_file(root()));

  // The temporary file cannot be created: nothing is left and the old file stays.
  write_text(root() / "artifacts" / "keep.md", "old");
  auto artifacts = dir.open_child_dir("artifacts", false);
  ASSERT_TRUE(artifacts);
  fs::permissions(root() / "artifacts", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(artifacts->write_file_atomic("keep.md", "new"));
    EXPECT_EQ(read_all(root() / "artifacts" / "keep.md"), "old");
  }
  fs::permissions(root() / "artifacts", fs::perms::owner_all);
  EXPECT_FALSE(has_temporary_file(root() / "artifacts"));
}

}  // namespace storage_dir_test
}  // namespace tavrin::database::storage
