#include "database/storage/private_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/owner_only.hpp"
#include "storage_test_support.hpp"

namespace tavrin::database::storage {
namespace private_storage_test {

namespace fs = std::filesystem;
using testing::StorageTest;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using PrivateFileTest = StorageTest;

TEST_F(PrivateFileTest, WritesOwnerOnlyAndReplacesWhole) {
  fs::path target = data_root() / "profiles/p1/secret.json";
  ASSERT_TRUE(write_private_file(target, std::string_view("first")));
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);

  // An existing folder with wider permissions is narrowed; the old content is replaced whole.
  ::chmod(target.parent_path().c_str(), 0755);
  ASSERT_TRUE(write_private_file(target, std::string_view("")));
  EXPECT_EQ(read_all(target), "");
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"secret.json"});

  // The data root itself is a valid folder.
  ASSERT_TRUE(write_private_file(data_root() / "file-key-id", std::string_view("x")));
}

TEST_F(PrivateFileTest, RefusesFoldersOutsideTheDataRoot) {
  fs::path outside = temp() / "shared";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  for (const fs::path& target : {outside / "a.key", temp() / "data/elsewhere.key", data_root() / "../x/y.key"}) {
    auto written = write_private_file(target, std::string_view("k"));
    ASSERT_FALSE(written) << target;
    EXPECT_TRUE(written.error().what().starts_with("Tavrin could not prepare private storage at "))
        << written.error().what();
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(mode_of(outside), 0755u);
}

TEST_F(PrivateFileTest, RefusesALinkedFolderAndWritesNothingThroughIt) {
  fs::path elsewhere = temp() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(data_root());
  fs::create_symlink(elsewhere, data_root() / "linked");
  for (const fs::path& target : {data_root() / "linked/a.key", data_root() / "linked/sub/b.key"}) {
    auto written = write_private_file(target, std::string_view("k"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().what(),
              private_storage_message(target.parent_path(), "Refusing a reparse point or unexpected private path type"));
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PrivateFileTest, ADataRootThatIsALinkIsWrittenWhereTheLinkLeadsAndLinksBelowItStayRefused) {
  const fs::path elsewhere = temp() / "data-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(data_root().parent_path());
  fs::create_directory_symlink(elsewhere, data_root());
  ASSERT_TRUE(write_private_file(data_root() / "file-key-id", std::string_view("x")));
  ASSERT_TRUE(write_private_file(data_root() / "profiles/p1/secret.json", std::string_view("s")));
  EXPECT_EQ(read_all(elsewhere / "file-key-id"), "x");
  EXPECT_EQ(read_all(elsewhere / "profiles/p1/secret.json"), "s");
  EXPECT_TRUE(fs::is_symlink(data_root()));

  const fs::path beyond = temp() / "beyond";
  fs::create_directories(beyond);
  fs::create_directory_symlink(beyond, elsewhere / "linked");
  EXPECT_FALSE(write_private_file(data_root() / "linked/a.key", std::string_view("k")));
  EXPECT_TRUE(fs::is_empty(beyond));
}

TEST_F(PrivateFileTest, FailedReplaceKeepsTheTargetAndLeavesNoTemporary) {
  fs::path folder = data_root() / "p";
  fs::create_directories(folder / "target.key");  // a folder where the file should go: rename fails
  auto written = write_private_file(folder / "target.key", std::string_view("k"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().what().starts_with("Failed to atomically replace secret: ")) << written.error().what();
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"target.key"});
  EXPECT_TRUE(fs::is_directory(folder / "target.key"));
}

TEST_F(PrivateFileTest, ReplacedTargetIsAWrittenFileThoughTheFolderFlushFails) {
  fs::path folder = data_root() / "p";
  fs::create_directories(folder);
  std::ofstream(folder / "target.key") << "old";
  // A path-only descriptor: names are created and renamed through it, but it cannot be flushed.
  platform::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_NE(::fsync(dir.get()), 0);

  auto written = private_storage_detail::replace_in_folder(dir, folder, folder / "target.key", byte_view("new"));
  EXPECT_TRUE(written) << written.error().what();
  EXPECT_EQ(read_all(folder / "target.key"), "new");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"target.key"});
}

TEST_F(PrivateFileTest, ApplyPrivateAclRefusesTheWrongKindAndLinks) {
  fs::create_directories(data_root());
  fs::path file = data_root() / "f";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  fs::create_symlink(file, data_root() / "link");
  std::string sid = platform::current_user_sid();

  auto as_folder = apply_private_acl(file, true, sid);
  ASSERT_FALSE(as_folder);
  EXPECT_EQ(as_folder.error().what(), "Refusing a reparse point or unexpected private path type");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_FALSE(apply_private_acl(data_root() / "link", false, sid));
  EXPECT_FALSE(apply_private_acl(data_root(), false, sid));

  ASSERT_TRUE(apply_private_acl(file, false, sid));
  EXPECT_EQ(mode_of(file), 0600u);
}

using CaptureFileTest = StorageTest;

TEST_F(CaptureFileTest, ProtectsEachFolderOncePerProcess) {
  fs::path folder = temp() / "captures/2024-01-01";
  ASSERT_TRUE(create_private_capture_file(folder / "frame1.jpg", byte_view("one")));
  EXPECT_EQ(read_all(folder / "frame1.jpg"), "one");
  EXPECT_EQ(mode_of(folder / "frame1.jpg"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // Already protected in this process: not applied again.
  ::chmod(folder.c_str(), 0750);
  ASSERT_TRUE(create_private_capture_file(folder / "frame2.jpg", byte_view("two")));
  EXPECT_EQ(mode_of(folder), 0750u);
  EXPECT_EQ(mode_of(folder / "frame2.jpg"), 0600u);

  // Deleted in between: the write makes it again and protects it again.
  fs::remove_all(folder);
  ASSERT_TRUE(create_private_capture_file(folder / "frame3.jpg", byte_view("three")));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"frame3.jpg"});

  // The folders made on the way to a new one are owner-only as well, even under an open umask.
  const mode_t old_mask = ::umask(0);
  const bool nested = static_cast<bool>(create_private_capture_file(temp() / "machine/frames/2024-01-02/f.jpg", byte_view("x")));
  ::umask(old_mask);
  ASSERT_TRUE(nested);
  for (const char* made : {"machine", "machine/frames", "machine/frames/2024-01-02"}) EXPECT_EQ(mode_of(temp() / made), 0700u) << made;

  auto no_folder = create_private_capture_file("frame.jpg", byte_view("x"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().what(), "Capture has no directory");
}

TEST_F(CaptureFileTest, AFileOrDanglingLinkInTheFolderPlaceIsNoCaptureFolder) {
  fs::create_directories(temp() / "captures");
  std::ofstream(temp() / "captures/day") << "not a folder";
  fs::create_symlink(temp() / "gone", temp() / "captures/dangling");
  for (const char* folder : {"day", "dangling"}) {
    auto written = create_private_capture_file(temp() / "captures" / folder / "frame.jpg", byte_view("x"));
    ASSERT_FALSE(written) << folder;
    EXPECT_EQ(written.error().what(), "Cannot create capture directory") << folder;
  }
  EXPECT_EQ(read_all(temp() / "captures/day"), "not a folder");
  EXPECT_FALSE(fs::exists(temp() / "gone"));
}

}  // namespace private_storage_test
}  // namespace tavrin::database::storage
