#include "database/storage/storage_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tavrin::database::storage {
namespace storage_path_test {

namespace fs = std::filesystem;
using test::TempDir;

void write_text(const fs::path& path, std::string_view text = "hello") { std::ofstream(path) << text; }

template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error().what();
}

TEST(PortableRelativePath, ChecksEveryComponentFirstFailureWins) {
  struct Case {
    std::string_view path;
    std::string_view error;  // empty: admitted
  } cases[] = {
      {"a/b.txt", ""},
      {"notes/2026/plan.md", ""},
      {"COM0", ""},
      {"COM10.txt", ""},
      {"CONSOLE", ""},
      {"NULL.txt", ""},
      {"xCON", ""},
      {".con", ""},
      {"", kEmptyComponent},
      {"/a", kEmptyComponent},
      {"a/", kEmptyComponent},
      {"a//b", kEmptyComponent},
      {"./a", kEmptyComponent},
      {"a/..", kEmptyComponent},
      {"a/./b", kEmptyComponent},
      {"a\\b", kNonportableFilename},
      {"x:y", kNonportableFilename},
      {"what?", kNonportableFilename},
      {"pipe|d", kNonportableFilename},
      {"tab\there", kNonportableFilename},
      {"c1\xC2\x85", kNonportableFilename},
      {"trailing.", kNonportableFilename},
      {"trailing ", kNonportableFilename},
      {"...", kNonportableFilename},
      {"CON", kReservedDeviceName},
      {"con.txt", kReservedDeviceName},
      {"Con .tar.gz", kReservedDeviceName},
      {"lpt9", kReservedDeviceName},
      {"COM\xC2\xB9.log", kReservedDeviceName},
      {"conin$", kReservedDeviceName},
      {"CONOUT$.x", kReservedDeviceName},
      {"dir/aux", kReservedDeviceName},
      // The first refused component decides, even when a later one is refused for another reason.
      {"a?/CON", kNonportableFilename},
  };
  for (const auto& c : cases) {
    auto status = check_portable_relative_path(c.path);
    EXPECT_EQ(error_of(status), c.error) << c.path;
    if (!status) {
      EXPECT_EQ(status.error().code(), "invalid_input") << c.path;
    }
  }
}

TEST(ResolveStoragePath, JoinsTheCanonicalRootAndCreatesNothing) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto resolved = resolve_storage_path(dir / "alias", "new/sub/file.md");
  ASSERT_TRUE(resolved) << resolved.error().what();
  EXPECT_EQ(*resolved, fs::canonical(dir.path()) / "real" / "new" / "sub" / "file.md");
  EXPECT_FALSE(fs::exists(dir / "real" / "new"));
}

TEST(ResolveStoragePath, RefusesLinksOutOfTheRootAndDanglingLinks) {
  TempDir dir;
  fs::create_directories(dir / "root" / "inside");
  fs::create_directory(dir / "outside");
  fs::create_directory(dir / "gone");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "out");
  fs::create_directory_symlink(dir / "root" / "inside", dir / "root" / "in");
  fs::create_directory_symlink(dir / "gone", dir / "root" / "dangling");
  fs::remove(dir / "gone");
  write_text(dir / "root" / "file.txt");
  struct Case {
    std::string_view relative;
    std::string_view error;  // empty: resolved
  } cases[] = {
      {"out", kEscapesStorageRoot},
      {"out/new/file.md", kEscapesStorageRoot},
      {"in/new/file.md", ""},
      {"dangling/file.md", kDanglingSymlink},
      {"../outside", kEmptyComponent},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_storage_path(dir / "root", c.relative);
    EXPECT_EQ(error_of(resolved), c.error) << c.relative;
    if (!resolved) {
      EXPECT_EQ(resolved.error().code(), "invalid_input") << c.relative;
    }
  }
  // A file in the middle of the path is a failure of the system, passed through.
  auto through_file = resolve_storage_path(dir / "root", "file.txt/below.md");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().code(), "errno:" + std::to_string(ENOTDIR));
}

TEST(ResolveStoragePath, MissingRootIsTheSystemsNotFound) {
  TempDir dir;
  auto resolved = resolve_storage_path(dir / "missing", "a.md");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code(), "errno:" + std::to_string(ENOENT));
}

TEST(FileReadPolicy, ChecksShapeExtensionAndCredentialLocationsAndLetColonsThrough) {
  struct Case {
    fs::path path;
    std::optional<std::string> refusal;
  } cases[] = {
      {"/data/notes.TXT", std::nullopt},
      {"/data/report.final.pdf", std::nullopt},
      {"notes.txt", "path must be absolute"},
      // A colon is an ordinary Linux file-name character, in the file's name or a folder's.
      {"/data/Meeting 10:30.txt", std::nullopt},
      {"/da:ta/a.txt", std::nullopt},
      {"/data/a.txt:stream", "extension not allowed (.txt:stream)"},
      {"/data/10:30/id_rsa:backup.txt", "file is not readable"},
      {"/data/setup.exe", "extension not allowed (.exe)"},
      {"/data/Makefile", "extension not allowed (.)"},
      {"/data/.bashrc", "extension not allowed (.)"},
      {"/data/archive.TAR", "extension not allowed (.tar)"},
      {"/data/bad.\xff", "extension not allowed (.)"},
      {"/home/u/.ssh/notes.txt", "file is not readable"},
      {"/home/u/.AWS/config.ini", "file is not readable"},
      {"/home/u/Keychains/list.txt", "file is not readable"},
      {"/home/u/project/.env.json", "file is not readable"},
      {"/home/u/CREDENTIALS.csv", "file is not readable"},
      {"/home/u/server.pem.txt", std::nullopt},
      {"/home/u/keys_accessKeys.csv", "file is not readable"},
      {"/home/u/config.yaml", "file is not readable"},
      {"/home/u/auth.json", "file is not readable"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_file_read_policy(c.path), c.refusal) << c.path;
}

TEST(OpenFileForRead, ChecksTheRequestedAndTheFinalPath) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "notes.txt");
  write_text(root / "tool.exe");
  fs::create_directory(root / ".ssh");
  write_text(root / ".ssh" / "known.txt");
  fs::create_symlink(root / "tool.exe", root / "link.txt");
  fs::create_directory(root / "folder.txt");

  // Names Windows could not hold or takes for devices are ordinary Linux files.
  fs::create_directory(root / "Q3: plans?");
  for (std::string_view name : {"Meeting 10:30.txt", "What?.pdf", "CON.txt", "Q3: plans?/a<b>|c\\d.md"})
    write_text(root / name);
  write_text(root / "secrets?.txt");
  fs::create_symlink(root / "tool.exe", root / "What?.txt");
  fs::create_directory(root / ".ssh" / "a:b");
  write_text(root / ".ssh" / "a:b" / "CON.txt");
  fs::create_directory_symlink("/proc/self", root / "proc: self?");

  for (std::string_view name : {"notes.txt", "Meeting 10:30.txt", "What?.pdf", "CON.txt", "Q3: plans?/a<b>|c\\d.md"}) {
    auto opened = open_file_for_read(root / name);
    ASSERT_TRUE(opened) << name << ": " << opened.error().what();
  }

  struct Case {
    fs::path path;
    std::string_view error;
    std::string_view code;
  } cases[] = {
      {"notes.txt", "path must be absolute", "permission_denied"},
      {root / "tool.exe", "extension not allowed (.exe)", "permission_denied"},
      {root / ".ssh" / "known.txt", "file is not readable", "permission_denied"},
      {root / "link.txt", "extension not allowed (.exe)", "permission_denied"},
      {root / "folder.txt", kNotARegularFile, "invalid_input"},
      {"/dev/null.txt", kAbsolutePathRequired, "permission_denied"},
      {root / "secrets?.txt", "file is not readable", "permission_denied"},
      {root / "What?.txt", "extension not allowed (.exe)", "permission_denied"},
      {root / ".ssh" / "a:b" / "CON.txt", "file is not readable", "permission_denied"},
      {root / "proc: self?" / "status.txt", kAbsolutePathRequired, "permission_denied"},
      {root / "\xff.txt", kUnsupportedFileName, "permission_denied"},
  };
  for (const auto& c : cases) {
    auto refused = open_file_for_read(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().what(), c.error) << c.path;
    EXPECT_EQ(refused.error().code(), c.code) << c.path;
  }
}

TEST(OpenFileForRead, FollowsLinkedFoldersOnTheWayButChecksWhereTheyLead) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "other-disk" / "Documents");
  write_text(root / "other-disk" / "Documents" / "notes.txt");
  fs::create_directory(root / "home");
  fs::create_directory_symlink(root / "other-disk" / "Documents", root / "home" / "Documents");
  fs::create_directory_symlink(root / "other-disk", root / "home" / "disk");
  fs::create_directory(root / "home" / ".ssh");
  write_text(root / "home" / ".ssh" / "keys.txt");
  fs::create_directory_symlink(root / "home" / ".ssh", root / "home" / "stuff");
  fs::create_directory_symlink("/proc/self", root / "home" / "proc");
  fs::create_symlink(root / "other-disk" / "Documents" / "notes.txt", root / "home" / "Documents" / "alias.txt");
  fs::create_symlink(root / "home" / ".ssh" / "keys.txt", root / "home" / "keys.txt");
  fs::create_symlink(root / "home" / "gone.txt", root / "home" / "dangling.txt");

  for (const fs::path& allowed : {root / "home" / "Documents" / "notes.txt", root / "home" / "disk" / "Documents" / "notes.txt",
                                  root / "home" / "Documents" / "alias.txt"}) {
    auto opened = open_file_for_read(allowed);
    ASSERT_TRUE(opened) << allowed << ": " << opened.error().what();
  }
  struct Case {
    fs::path path;
    std::string_view error;
  } cases[] = {
      {root / "home" / "stuff" / "keys.txt", "file is not readable"},
      {root / "home" / "proc" / "status.txt", kAbsolutePathRequired},
      {root / "home" / "keys.txt", "file is not readable"},
  };
  for (const auto& c : cases) {
    auto refused = open_file_for_read(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().what(), c.error) << c.path;
  }
  auto dangling = open_file_for_read(root / "home" / "dangling.txt");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code(), "errno:" + std::to_string(ENOENT));
}

TEST(OpenFileForRead, RefusesAFifoWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = fs::canonical(dir.path()) / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = open_file_for_read(fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), kNotARegularFile);
}

TEST(ReadFileWithLimit, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  constexpr std::uint64_t kLimit = 25 * 1024 * 1024;
  struct Case {
    std::uint64_t size;
    bool accepted;
  } cases[] = {{0, true}, {kLimit, true}, {kLimit + 1, false}};
  for (const auto& c : cases) {
    const fs::path path = dir / "file.bin";
    write_text(path, "");
    fs::resize_file(path, c.size);
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto bytes = read_file_with_limit(fd.get(), kLimit);
    EXPECT_EQ(static_cast<bool>(bytes), c.accepted) << c.size;
    if (bytes) {
      EXPECT_EQ(bytes->size(), c.size);
    } else {
      EXPECT_EQ(bytes.error().what(), kFileTooLarge);
      EXPECT_EQ(bytes.error().code(), "invalid_data");
      // Refused from the size alone: nothing was read.
      EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    }
  }
}

TEST(ReadFileWithLimit, ReadsFromTheCurrentPositionAndCatchesAFileThatIsNotWhatItsSizeSays) {
  // /proc files report size 0 but have content: the read itself must still stop past the limit.
  platform::UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  auto short_limit = read_file_with_limit(status.get(), 16);
  ASSERT_FALSE(short_limit);
  EXPECT_EQ(short_limit.error().what(), kFileTooLarge);

  TempDir dir;
  write_text(dir / "text.txt", "0123456789");
  platform::UniqueFd fd(::open((dir / "text.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  auto rest = read_file_with_limit(fd.get(), 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "456789");
}

}  // namespace storage_path_test
}  // namespace tavrin::database::storage
