#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/fake_download_host.hpp"
#include "models/install/archive.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models::install {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntrySpec;
using Kind = ArchiveEntrySpec::Kind;

class ArchiveTest : public ::testing::Test {
 protected:
  Status extract(const std::string& bytes, ArchiveFormat format, ExtractLimits limits = {}) {
    const fs::path archive = dir_.path() / "input";
    std::ofstream(archive, std::ios::binary) << bytes;
    fs::create_directories(target());
    return extract_archive(archive, target(), format, limits);
  }
  fs::path target() const { return dir_.path() / "out"; }
  test::TempDir dir_;
};

TEST_F(ArchiveTest, HostileEntriesAreRefused) {
  const struct {
    const char* what;
    std::vector<ArchiveEntrySpec> entries;
    bool tar_gz;
    std::string expected_prefix;
  } cases[] = {
      {"dot dot", {{.name = "a/../../escape", .data = "x"}}, false, "extract runtime: entry path"},
      {"absolute", {{.name = "/etc/escape", .data = "x"}}, true, "extract runtime: entry path"},
      {"absolute link", {{.name = "l", .data = "/etc", .kind = Kind::symlink}}, false, "extract runtime: link"},
      {"link climbing out", {{.name = "a/l", .data = "../../x", .kind = Kind::symlink}}, true, "extract runtime: link"},
      {"links that climb together", {{.name = "a/s", .data = ".", .kind = Kind::symlink},
                                     {.name = "a/t", .data = "s/..", .kind = Kind::symlink},
                                     {.name = "a/u", .data = "t/..", .kind = Kind::symlink}}, true,
       "extract runtime: link \"a/u\" points outside"},
      {"write through a link", {{.name = "l", .data = "sub", .kind = Kind::symlink},
                                {.name = "sub/", .kind = Kind::folder},
                                {.name = "l/file", .data = "x"}}, true, "extract runtime: "},
      {"hard link", {{.name = "a", .data = "x"}, {.name = "b", .data = "a", .kind = Kind::hardlink}}, true,
       "extract runtime: hard link"},
      {"fifo", {{.name = "pipe", .kind = Kind::fifo}}, true, "extract runtime: entry \"pipe\" is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target());
    auto done = extract(test::make_zip(c.entries, c.tar_gz), c.tar_gz ? ArchiveFormat::tar_gz : ArchiveFormat::zip);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().what().starts_with(c.expected_prefix)) << done.error().what();
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  }
}

TEST_F(ArchiveTest, CapsEntryCountAndUnpackedSize) {
  std::vector<ArchiveEntrySpec> many;
  for (int i = 0; i < 5; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  auto counted = extract(test::make_zip(many), ArchiveFormat::zip, {.max_entries = 4, .max_total_bytes = 1000});
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().what(), "extract runtime: more than 4 entries");

  fs::remove_all(target());
  auto sized = extract(test::make_zip({{.name = "big", .data = std::string(2000, 'b')}}), ArchiveFormat::zip,
                       {.max_entries = 4, .max_total_bytes = 1000});
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().what(), "extract runtime: unpacked size exceeds 1000 bytes");
}

TEST_F(ArchiveTest, KeepsFilesFoldersAndInsideLinksWithoutSpecialModeBits) {
  auto done = extract(test::make_zip({{.name = "bin/", .kind = Kind::folder},
                                      {.name = "bin/tool", .data = "#!/bin/sh\n", .mode = 06755},
                                      {.name = "bin/libx.so.1", .data = "lib"},
                                      {.name = "bin/libx.so", .data = "libx.so.1", .kind = Kind::symlink}},
                                     true),
                      ArchiveFormat::tar_gz);
  ASSERT_TRUE(done) << done.error().what();
  struct stat st {};
  ASSERT_EQ(::stat((target() / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & 0100, 0u);
  EXPECT_EQ(fs::read_symlink(target() / "bin" / "libx.so"), "libx.so.1");
}

// A data folder reached through a link (a home folder under /var/home, say) is the user's business: only
// links the archive itself plants are refused.
TEST_F(ArchiveTest, ExtractsIntoATargetReachedThroughALink) {
  fs::create_directories(dir_.path() / "real" / "out");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  const fs::path archive = dir_.path() / "input";
  std::ofstream(archive, std::ios::binary) << test::make_zip({{.name = "bin/tool", .data = "x"}});
  auto done = extract_archive(archive, dir_.path() / "linked" / "out", ArchiveFormat::zip);
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "real" / "out" / "bin" / "tool"));
}

// A walk that breaks off part-way has not seen every link. Only one descriptor is left free, so the walk
// opens its root and then fails to open the folder below it.
TEST_F(ArchiveTest, AWalkThatBreaksOffPartWayIsNoProofThatEveryLinkStaysInside) {
  fs::create_directories(target() / "sub");
  fs::create_symlink("/", target() / "sub" / "out");
  EXPECT_EQ(first_link_leaving(target()), fs::path("sub/out"));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::optional<fs::path> leaving = first_link_leaving(target());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(leaving.has_value()) << "a listing that failed reads as every link inside";
}

TEST_F(ArchiveTest, UnreadableArchiveFailsWithTheLibraryText) {
  auto done = extract("this is not a zip", ArchiveFormat::zip);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().what().empty());
}

}  // namespace
}  // namespace tavrin::models::install
