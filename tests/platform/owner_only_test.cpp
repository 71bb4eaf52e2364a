#include "platform/owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform_test_util.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::ScopedHome;

mode_t mode_bits_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void write_test_file(const fs::path& path, mode_t mode = 0644) {
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), mode);
}

TEST(OwnerOnly, SidIsTheEffectiveUid) {
  EXPECT_EQ(current_user_sid(), "uid:" + std::to_string(::geteuid()));
  EXPECT_EQ(*process_user_sid(::getpid()), current_user_sid());
}

TEST(OwnerOnly, ApplyPrivateModeSetsModesAndRefusesLinksAndWrongKinds) {
  ScopedHome home;
  const fs::path dir = home.root() / "dir";
  const fs::path file = home.root() / "file";
  const fs::path link = home.root() / "link";
  const fs::path fifo = home.root() / "fifo";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  write_test_file(file);
  fs::create_symlink(file, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    fs::path path;
    PathKind kind;
    bool ok;
  } cases[] = {
      {dir, PathKind::directory, true}, {file, PathKind::file, true},   {dir, PathKind::file, false},
      {file, PathKind::directory, false}, {link, PathKind::file, false}, {fifo, PathKind::file, false},
  };
  for (const auto& c : cases) {
    auto status = apply_private_mode(c.path, c.kind);
    EXPECT_EQ(status.has_value(), c.ok) << c.path;
    if (!status) {
      EXPECT_EQ(status.error().what(), kRefusedPrivatePathType);
    }
  }
  EXPECT_EQ(mode_bits_of(dir), 0700u);
  EXPECT_EQ(mode_bits_of(fifo), 0644u);
  EXPECT_FALSE(apply_private_mode(home.root() / "missing", PathKind::file));
}

TEST(OwnerOnly, RefusesAnEntryOfAnotherUser) {
  // Root gives a file of its own away; any other user finds root's own files foreign (nothing is changed:
  // the refusal comes before any change of mode).
  ScopedHome home;
  fs::path file = "/etc/passwd";
  if (::geteuid() == 0) {
    file = home.root() / "foreign";
    write_test_file(file, 0600);
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  }
  auto status = apply_private_mode(file, PathKind::file);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), "foreign_owner");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(check_private(fd.get(), PathKind::file).error().code(), "foreign_owner");
}

TEST(OwnerOnly, CheckPrivateRefusesWidePermissions) {
  ScopedHome home;
  const fs::path file = home.root() / "key";
  write_test_file(file, 0640);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(check_private(fd.get(), PathKind::file).error().code(), "wide_permissions");
  ::fchmod(fd.get(), 0600);
  EXPECT_TRUE(check_private(fd.get(), PathKind::file));
  EXPECT_FALSE(check_private(fd.get(), PathKind::directory));
}

TEST(OwnerOnly, MakePrivateDirCreatesOwnerOnlyFoldersAndRefusesALinkedFolder) {
  ScopedHome home;
  const fs::path nested = home.root() / "a" / "b" / "c";
  ASSERT_TRUE(make_private_dir(nested));
  EXPECT_EQ(mode_bits_of(home.root() / "a"), 0700u);
  EXPECT_EQ(mode_bits_of(nested), 0700u);
  EXPECT_TRUE(make_private_dir(nested));  // again: nothing to do

  const fs::path target = home.root() / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, home.root() / "linked");
  auto status = make_private_dir(home.root() / "linked");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), kRefusedPrivatePathType);
  EXPECT_EQ(mode_bits_of(target), 0755u);
}

TEST(OwnerOnly, OpenRegularFileAndItsFinalPath) {
  ScopedHome home;
  const fs::path file = home.root() / "real.txt";
  write_test_file(file);
  fs::create_symlink(file, home.root() / "alias.txt");
  auto fd = open_regular_file(home.root() / "alias.txt");
  ASSERT_TRUE(fd);
  EXPECT_EQ(*final_path(fd->get()), fs::canonical(file));

  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  for (const fs::path& bad : {home.root(), home.root() / "fifo"}) {
    auto refused = open_regular_file(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().what(), "not a regular file");
  }
  EXPECT_FALSE(open_regular_file(home.root() / "missing"));
}

TEST(OwnerOnly, OpenBeneathNeverFollowsALinkNorLeavesTheFolder) {
  ScopedHome home;
  UniqueFd root(::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto created = open_beneath(root.get(), "a/b/file.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, true);
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_TRUE(fs::is_regular_file(home.root() / "a" / "b" / "file.txt"));
  EXPECT_TRUE(open_beneath(root.get(), "a/./b/file.txt", O_RDONLY));

  fs::create_directory(home.root() / "outside");
  write_test_file(home.root() / "outside" / "secret");
  fs::create_directory_symlink(home.root() / "outside", home.root() / "a" / "jump");
  fs::create_symlink(home.root() / "outside" / "secret", home.root() / "a" / "leaf");
  for (const auto& [path, flags] : {std::pair{"a/jump/secret", O_RDONLY}, std::pair{"a/leaf", O_RDONLY},
                                     std::pair{"a/jump", O_RDONLY | O_DIRECTORY}}) {
    auto refused = open_beneath(root.get(), path, flags);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().what(), kRefusedPrivatePathType) << path;
  }
  EXPECT_FALSE(open_beneath(root.get(), "a/leaf", O_PATH));
  EXPECT_FALSE(open_beneath(root.get(), "a/../outside/secret", O_RDONLY));
  EXPECT_FALSE(open_beneath(root.get(), home.root() / "outside" / "secret", O_RDONLY));
  // Creating through a linked folder is refused before anything is made in its target.
  EXPECT_FALSE(open_beneath(root.get(), "a/jump/new", O_WRONLY | O_CREAT, 0600, true));
  EXPECT_FALSE(fs::exists(home.root() / "outside" / "new"));
}

}  // namespace
}  // namespace tavrin::platform
