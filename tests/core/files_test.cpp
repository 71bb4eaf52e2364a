#include "core/files.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace files_test {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrin-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

TEST_F(Files, ReadFileHonoursTheCap) {
  put(root_ / "ten", "0123456789");
  EXPECT_EQ(*read_file(root_ / "ten"), "0123456789");
  EXPECT_EQ(*read_file(root_ / "ten", 10), "0123456789");
  auto over = read_file(root_ / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "file_too_large");
  EXPECT_NE(over.error().what().find("ten"), std::string::npos);

  put(root_ / "empty", "");
  EXPECT_EQ(*read_file(root_ / "empty", 0), "");
  // /proc files report size 0; the cap must hold on what is actually read.
  EXPECT_EQ(read_file("/proc/self/status", 16).error().code(), "file_too_large");
}

TEST_F(Files, ReadFileErrors) {
  auto missing = read_file(root_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  auto folder = read_file(root_);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(is_not_found(folder.error()));
}

// What may stand in a state file's place. Every case is refused at once: none waits on a writer or
// reads a gigabyte.
TEST_F(Files, StateFileReaderRefusesWhatIsNotASmallRegularFile) {
  put(root_ / "target", "{}");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not_regular_file",
       "is not a regular file"},
      {"link", [&](const fs::path& p) { fs::create_symlink(root_ / "target", p); }, "not_regular_file",
       "is not a regular file (a symbolic link is not followed)"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(root_ / "nowhere", p); }, "not_regular_file",
       "is not a regular file (a symbolic link is not followed)"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not_regular_file", "is not a regular file"},
      {"1 GB sparse file",
       [](const fs::path& p) {
         put(p, "");
         fs::resize_file(p, std::uintmax_t{1} << 30);
       },
       "file_too_large", "is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / ("state-" + std::to_string(&c - cases.data()) + ".json");
    c.plant(path);
    auto read = read_state_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), c.code);
    EXPECT_EQ(read.error().what(), path.string() + " " + c.text);
    // The tail reader opens the same way; of a long file it reads the end only.
    auto tail = read_state_file_tail(path, 8);
    if (c.code == "file_too_large") {
      EXPECT_EQ(tail.value(), std::string(8, '\0'));
    } else {
      ASSERT_FALSE(tail);
      EXPECT_EQ(tail.error().code(), c.code);
    }
  }
  EXPECT_EQ(read_state_file(root_ / "target").value(), "{}");
  put(root_ / "ten", "0123456789");
  EXPECT_EQ(read_state_file_tail(root_ / "ten", 4).value(), "6789");
  EXPECT_EQ(read_state_file_tail(root_ / "ten", 64).value(), "0123456789");
  EXPECT_TRUE(is_not_found(read_state_file_tail(root_ / "absent", 4).error()));
  EXPECT_TRUE(is_not_found(read_state_file(root_ / "absent").error()));
  // The general reader follows a link but refuses a FIFO without waiting either.
  fs::create_symlink(root_ / "target", root_ / "followed");
  EXPECT_EQ(read_file(root_ / "followed").value(), "{}");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file(root_ / "pipe").error().code(), "not_regular_file");
}

TEST_F(Files, AtomicWriteCreatesAndReplacesWithExactMode) {
  const mode_t old_umask = ::umask(0077);
  const fs::path target = root_ / "settings.json";
  ASSERT_TRUE(atomic_write_file(target, std::string_view("first")));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(atomic_write_file(target, to_bytes("second, longer"), {.mode = 0644}));
  ::umask(old_umask);
  EXPECT_EQ(*read_file(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(atomic_write_file(target, std::string_view(""), {.durable = false}));
  EXPECT_EQ(*read_file(target), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  const fs::path target = root_ / "state.bin";
  put(target, "old contents");

  // A file-size limit makes write(2) fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = atomic_write_file(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("state.bin"), std::string::npos) << r.error().what();
  EXPECT_EQ(*read_file(target), "old contents");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.bin"});
}

TEST_F(Files, FailedRenameRemovesTemporary) {
  fs::create_directory(root_ / "taken");
  put(root_ / "taken" / "inside", "x");
  EXPECT_FALSE(atomic_write_file(root_ / "taken", std::string_view("data")));
  EXPECT_TRUE(fs::is_directory(root_ / "taken"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  auto no_folder = atomic_write_file(root_ / "missing" / "file", std::string_view("data"));
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(is_not_found(no_folder.error()));
}

// The write into an opened folder: the target replaced whole with exact bits, through an O_PATH descriptor
// too; each failing step named with its errno and no temporary file left behind.
TEST_F(Files, ReplaceInFolderNamesTheFailedStepAndLeavesNoTemporary) {
  const int folder = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int counter = 0;
  FolderReplaceOptions options;
  options.temporary_name = [&counter]() -> Result<std::string> { return ".t" + std::to_string(counter++ % 2); };
  put(root_ / "note", "old");
  const mode_t mask = ::umask(077);
  auto replaced = replace_in_folder(folder, "note", byte_view(std::string_view("new text")), options);
  ::umask(mask);
  ASSERT_TRUE(replaced) << static_cast<int>(replaced.error().step);
  EXPECT_EQ(*read_file(root_ / "note"), "new text");
  EXPECT_EQ(mode_of(root_ / "note"), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"note"});

  using Step = FolderReplaceFailure::Step;
  // Every name taken: the two the source gives are already there.
  put(root_ / ".t0", "");
  put(root_ / ".t1", "");
  auto taken = replace_in_folder(folder, "note", byte_view(std::string_view("x")), options);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, Step::create);
  EXPECT_EQ(taken.error().error, EEXIST);
  fs::remove(root_ / ".t0");
  fs::remove(root_ / ".t1");

  // A target that is a folder with something in it cannot be renamed over.
  fs::create_directory(root_ / "taken");
  put(root_ / "taken" / "inside", "x");
  auto over_folder = replace_in_folder(folder, "taken", byte_view(std::string_view("x")), options);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().step, Step::rename);
  EXPECT_NE(over_folder.error().error, 0);

  FolderReplaceOptions unnamed;
  unnamed.temporary_name = []() -> Result<std::string> { return fail("no randomness"); };
  auto no_name = replace_in_folder(folder, "note", byte_view(std::string_view("x")), unnamed);
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().step, Step::name);
  EXPECT_EQ(no_name.error().cause.what(), "no randomness");

  FolderReplaceOptions refused = options;
  refused.protect = [](int) -> Status { return fail("not ours"); };
  auto unprotected = replace_in_folder(folder, "note", byte_view(std::string_view("x")), refused);
  ASSERT_FALSE(unprotected);
  EXPECT_EQ(unprotected.error().step, Step::protect);
  EXPECT_EQ(unprotected.error().cause.what(), "not ours");

  EXPECT_EQ(*read_file(root_ / "note"), "new text");
  EXPECT_EQ(entries(), (std::vector<std::string>{"note", "taken"}));
  ::close(folder);
}

TEST_F(Files, EnsurePrivateDirCreatesOwnerOnlyFolders) {
  const mode_t old_umask = ::umask(0);
  const fs::path nested = root_ / "a" / "b" / "c";
  auto r = ensure_private_dir(nested / "");
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_TRUE(ensure_private_dir(nested));

  fs::create_directory(root_ / "wide");
  ::chmod((root_ / "wide").c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(root_ / "wide"));
  EXPECT_EQ(mode_of(root_ / "wide"), 0700u);
}

// Group and others lose their access; the owner's own bits stay as the owner set them, while a folder
// made here is the owner's in full whatever the umask.
TEST_F(Files, EnsurePrivateDirKeepsTheOwnersOwnBits) {
  const struct {
    mode_t before;
    unsigned after;
  } cases[] = {{0500, 0500u}, {0555, 0500u}, {0750, 0700u}, {0300, 0300u}, {0700, 0700u}};
  for (const auto& c : cases) {
    const fs::path folder = root_ / fmt::format("m{:o}", static_cast<unsigned>(c.before));
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    auto kept = ensure_private_dir(folder);
    EXPECT_TRUE(kept) << folder;
    EXPECT_EQ(mode_of(folder), c.after) << folder;
    ::chmod(folder.c_str(), 0700);
  }
  const mode_t old_umask = ::umask(0277);
  auto made = ensure_private_dir(root_ / "made" / "here");
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ(mode_of(root_ / "made"), 0700u);
  EXPECT_EQ(mode_of(root_ / "made" / "here"), 0700u);
}

TEST_F(Files, EnsurePrivateDirRefusesNonFolders) {
  put(root_ / "file", "x");
  EXPECT_FALSE(ensure_private_dir(root_ / "file"));
  fs::create_directory(root_ / "real");
  ::chmod((root_ / "real").c_str(), 0755);
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  EXPECT_FALSE(ensure_private_dir(root_ / "link"));
  EXPECT_EQ(mode_of(root_ / "real"), 0755u);
  EXPECT_FALSE(ensure_private_dir(""));
}

TEST_F(Files, DurableRenameAcrossFolders) {
  fs::create_directory(root_ / "from");
  fs::create_directory(root_ / "to");
  put(root_ / "from" / "f", "payload");
  ASSERT_TRUE(durable_rename(root_ / "from" / "f", root_ / "to" / "g"));
  EXPECT_FALSE(fs::exists(root_ / "from" / "f"));
  EXPECT_EQ(*read_file(root_ / "to" / "g"), "payload");
  EXPECT_FALSE(durable_rename(root_ / "from" / "f", root_ / "to" / "h"));
  EXPECT_FALSE(fsync_directory(root_ / "nope"));
  EXPECT_FALSE(fsync_file(-1));
}

// The machine's own rename, and a file system that lacks the no-replace flag (answered as NFS and FUSE ones do).
struct NoReplaceCase {
  const char* name;
  int (*kernel_rename)(int, const char*, int, const char*, unsigned int);
};

const NoReplaceCase kNoReplaceCases[] = {
    {"kernel", nullptr},
    {"EINVAL", [](int, const char*, int, const char*, unsigned int) { errno = EINVAL; return -1; }},
    {"ENOSYS", [](int, const char*, int, const char*, unsigned int) { errno = ENOSYS; return -1; }},
    {"EOPNOTSUPP", [](int, const char*, int, const char*, unsigned int) { errno = EOPNOTSUPP; return -1; }},
};

TEST_F(Files, RenameWithoutReplacingMovesOnlyToAFreeName) {
  for (const NoReplaceCase& c : kNoReplaceCases) {
    SCOPED_TRACE(c.name);
    const fs::path at = root_ / c.name;
    fs::create_directories(at / "folder");
    put(at / "folder" / "inside", "kept");
    put(at / "file", "payload");
    put(at / "taken-file", "theirs");
    fs::create_directory(at / "taken-folder");
    fs::create_symlink(at / "nowhere", at / "dangling");
    auto move = [&](const fs::path& from, const fs::path& to) {
      return rename_without_replacing({.from = from, .to = to, .kernel_rename = c.kernel_rename});
    };
    for (const char* source : {"file", "folder"}) {
      SCOPED_TRACE(source);
      for (const char* taken : {"taken-file", "taken-folder", "dangling"}) {
        Status refused = move(at / source, at / taken);
        ASSERT_FALSE(refused) << taken;
        EXPECT_EQ(system_error_number(refused.error()), EEXIST) << taken;
        EXPECT_TRUE(fs::exists(fs::symlink_status(at / source))) << taken;
      }
      // A failure other than a taken name is reported with its own errno, and nothing moves.
      Status missing_folder = move(at / source, at / "missing" / "x");
      ASSERT_FALSE(missing_folder);
      EXPECT_EQ(system_error_number(missing_folder.error()), ENOENT);
      ASSERT_TRUE(move(at / source, at / (std::string(source) + "-moved")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(at / source)));
      Status gone = move(at / source, at / (std::string(source) + "-again"));
      ASSERT_FALSE(gone);
      EXPECT_EQ(system_error_number(gone.error()), ENOENT);
    }
    EXPECT_EQ(*read_file(at / "file-moved"), "payload");
    EXPECT_EQ(*read_file(at / "folder-moved" / "inside"), "kept");
    EXPECT_EQ(*read_file(at / "taken-file"), "theirs");
    EXPECT_TRUE(fs::is_empty(at / "taken-folder"));
    EXPECT_TRUE(fs::is_symlink(at / "dangling"));
    struct stat st {};
    ASSERT_EQ(::stat((at / "file-moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);  // the fallback's link leaves one name, not two
  }
}

TEST_F(Files, RenameWithoutReplacingTakesFolderDescriptors) {
  fs::create_directory(root_ / "a");
  fs::create_directory(root_ / "b");
  put(root_ / "a" / "f", "x");
  put(root_ / "b" / "taken", "y");
  const int a = ::open((root_ / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int b = ::open((root_ / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (const NoReplaceCase& c : {kNoReplaceCases[0], kNoReplaceCases[1]}) {
    SCOPED_TRACE(c.name);
    Status refused = rename_without_replacing(
        {.from_dir = a, .from = "f", .to_dir = b, .to = "taken", .kernel_rename = c.kernel_rename});
    ASSERT_FALSE(refused);
    EXPECT_EQ(system_error_number(refused.error()), EEXIST);
  }
  EXPECT_TRUE(rename_without_replacing({.from_dir = a, .from = "f", .to_dir = b, .to = "g",
                                        .kernel_rename = kNoReplaceCases[1].kernel_rename}));
  EXPECT_EQ(*read_file(root_ / "b" / "g"), "x");
  EXPECT_FALSE(fs::exists(root_ / "a" / "f"));
  ::close(a);
  ::close(b);
}

}  // namespace files_test
}  // namespace
}  // namespace tavrin
