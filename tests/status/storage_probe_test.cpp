// The storage probe over real folders (a missing one made, a pending canary that will not go, one gone by
// itself, a folder that cannot be made) and the file extension filter's cases.
#include <gtest/gtest.h>

#include <fstream>

#include "status/storage_probe.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  return out;
}

TEST(StorageProbe, AMissingFolderIsMadeAndTheCanaryLeavesNothingBehind) {
  test::TempDir temp("tavrin-probe");
  const fs::path folder = temp.path() / "a" / "b";
  PendingCanary pending;
  const StorageProbeResult result = probe_storage(folder, pending);
  EXPECT_TRUE(result.available.has_value());
  EXPECT_EQ(result.write_error, std::nullopt);
  EXPECT_EQ(result.cleanup_error, std::nullopt);
  EXPECT_FALSE(result.skipped);
  EXPECT_TRUE(entries(folder).empty());
  EXPECT_EQ(pending.path, std::nullopt);
}

TEST(StorageProbe, APendingCanaryThatWillNotGoSkipsTheCheckUntilItIsGone) {
  test::TempDir temp("tavrin-probe");
  const fs::path folder = temp.path() / "profile";
  // A folder in the canary's place: deleting it as a file fails for as long as it holds something.
  const fs::path stuck = folder / ".tavrin-status-AAAAAA.tmp";
  fs::create_directories(stuck);
  std::ofstream(stuck / "x") << "x";
  PendingCanary pending{stuck, "fsync canary " + stuck.string() + ": Input/output error (os error 5)"};
  StorageProbeResult skipped = probe_storage(folder / "." , pending);
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.write_error, pending.earlier_error) << "the same folder: the earlier failure is told again";
  EXPECT_TRUE(skipped.available.has_value());
  ASSERT_TRUE(skipped.cleanup_error);
  EXPECT_TRUE(skipped.cleanup_error->starts_with("delete write canary " + stuck.string() + ": ")) << *skipped.cleanup_error;
  EXPECT_TRUE(skipped.cleanup_error->ends_with(" (os error 21)")) << *skipped.cleanup_error;
  EXPECT_EQ(pending.path, stuck) << "kept";

  // Another folder (another account): the leftover is still tried first, and its failure is not this folder's.
  StorageProbeResult elsewhere = probe_storage(temp.path() / "other", pending);
  EXPECT_TRUE(elsewhere.skipped);
  EXPECT_EQ(elsewhere.write_error, std::nullopt);

  fs::remove_all(stuck);  // somebody else removed it
  StorageProbeResult checked = probe_storage(folder, pending);
  EXPECT_FALSE(checked.skipped);
  EXPECT_EQ(checked.write_error, std::nullopt);
  EXPECT_EQ(pending.path, std::nullopt);
}

TEST(StorageProbe, AFolderThatCannotBeMadeIsReported) {
  test::TempDir temp("tavrin-probe");
  std::ofstream(temp.path() / "file") << "x";
  PendingCanary pending;
  const StorageProbeResult result = probe_storage(temp.path() / "file" / "sub", pending);
  ASSERT_TRUE(result.write_error);
  EXPECT_TRUE(result.write_error->starts_with("create " + (temp.path() / "file" / "sub").string() + ": ")) << *result.write_error;
  EXPECT_TRUE(result.write_error->ends_with("(os error 20)")) << *result.write_error;
  EXPECT_EQ(result.available, std::nullopt) << "the second free-space query fails as well";
  EXPECT_FALSE(result.skipped);
  EXPECT_EQ(quoted_probe_path("/a\"b\\c\td\x01"), R"("/a\"b\\c\td\u{1}")");
}

TEST(ExtensionFilter, Cases) {
  const std::vector<std::string> pdf = {"pdf"};
  struct Case {
    std::vector<std::string> list;
    const char* path;
    bool passes;
  };
  const std::vector<Case> cases = {
      {pdf, "/d/Report.PDF", true},     {pdf, "/d/report.pdf.bak", false}, {pdf, "/d/pdf", false},
      {pdf, "/d/.pdf", false},          {{"PDF"}, "/d/report.PDF", false}, {{}, "/", true},
      {{"gz"}, "/d/a.tar.GZ", true},    {{"cfg"}, "/d/..cfg", true},       {{""}, "/d/name.", true},
      {pdf, "/d/name.", false},         {pdf, "/d/..", false},             {{".pdf"}, "/d/a.pdf", false},
      {pdf, "/d/a.pdf/", true},         {pdf, "/d/a.pdf/.", true},         {pdf, "/d/a.pdf/..", false},
      {pdf, "./", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_extension_list(c.list, c.path), c.passes) << c.path;
}

}  // namespace
}  // namespace tavrin::status
