// The agent's skill library in the running program, driven over tavrin-bridge as the interface drives
// it: the built-in skills listed, a local folder and a single SKILL.md analysed and imported (links and
// FIFOs left behind, a clash leaving no staged copy), the imported skill's files listed and previewed, its
// folder shown in the file manager, and the skill removed.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;

class DesktopSkillLibrary : public SignedInDesktopTest {
 protected:
  // The file manager is not started: the opener hands the folder to a program that does nothing.
  DesktopSkillLibrary() : SignedInDesktopTest("skills-e2e", {{"TAVRIN_OPENER", "/bin/true"}}) {}

  fs::path codex_home() const { return profile() / "codex"; }
  fs::path source(const std::string& name) const { return root_ / "sources" / name; }
  json call(const std::string& command, const json& args) { return bridge({command, args.dump()}); }
  // The answer's result, or its error text.
  json outcome(const json& answer) { return answer.value("ok", false) ? answer.value("result", json()) : answer.value("error", json()); }
  std::vector<std::string> skills() {
    const json answer = bridge({"list_skills"});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", std::vector<std::string>{});
  }
};

TEST_F(DesktopSkillLibrary, ALocalSkillIsAnalysedImportedBrowsedOpenedAndRemoved) {
  const std::vector<std::string> builtin{"tavrin/tavrin-google-workspace", "tavrin/tavrin-memory"};
  ASSERT_TRUE(eventually([&] { return skills() == builtin; })) << "the start-up writes the built-in skills";

  // A skill folder with a script, an empty folder, and entries an import must leave behind.
  const fs::path folder = source("pdf-tools");
  fs::create_directories(folder / "scripts");
  fs::create_directories(folder / "empty");
  std::ofstream(folder / "SKILL.md") << "---\nname: PDF Tools\n---\nUse the tools.\n";
  std::ofstream(folder / "scripts" / "run.py") << "print('hi')\n";
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0) << "a FIFO would hang a copy that opens it";
  fs::create_symlink(folder / "SKILL.md", folder / "linked.md");
  fs::create_directory_symlink(folder / "scripts", folder / "linked-scripts");
  fs::create_directories(source("notes"));
  std::ofstream(source("notes") / "SKILL.md") << "---\nname: \"Release Notes\"\n---\nWrite them.\n";
  std::ofstream(source("notes") / "README.md") << "not a skill\n";
  fs::create_directories(source("nested") / "inner");
  std::ofstream(source("nested") / "inner" / "SKILL.md") << "deep\n";

  const auto analysis = [](const std::string& name, const std::string& suggested) {
    return json{{"name", name},
                {"suggestedName", suggested},
                {"description", "Imported local skill."},
                {"userMessage", "This skill will be imported as-is."}};
  };
  const std::vector<std::pair<std::string, json>> analyses{
      {folder.string(), analysis("pdf-tools", "pdf-tools")},
      {(source("notes") / "SKILL.md").string(), analysis("Release Notes", "release-notes")},
      {(source("notes") / "README.md").string(), "Import file must be named SKILL.md"},
      {source("nested").string(), "Import folder must contain SKILL.md"},
      {source("missing").string(), "Import path does not exist"},
      {"https://example.com/o/r/tree/main/skills/pdf", "Import path does not exist"},
  };
  for (const auto& [path, expected] : analyses) {
    EXPECT_EQ(outcome(call("analyze_skill_import", {{"sourcePath", path}})), expected) << path;
  }

  // The folder lands under custom/ by the slug of the chosen name.
  const json imported = call("import_skill_from_path", {{"sourcePath", folder.string()}, {"name", "PDF Tools!"}});
  ASSERT_EQ(imported.value("ok", false), true) << imported.dump();
  EXPECT_EQ(imported.at("result"),
            json({"custom/pdf-tools", "tavrin/tavrin-google-workspace", "tavrin/tavrin-memory"}));
  const fs::path placed = codex_home() / "skills" / "custom" / "pdf-tools";
  EXPECT_EQ(read_file(placed / "scripts" / "run.py").value_or(""), "print('hi')\n");
  EXPECT_TRUE(fs::is_directory(placed / "empty"));
  for (const char* left : {"pipe", "linked.md", "linked-scripts"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(placed / left))) << left << " is not copied";
  }

  // The same slug again: refused after staging, and the staged copy is gone.
  EXPECT_EQ(outcome(call("import_skill_from_path", {{"sourcePath", folder.string()}, {"name", "pdf_tools"}})),
            "A custom skill named 'pdf-tools' already exists. Remove it before importing another skill with the same "
            "name.");
  EXPECT_TRUE(fs::is_empty(codex_home() / ".skill-imports"));
  EXPECT_EQ(outcome(call("import_skill_from_path", {{"sourcePath", folder.string()}, {"name", "!!!"}})),
            "Skill path segment is empty");
  EXPECT_EQ(outcome(call("import_skill_from_path", {{"sourcePath", source("nested").string()}, {"name", "nested"}})),
            "Import folder must contain SKILL.md");
  EXPECT_TRUE(fs::is_empty(codex_home() / ".skill-imports"));
  // A single SKILL.md comes alone, without the files beside it.
  const json single =
      call("import_skill_from_path", {{"sourcePath", (source("notes") / "SKILL.md").string()}, {"name", "Release Notes"}});
  ASSERT_EQ(single.value("ok", false), true) << single.dump();
  const fs::path notes = codex_home() / "skills" / "custom" / "release-notes";
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_regular_file(notes / "SKILL.md"));

  // Its files, folders first, each in byte order, and the entry file opened first.
  const json files = call("list_skill_files", {{"skillName", "custom/pdf-tools"}});
  ASSERT_EQ(files.value("ok", false), true) << files.dump();
  const std::string entry = "---\nname: PDF Tools\n---\nUse the tools.\n";
  EXPECT_EQ(files.at("result"), json::parse(R"({"files":[
      {"path":"empty","name":"empty","type":"dir","size":null},
      {"path":"scripts","name":"scripts","type":"dir","size":null},
      {"path":"SKILL.md","name":"SKILL.md","type":"file","size":)" + std::to_string(entry.size()) + R"(},
      {"path":"scripts/run.py","name":"run.py","type":"file","size":12}],"defaultPath":"SKILL.md"})"));
  const std::vector<std::tuple<std::string, std::string, json>> reads{
      {"custom/pdf-tools", "SKILL.md", json{{"kind", "text"}, {"content", entry}}},
      {"custom/pdf-tools", "scripts", "Skill file 'scripts' not found"},
      {"custom/pdf-tools", "../x", "Invalid skill repository path"},
      {"custom/pdf-tools", "a\\b", "Invalid skill repository path"},
      {"custom/../tavrin", "SKILL.md", "Invalid relative skill path"},
  };
  for (const auto& [skill, path, expected] : reads) {
    EXPECT_EQ(outcome(call("read_skill_file", {{"skillName", skill}, {"filePath", path}})), expected) << skill << " " << path;
  }
  EXPECT_EQ(outcome(call("list_skill_files", {{"skillName", "custom/none"}})), "Skill 'custom/none' not found");

  // Shown in the file manager by the folder's full path.
  EXPECT_EQ(outcome(call("open_skill_folder", {{"skillName", "custom/pdf-tools"}})), nullptr);
  const json inspected = bridge({"--ui", "inspect"});
  EXPECT_NE(inspected.dump().find(placed.string()), std::string::npos) << inspected.dump();
  EXPECT_EQ(outcome(call("open_skill_folder", {{"skillName", "custom/pdf-tools/SKILL.md"}})),
            "Skill folder 'custom/pdf-tools/SKILL.md' not found");
  EXPECT_EQ(outcome(call("open_skill_folder", {{"skillName", "a/../b"}})), "Invalid relative skill path");

  // Removal answers what is left; a backslash names the same folder.
  EXPECT_EQ(outcome(call("remove_skill", {{"skillName", "custom\\pdf-tools"}})),
            json({"custom/release-notes", "tavrin/tavrin-google-workspace", "tavrin/tavrin-memory"}));
  EXPECT_EQ(outcome(call("remove_skill", {{"skillName", "custom\\pdf-tools"}})), "Skill 'custom\\pdf-tools' not found");
  EXPECT_EQ(outcome(call("remove_skill", {{"skillName", "custom"}})), json(builtin)) << "a grouping folder goes whole";
  const std::string refused = call("remove_skill", {{"skillName", 7}}).value("error", "");
  EXPECT_NE(refused.find("skillName"), std::string::npos) << "a name that is no text is refused before the body: " << refused;
}

}  // namespace
}  // namespace tavrin::e2e
