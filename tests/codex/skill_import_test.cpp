#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/skill_import.hpp"
#include "core/runtime.hpp"
#include "codex/skill_test_support.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;

using test_files::write;

class SkillImport : public ::testing::Test {
 protected:
  Result<std::vector<std::string>> import(const fs::path& source, const std::string& name) {
    return run_current_thread(import_custom_skill_in(home, source.string(), name));
  }
  std::string error_of(const fs::path& source, const std::string& name) {
    auto done = import(source, name);
    return done ? "<imported>" : done.error().what();
  }
  std::string analysis(const std::string& source) {
    auto answer = run_current_thread(analyze_skill_import_in(home, source));
    return answer ? (*answer)["name"].get<std::string>() + "|" + (*answer)["suggestedName"].get<std::string>()
                  : "error: " + answer.error().what();
  }
  bool staging_empty() { return fs::is_empty(home / ".skill-imports"); }

  test::TempDir temp{"tavrin-skill-import"};
  fs::path home = temp.path() / "home";
  fs::path src = temp.path() / "src";
};

TEST_F(SkillImport, CopiesFoldersAndFilesButNoLinksOrSpecialFiles) {
  const fs::path folder = src / "my-skill";
  write(folder / "skill.md");
  write(folder / "scripts" / "run.py", "print(1)");
  fs::create_directories(folder / "empty");
  fs::create_directory_symlink(folder / "scripts", folder / "linked-dir");
  fs::create_symlink(folder / "scripts" / "run.py", folder / "linked-file");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);  // would hang a plain open

  auto names = import(folder, "My Skill");
  ASSERT_TRUE(names) << names.error().what();
  EXPECT_EQ(*names, std::vector<std::string>{"custom/my-skill"});
  const fs::path placed = home / "skills" / "custom" / "my-skill";
  std::string entries;
  for (const auto& e : fs::recursive_directory_iterator(placed)) entries += e.path().lexically_relative(placed).string() + ";";
  for (const char* kept : {"SKILL.md;", "scripts/run.py;", "empty;"}) EXPECT_NE(entries.find(kept), std::string::npos) << entries;
  for (const char* left : {"linked", "pipe", "skill.md"}) EXPECT_EQ(entries.find(left), std::string::npos) << entries;
  EXPECT_TRUE(staging_empty());

  // A second import of a name with the same slug clashes and leaves no staged copy.
  EXPECT_EQ(error_of(folder, "MY_SKILL"),
            "A custom skill named 'my-skill' already exists. Remove it before importing another skill with the same name.");
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(fs::exists(placed / "scripts" / "run.py"));
}

TEST_F(SkillImport, RefusedSourcesLeaveNoStagedFolder) {
  write(src / "nested" / "sub" / "SKILL.md");
  write(src / "readme" / "README.md");
  const fs::path linked_entry = src / "linked-entry";
  write(linked_entry / "real.md");
  fs::create_symlink(linked_entry / "real.md", linked_entry / "SKILL.md");
  const std::pair<fs::path, const char*> cases[] = {
      {src / "nested", "Import folder must contain SKILL.md"},
      {src / "readme" / "README.md", "Import file must be named SKILL.md"},
      {src / "missing", "Import path does not exist"},
      {"https://example.com/a/b/tree/main/pdf", "Import path does not exist"},
      {linked_entry, "Skill did not contain SKILL.md"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_EQ(error_of(source, "x"), message) << source;
    EXPECT_TRUE(staging_empty()) << source;
  }
  EXPECT_EQ(error_of(src / "nested", "!!!"), "Skill path segment is empty");
}

TEST_F(SkillImport, ASingleEntryFileIsCopiedAlone) {
  write(src / "loose" / "SKILL.md");
  write(src / "loose" / "beside.txt");
  ASSERT_TRUE(import(src / "loose" / "SKILL.md", "loose"));
  EXPECT_TRUE(fs::exists(home / "skills" / "custom" / "loose" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(home / "skills" / "custom" / "loose" / "beside.txt"));

  // A named SKILL.md that is a link is copied as the file it leads to.
  write(src / "kept" / "real.md", "linked body");
  fs::create_directories(src / "linked");
  fs::create_symlink(src / "kept" / "real.md", src / "linked" / "SKILL.md");
  auto linked = import(src / "linked" / "SKILL.md", "linked");
  ASSERT_TRUE(linked) << linked.error().what();
  const fs::path copied = home / "skills" / "custom" / "linked" / "SKILL.md";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied)));
  std::ifstream in(copied);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "linked body");

  // A FIFO, or a link to a device, named SKILL.md is no file: it is read as a folder, which it is not.
  fs::create_directories(src / "fifo");
  ASSERT_EQ(::mkfifo((src / "fifo" / "SKILL.md").c_str(), 0600), 0);
  fs::create_directories(src / "device");
  fs::create_symlink("/dev/zero", src / "device" / "SKILL.md");
  for (const char* special : {"fifo", "device"}) {
    EXPECT_EQ(error_of(src / special / "SKILL.md", special), "read import folder: " + std::generic_category().message(ENOTDIR))
        << special;
    EXPECT_EQ(analysis((src / special / "SKILL.md").string()),
              "error: read import folder: " + std::generic_category().message(ENOTDIR))
        << special;
  }
  EXPECT_TRUE(staging_empty());
}

TEST_F(SkillImport, StageFoldersAreMadeExclusively) {
  fs::create_directories(temp.path() / "stage");
  auto first = make_stage_folder(temp.path() / "stage", "custom-a-", real_clock());
  auto second = make_stage_folder(temp.path() / "stage", "custom-a-", real_clock());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(SkillImport, AnalysisNamesTheSource) {
  write(src / "pdf-tools" / "SKILL.md", "---\nname: PDF tools\ndescription: Fills and merges PDF forms.\n---\n");
  write(src / "plain-tools" / "SKILL.md", "no front matter");
  write(src / "My Skills (v2)" / "SKILL.md", "no front matter");
  write(src / "\xE6\x97\xA5\xE6\x9C\xAC" / "SKILL.md", "---\nname:\n---\n");
  write(src / "file" / "SKILL.md", "---\nname: \"Release Notes\"\n---\n");
  write(src / "notes" / "SKILL.md", "no front matter");
  write(src / "bad" / "SKILL.md", "---\nname: \xFF\n---\n");
  write(src / "bad-folder" / "SKILL.md", "---\nname: \xFF\n---\n");
  // A folder is named by itself, whatever its SKILL.md says (the entry file is not even read); only a
  // single SKILL.md names itself through its front matter, else by its folder.
  EXPECT_EQ(analysis((src / "pdf-tools").string()), "pdf-tools|pdf-tools");
  EXPECT_EQ(analysis((src / "pdf-tools").string() + "/"), "pdf-tools|pdf-tools");
  fs::create_directory_symlink(src / "pdf-tools", src / "Linked Tools");
  EXPECT_EQ(analysis((src / "Linked Tools").string() + "/."), "Linked Tools|linked-tools") << "named unresolved";
  EXPECT_EQ(analysis((src / "bad-folder").string()), "bad-folder|bad-folder");
  EXPECT_EQ(analysis((src / "plain-tools").string()), "plain-tools|plain-tools");
  EXPECT_EQ(analysis((src / "My Skills (v2)").string()), "My Skills (v2)|my-skills-v2");
  EXPECT_EQ(analysis((src / "\xE6\x97\xA5\xE6\x9C\xAC").string()), "\xE6\x97\xA5\xE6\x9C\xAC|custom-skill");
  EXPECT_EQ(analysis((src / "file" / "SKILL.md").string()), "Release Notes|release-notes");
  EXPECT_EQ(analysis((src / "notes" / "SKILL.md").string()), "notes|notes");
  EXPECT_EQ(analysis((src / "notes").string() + "/./SKILL.md"), "notes|notes") << "a \".\" before the file names nothing";
  EXPECT_EQ(analysis((src / "bad" / "SKILL.md").string()).rfind("error: read SKILL.md: ", 0), 0u);
  EXPECT_EQ(analysis((src / "none").string()), "error: Import path does not exist");

  // The description and the message are fixed texts, whatever the front matter describes.
  for (const fs::path& source : {src / "pdf-tools", src / "pdf-tools" / "SKILL.md"}) {
    auto answer = run_current_thread(analyze_skill_import_in(home, source.string()));
    ASSERT_TRUE(answer) << answer.error().what();
    EXPECT_EQ((*answer)["description"], "Imported local skill.") << source;
    EXPECT_EQ((*answer)["userMessage"], "This skill will be imported as-is.") << source;
  }
  auto answer = run_current_thread(analyze_skill_import_in(home, (src / "pdf-tools" / "SKILL.md").string()));
  EXPECT_EQ(answer->dump(), R"({"name":"PDF tools","suggestedName":"pdf-tools","description":"Imported local skill.","userMessage":"This skill will be imported as-is."})");
  EXPECT_TRUE(staging_empty());
}

}  // namespace
}  // namespace tavrin::codex
