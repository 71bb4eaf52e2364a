#include <functional>
#include <string>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/skill_browse.hpp"
#include "codex/skill_test_support.hpp"
#include "codex/skills.hpp"
#include "core/runtime.hpp"
#include "core/sanitizers.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;
using test_files::write;

class SkillBrowse : public ::testing::Test {
 protected:
  std::string listing(const std::string& name) {
    auto answer = run_current_thread(list_skill_files_in(root, name));
    if (!answer) return "error: " + answer.error().what();
    std::string out;
    for (const auto& f : (*answer)["files"]) {
      out += f["path"].get<std::string>() + (f["type"] == "dir" ? "/" : "") + ";";
    }
    return out + " default=" + (*answer)["defaultPath"].dump();
  }
  std::string read(const std::string& name, const std::string& file) {
    auto answer = run_current_thread(read_skill_file_in(root, name, file));
    if (!answer) return "error: " + answer.error().what();
    return (*answer)["kind"].get<std::string>() + ": " + (*answer)["content"].get<std::string>();
  }
  test::TempDir temp{"tavrin-skill-browse"};
  fs::path root = *skills_root_in(temp.path() / "home");
};

TEST_F(SkillBrowse, ListsFoldersThenFilesAndPicksTheEntryFile) {
  write(root / "custom" / "demo" / "SKILL.md", "12345");
  write(root / "custom" / "demo" / "references" / "a.md");
  write(root / "custom" / "demo" / "scripts" / "run.py");
  write(temp.path() / "outside" / "secret.md");
  fs::create_directory_symlink(temp.path() / "outside", root / "custom" / "demo" / "link");
  EXPECT_EQ(listing("custom/demo"), "references/;scripts/;SKILL.md;references/a.md;scripts/run.py; default=\"SKILL.md\"");
  auto answer = run_current_thread(list_skill_files_in(root, "custom/demo"));
  EXPECT_EQ((*answer)["files"][2].dump(), R"({"path":"SKILL.md","name":"SKILL.md","type":"file","size":5})");
  EXPECT_EQ((*answer)["files"][0]["size"], nullptr);

  write(root / "lower" / "sub" / "b.md");
  write(root / "lower" / "skill.md");
  EXPECT_EQ(listing("lower"), "sub/;skill.md;sub/b.md; default=\"skill.md\"");
  write(root / "noentry" / "z" / "a.md");
  EXPECT_EQ(listing("noentry"), "z/;z/a.md; default=\"z/a.md\"");
  fs::create_directories(root / "empty" / "dir");
  EXPECT_EQ(listing("empty"), "dir/; default=null");
  EXPECT_EQ(listing("custom\\missing"), "error: Skill 'custom\\missing' not found");
}

TEST_F(SkillBrowse, ReadsPreviewsInsideTheSkillOnly) {
  const fs::path skill = root / "custom" / "demo";
  write(skill / "SKILL.md", "# hello");
  write(skill / "bad.md", "\xFF\xFE");
  write(skill / "tool.exe", "MZ");
  write(skill / "big.png", std::string(11 * 1048576, 'x'));
  fs::create_directories(skill / "folder");
  write(temp.path() / "outside.md", "secret");
  fs::create_symlink(temp.path() / "outside.md", skill / "escape.md");

  EXPECT_EQ(read("custom/demo", "SKILL.md"), "text: # hello");
  EXPECT_EQ(read("custom/demo", "bad.md").rfind("error: read skill file: ", 0), 0u);
  EXPECT_EQ(read("custom/demo", "tool.exe"), "binary: Preview unavailable for this file.");
  EXPECT_EQ(read("custom/demo", "big.png"), "binary: File is too large to preview (11.0 MB).");
  EXPECT_EQ(read("custom/demo", "folder"), "error: Skill file 'folder' not found");
  EXPECT_EQ(read("custom/demo", "escape.md"), "error: Resolved skill path escaped the skills directory");
  for (const char* bad : {"../x", "a/../b", "/a", "a\\b"}) {
    EXPECT_EQ(read("custom/demo", bad), "error: Invalid skill repository path") << bad;
  }
  EXPECT_EQ(read("../x", "SKILL.md"), "error: Invalid relative skill path");
}

// What `reads` answers when run by the unprivileged account 65534 in a forked child: root reads a file of
// any mode, so a file it cannot read needs another user. The child only reads and reports; it never returns
// into the test.
std::string as_unprivileged(const std::function<std::string()>& reads) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    std::string out = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                              ::setresuid(kNobody, kNobody, kNobody) == 0
                          ? reads()
                          : "could not become user 65534";
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child failed: " + out;
  return out;
}

TEST_F(SkillBrowse, AnUnreadableFileSaysWhy) {
  write(root / "demo" / "SKILL.md", "# hi");
  write(root / "demo" / "logo.png", "png");
  for (const char* file : {"SKILL.md", "logo.png"}) fs::permissions(root / "demo" / file, fs::perms::none);
  auto reads = [&] { return read("demo", "SKILL.md") + "\n" + read("demo", "logo.png"); };
  std::string seen;
  if (::geteuid() == 0) {
    // The reads run on the runtime's blocking threads, which a forked child of a threaded process cannot
    // start under ThreadSanitizer; the quick and dev builds run this part as root.
    if (kThreadSanitized) GTEST_SKIP() << "a forked child starts no threads under ThreadSanitizer";
    // The other user reaches the folders, not the two files.
    for (fs::path folder = root / "demo";; folder = folder.parent_path()) {
      fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      if (folder == temp.path()) break;
    }
    seen = as_unprivileged(reads);
  } else {
    seen = reads();
  }
  const std::size_t split = seen.find('\n');
  ASSERT_NE(split, std::string::npos) << seen;
  const std::string text = seen.substr(0, split);
  // The system's words after the step, without the file's path (the interface names the file already).
  EXPECT_EQ(text, "error: read skill file: Permission denied");
  EXPECT_EQ(seen.substr(split + 1), "error: read skill image: Permission denied");
}

}  // namespace
}  // namespace tavrin::codex
