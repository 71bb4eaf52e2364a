#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex/skills.hpp"
#include "core/runtime.hpp"
#include "codex/skill_test_support.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;

using test_files::write;

class SkillLibrary : public ::testing::Test {
 protected:
  std::string listing() {
    auto names = run_current_thread(list_skill_names_in(root));
    if (!names) return "error: " + names.error().what();
    std::string out;
    for (const auto& name : *names) out += name + ";";
    return out;
  }
  test::TempDir temp{"tavrin-skills"};
  fs::path root = *skills_root_in(temp.path() / "home");
};

TEST_F(SkillLibrary, ListsSkillFoldersInByteOrderWithoutEnteringLinksOrSkills) {
  EXPECT_EQ(listing(), "");
  write(root / "SKILL.md");                            // the root itself is no skill
  write(root / "tavrin" / "tavrin-memory" / "SKILL.md");
  write(root / "tavrin-extra" / "SKILL.md");           // "-" sorts before "/"
  write(root / "Upper" / "skill.md");
  write(root / "outer" / "SKILL.md");
  write(root / "outer" / "inner" / "SKILL.md");        // skill folders do not nest
  fs::create_directories(root / "empty");
  write(temp.path() / "outside" / "SKILL.md");
  fs::create_directory_symlink(temp.path() / "outside", root / "linked");
  EXPECT_EQ(listing(), "Upper;outer;tavrin-extra;tavrin/tavrin-memory;");

  fs::remove_all(temp.path() / "home");
  EXPECT_EQ(listing(), "");  // a vanished root lists nothing
}

TEST(SkillNames, RelativePathRules) {
  for (const char* bad : {"", "a//b", "/a", "a/", "\\a", "a/./b", "..", "a/../b", "c:/x", "a/b:c", "a.", "a /b",
                          "a\\\\b"}) {
    auto path = relative_skill_path(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().what(), "Invalid relative skill path");
  }
  EXPECT_FALSE(relative_skill_path(std::string_view("a\0b", 3)));
  EXPECT_EQ(relative_skill_path("custom\\my skill").value(), fs::path("custom") / "my skill");
  EXPECT_EQ(relative_skill_path(".hidden/x").value(), fs::path(".hidden") / "x");
}

TEST_F(SkillLibrary, ContainmentResolvesLinksAndMissingTails) {
  fs::create_directories(temp.path() / "outside");
  fs::create_directory_symlink(temp.path() / "outside", root / "escape");
  fs::create_directories(root / "inside");
  EXPECT_TRUE(ensure_inside(root, root));
  EXPECT_TRUE(ensure_inside(root, root / "inside" / "not" / "yet"));
  EXPECT_TRUE(ensure_inside(root / "inside", root / "inside" / "x"));
  EXPECT_EQ(ensure_inside(root, root / "escape" / "x").error().what(), "Resolved skill path escaped the skills directory");
  EXPECT_FALSE(ensure_inside(root / "inside", root / "inside-other"));  // compared by component
  EXPECT_EQ(canonicalize_via_ancestor(root / "a" / "b").value(), fs::canonical(root) / "a" / "b");
}

TEST(SkillFrontMatter, ReadsOneKeyLineByLine) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"---\nname: plain\n---\nbody", "plain"},
      {"---\r\nName : \"quoted\"\r\n---\r\n", "quoted"},
      {"---\nname:\nname: 'single'\n---\n", "'single'"},
      {"---\n  name: nested\n---\n", "nested"},
      {"---\ntitle: t\n---\n", std::nullopt},
      {"\n---\nname: late\n---\n", std::nullopt},
      {"\xEF\xBB\xBF---\nname: bom\n---\n", std::nullopt},
      {"---- \nname: four\n---\n", std::nullopt},
      {"---\nname: open", std::nullopt},
      {"---\n---\nname: runs on\n---x\n", "runs on"},
      {"---\n---\nname: unclosed\n", std::nullopt},
      // White space in the Unicode sense: a no-break space or an ideographic space is trimmed like a blank.
      {"---\n\u00A0name\u3000: \u00A0Release Notes\u2003\n---\n", "Release Notes"},
      {"---\nname: \u00A0\nname: next\n---\n", "next"},
  };
  for (const Case& c : cases) EXPECT_EQ(front_matter_value(c.text, "name"), c.name) << c.text;
}

TEST_F(SkillLibrary, FindsTheImportEntryFile) {
  auto find = [](const fs::path& p) { return run_current_thread(find_skill_entry_file(p)); };
  EXPECT_EQ(find(temp.path() / "none").error().what(), "Import path does not exist");
  write(temp.path() / "file" / "Skill.MD");
  EXPECT_EQ(find(temp.path() / "file" / "Skill.MD").value(), temp.path() / "file" / "Skill.MD");
  write(temp.path() / "file" / "notes.md");
  EXPECT_EQ(find(temp.path() / "file" / "notes.md").error().what(), "Import file must be named SKILL.md");
  EXPECT_EQ(find(temp.path() / "file").value(), fs::canonical(temp.path() / "file") / "Skill.MD");
  write(temp.path() / "file" / "SKILL.md");
  EXPECT_EQ(find(temp.path() / "file").error().what(), "Skill contains multiple SKILL.md entrypoints");
  write(temp.path() / "deep" / "sub" / "SKILL.md");
  EXPECT_EQ(find(temp.path() / "deep").error().what(), "Import folder must contain SKILL.md");
}

TEST_F(SkillLibrary, RemoveAndOpenCheckTheNameBeforeTouchingFiles) {
  write(root / "custom" / "a" / "SKILL.md");
  write(root / "custom" / "b" / "SKILL.md");
  write(root / "tavrin" / "tavrin-memory" / "SKILL.md");
  auto remove = [&](const std::string& name) { return run_current_thread(remove_skill_in(root, name)); };
  auto open = [&](const std::string& name) { return run_current_thread(skill_folder_in(root, name)); };

  EXPECT_EQ(remove("custom\\a").value(), (std::vector<std::string>{"custom/b", "tavrin/tavrin-memory"}));
  EXPECT_EQ(remove("custom\\a").error().what(), "Skill 'custom\\a' not found");
  EXPECT_EQ(remove("../home").error().what(), "Invalid relative skill path");
  EXPECT_TRUE(remove("custom/b/SKILL.md").error().what().starts_with("remove skill: "));
  EXPECT_EQ(open("custom/b/SKILL.md").error().what(), "Skill folder 'custom/b/SKILL.md' not found");
  EXPECT_EQ(open("custom/b").value(), root / "custom" / "b");

  fs::create_directories(temp.path() / "outside");
  fs::create_directory_symlink(temp.path() / "outside", root / "escape");
  EXPECT_EQ(remove("escape").error().what(), "Resolved skill path escaped the skills directory");
  EXPECT_EQ(open("escape").error().what(), "Resolved skill path escaped the skills directory");
  EXPECT_TRUE(fs::exists(temp.path() / "outside"));

  // A grouping folder goes whole, the built-in one too (the agent home's set-up writes it again).
  EXPECT_EQ(remove("custom").value(), std::vector<std::string>{"tavrin/tavrin-memory"});
  EXPECT_EQ(remove("tavrin").value(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / "tavrin"));
}

// The removal after the name's check walks down from the root again: a folder on the way that became a
// link out of the library in between is refused, and what lies outside stays.
TEST_F(SkillLibrary, RemovalNeverFollowsALinkPutOnTheWayAfterTheCheck) {
  write(temp.path() / "outside" / "victim" / "SKILL.md");
  fs::create_directory_symlink(temp.path() / "outside", root / "custom");
  EXPECT_EQ(remove_skill_folder(root, root / "custom" / "victim").error().what(),
            "Resolved skill path escaped the skills directory");
  EXPECT_TRUE(fs::exists(temp.path() / "outside" / "victim" / "SKILL.md"));

  // A link that stays inside the library is a way like any other; the last name is never followed.
  write(root / "group" / "a" / "SKILL.md");
  fs::create_directory_symlink(root / "group", root / "alias");
  EXPECT_EQ(remove_skill_folder(root, root / "group" / "alias").error().what(),
            "remove skill: " + std::generic_category().message(ENOENT));
  EXPECT_EQ(remove_skill_folder(root, root / "alias").error().what(),
            "remove skill: " + std::generic_category().message(ENOTDIR));
  EXPECT_TRUE(remove_skill_folder(root, root / "alias" / "a"));
  EXPECT_FALSE(fs::exists(root / "group" / "a"));
  EXPECT_TRUE(fs::is_symlink(root / "alias"));
}

}  // namespace
}  // namespace tavrin::codex
