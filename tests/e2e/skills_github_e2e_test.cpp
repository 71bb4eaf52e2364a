// The running program's GitHub skill commands, asked with tavrin-bridge as the interface would, against
// a loopback stand-in of GitHub's API and raw-content hosts.
#include <signal.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_github.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GitHubSkillsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-skills-gh-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    std::map<std::string, std::string> env = desktop_environment(root_, std::nullopt);
    for (const auto& [name, value] : github_.environment()) env[name] = value;
    auto child = start_desktop_program(root_, env, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }

  void TearDown() override {
    if (desktop_) {
      (void)bridge_answer(root_, {"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(std::chrono::seconds(60))) (void)desktop_->kill(SIGKILL);
      desktop_.reset();
    }
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(root_ / "desktop.err").value_or("") << "\n";
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  json bridge(const std::string& command, const json& args) { return bridge_answer(root_, {command, args.dump()}); }

  fs::path root_;
  test::FakeGitHub github_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(GitHubSkillsDesktop, BrowseInstallAndImportOverTheBridge) {
  github_.put("acme/skills/main", "pdf/SKILL.md", "---\nname: pdf\n---\nUse the scripts.\n");
  github_.put("acme/skills/main", "pdf/scripts/run.py", "print(1)\n");
  const std::string pdf = "https://github.com/acme/skills/tree/main/pdf";

  const json tree = bridge("list_github_tree", {{"owner", "acme"}, {"repo", "skills"}, {"branch", "main"}});
  ASSERT_TRUE(tree.value("ok", false)) << tree.dump();
  EXPECT_EQ(tree["result"].dump(),
            R"([{"path":"pdf","type":"tree"},{"path":"pdf/SKILL.md","type":"blob"},{"path":"pdf/scripts","type":"tree"},)"
            R"({"path":"pdf/scripts/run.py","type":"blob"}])");
  EXPECT_EQ(bridge("list_github_tree", {{"owner", "acme"}, {"repo", "skills"}, {"branch", "nope"}}).value("error", ""),
            "GitHub could not find the skill while trying to list the skill catalog (404). Its repository, branch, or "
            "path may have moved.");

  const json file = bridge("read_github_skill_file", {{"itemUrl", pdf}, {"filePath", "scripts/run.py"}});
  EXPECT_EQ(file["result"], json({{"kind", "text"}, {"content", "print(1)\n"}})) << file.dump();
  EXPECT_EQ(bridge("read_github_skill_file", {{"itemUrl", pdf}, {"filePath", "../x.md"}}).value("error", ""),
            "Invalid skill repository path");

  const json installed = bridge("install_skill", {{"source", "Acme"}, {"itemUrl", pdf}, {"name", "PDF"}});
  ASSERT_TRUE(installed.value("ok", false)) << installed.dump();
  const json listed = bridge("list_skills", json::object());
  EXPECT_EQ(installed["result"], listed["result"]);
  const auto names = listed["result"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(names.begin(), names.end(), "acme/pdf"), names.end()) << listed.dump();
  const json files = bridge("list_skill_files", {{"skillName", "acme/pdf"}});
  EXPECT_EQ(files["result"]["defaultPath"], "SKILL.md") << files.dump();

  ASSERT_TRUE(bridge("import_skill_from_path", {{"sourcePath", pdf}, {"name", "Mine"}}).value("ok", false));
  EXPECT_EQ(bridge("import_skill_from_path", {{"sourcePath", pdf}, {"name", "mine"}}).value("error", ""),
            "A custom skill named 'mine' already exists. Remove it before importing another skill with the same name.");
  EXPECT_EQ(bridge("install_skill", {{"source", "Acme"}, {"itemUrl", pdf}}).value("ok", true), false);
}

}  // namespace
}  // namespace tavrin::e2e

