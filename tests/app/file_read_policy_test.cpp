#include "app/file_read_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

void write_sample(const fs::path& path, std::string_view text = "hello") { std::ofstream(path) << text; }

std::string error_text(const Result<platform::UniqueFd>& opened) {
  return opened ? std::string("opened") : opened.error().what();
}

TEST(FileReadPolicy, RefusesPathsThatAreNotAbsoluteOrNameDevicesOrAreNotText) {
  test::TempDir dir;
  // Climb back to the root from wherever the temporary folder lies, so the ".." steps resolve to /proc.
  fs::path to_root = dir.path();
  for (auto it = std::next(dir.path().begin()); it != dir.path().end(); ++it) to_root /= "..";
  struct Case {
    fs::path path;
    std::string_view text;
  } cases[] = {
      {"notes.txt", kAbsolutePathRequired},
      {"folder/notes.txt", kAbsolutePathRequired},
      {"", kAbsolutePathRequired},
      {"/dev/null", kAbsolutePathRequired},
      {"/proc/self/environ", kAbsolutePathRequired},
      {"/sys/kernel/notes", kAbsolutePathRequired},
      {to_root / "proc" / "self" / "status", kAbsolutePathRequired},
      {dir / "\xff\xfe.txt", kUnsupportedFileName},
      {dir / "bad\xc0\xaf" / "notes.txt", kUnsupportedFileName},
  };
  for (const auto& c : cases) {
    auto opened = open_regular_file(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().what(), c.text) << c.path;
    EXPECT_EQ(opened.error().code(), "permission_denied") << c.path;
  }
}

// Names another system could not hold, or would take for a device, are ordinary files here.
TEST(FileReadPolicy, OpensLinuxFilesWhoseNamesOtherSystemsRefuse) {
  test::TempDir dir;
  fs::create_directory(dir / "Q3: plans?");
  for (std::string_view name : {"Meeting 10:30.txt", "What?.pdf", "CON.txt", "lpt1", "trailing.", "trailing ",
                                "a*b<c>d|e\"f.txt", "back\\slash.txt", "Q3: plans?/CONOUT$.md"}) {
    const fs::path path = dir.path() / name;
    write_sample(path);
    auto opened = open_regular_file(path);
    ASSERT_TRUE(opened) << path << ": " << opened.error().what();
    auto real = resolve_final_path(opened->get());
    ASSERT_TRUE(real) << path;
    EXPECT_EQ(*real, fs::canonical(path));
  }
}

TEST(FileReadPolicy, OpensRegularFilesAndRefusesEverythingElseAsNotRegular) {
  test::TempDir dir;
  write_sample(dir / "notes.txt");
  fs::create_directory(dir / "folder");
  write_sample(dir / "folder" / "inner.md");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "notes.txt", dir / "alias.txt");
  fs::create_directory_symlink(dir / "folder", dir / "linked");

  for (const fs::path& good : {dir / "notes.txt", dir.path() / "folder" / ".." / "notes.txt",
                               dir.path() / "." / "folder" / "inner.md", dir / "alias.txt",
                               dir.path() / "linked" / "inner.md"}) {
    auto opened = open_regular_file(good);
    ASSERT_TRUE(opened) << good << ": " << opened.error().what();
    char buffer[8] = {};
    EXPECT_GT(::read(opened->get(), buffer, sizeof buffer), 0) << good;
  }
  // Links are followed, and the final path shows where the file lies. A FIFO must be refused without
  // blocking the open.
  auto through_link = open_regular_file(dir.path() / "linked" / "inner.md");
  ASSERT_TRUE(through_link);
  auto real = resolve_final_path(through_link->get());
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, fs::canonical(dir / "folder" / "inner.md"));
  fs::create_symlink("/proc/self/status", dir / "status.txt");
  auto into_proc = open_regular_file(dir / "status.txt");
  EXPECT_EQ(error_text(into_proc), kAbsolutePathRequired);
  for (const fs::path& bad : {dir / "folder", dir / "fifo", dir / "linked"}) {
    auto opened = open_regular_file(bad);
    EXPECT_EQ(error_text(opened), kNotARegularFile) << bad;
    if (!opened) {
      EXPECT_EQ(opened.error().code(), "invalid_input");
    }
  }
  auto missing = open_regular_file(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "errno:" + std::to_string(ENOENT));
}

TEST(FileReadPolicy, FinalPathIsWhereTheOpenFileLiesAndFailsWhenItHasNone) {
  test::TempDir dir;
  write_sample(dir / "report.pdf");
  auto opened = open_regular_file(dir.path() / "." / "report.pdf");
  ASSERT_TRUE(opened);
  auto final_path = resolve_final_path(opened->get());
  ASSERT_TRUE(final_path) << final_path.error().what();
  EXPECT_EQ(*final_path, fs::canonical(dir / "report.pdf"));

  fs::remove(dir / "report.pdf");
  auto removed = resolve_final_path(opened->get());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().what(), kNoFinalPathMapping);
  EXPECT_EQ(removed.error().code(), "unsupported");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  platform::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  auto pipe_path = resolve_final_path(read_end.get());
  ASSERT_FALSE(pipe_path);
  EXPECT_EQ(pipe_path.error().what(), kNoFinalPathMapping);
}

// The interface decides sensitivity with the descriptor's lists, lower-casing the name first.
bool sensitive_by(const nlohmann::ordered_json& descriptor, std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& lists = descriptor["sensitive"];
  for (const auto& exact : lists["exact"])
    if (name == exact.get<std::string>()) return true;
  for (const auto& prefix : lists["prefix"])
    if (name.starts_with(prefix.get<std::string>())) return true;
  for (const auto& suffix : lists["suffix"])
    if (name.ends_with(suffix.get<std::string>())) return true;
  return false;
}

TEST(FileReadPolicy, DescriptorListsKindsInOrderAndSensitiveNames) {
  const auto descriptor = read_policy_descriptor();
  EXPECT_EQ(descriptor.begin().key(), "ext_kinds");
  const auto& kinds = descriptor["ext_kinds"];
  ASSERT_EQ(kinds.size(), 65u);
  ASSERT_EQ(readable_extension_kinds().size(), 65u);
  EXPECT_EQ(kinds[0].dump(), R"(["png","image"])");
  EXPECT_EQ(kinds[12].dump(), R"(["rtf","code"])");
  EXPECT_EQ(kinds[15].dump(), R"(["markdown","markdown"])");
  EXPECT_EQ(kinds[16].dump(), R"(["epub","file"])");
  EXPECT_EQ(kinds[28].dump(), R"(["html","html"])");
  EXPECT_EQ(kinds[54].dump(), R"(["ini","code"])");
  EXPECT_EQ(kinds[64].dump(), R"(["mp4","file"])");
  EXPECT_EQ(descriptor["sensitive"].dump().substr(0, 9), R"({"exact":)");
  EXPECT_EQ(descriptor["sensitive"]["exact"].size(), 9u);
  EXPECT_EQ(descriptor["sensitive"]["prefix"].size(), 6u);
  EXPECT_EQ(descriptor["sensitive"]["suffix"].size(), 8u);

  struct Case {
    const char* name;
    bool sensitive;
  } cases[] = {{"id_rsa.pub", true}, {".env.local", true},  {"production.env", true}, {"server.PEM", true},
               {"AUTH.json", true},  {"config.json", false}, {"notes.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(sensitive_by(descriptor, c.name), c.sensitive) << c.name;
}

}  // namespace
}  // namespace tavrin::app
