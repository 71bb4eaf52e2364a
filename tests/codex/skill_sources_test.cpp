#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "codex/skill_sources.hpp"
#include "core/runtime.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;

TEST(SkillSources, GithubTreeUrls) {
  EXPECT_EQ(parse_github_tree_url("https://github.com/acme/skills/tree/main/pdf").value(),
            (GitHubSkillLocation{"acme", "skills", "main", "pdf"}));
  EXPECT_EQ(parse_github_tree_url("git://GitHub.com/a%20b/r/tree/dev/tools/my%2520pdf?x=1#frag").value(),
            (GitHubSkillLocation{"a%20b", "r", "dev", "tools/my pdf"}));
  // Pasted with blanks and a line break around it, a tab inside, or a space in a folder or owner name.
  EXPECT_EQ(parse_github_tree_url(" https://github.com/acme/skills/tree/ma\tin/my skill\n").value(),
            (GitHubSkillLocation{"acme", "skills", "main", "my skill"}));
  EXPECT_EQ(parse_github_tree_url("https://github.com/a b/r/tree/main/pdf").value(),
            (GitHubSkillLocation{"a%20b", "r", "main", "pdf"}));
  // Escaped as a browser escapes a path, so the text is the same pasted raw or escaped; the query is not.
  for (const char* url : {"https://github.com/a\"<b>/r`{}/tree/caf\xC3\xA9/p\xC3\xA9?q=\xC3\xA9\"",
                          "https://github.com/a%22%3Cb%3E/r%60%7B%7D/tree/caf%C3%A9/p%C3%A9"}) {
    auto location = parse_github_tree_url(url);
    ASSERT_TRUE(location) << url << ": " << location.error().what();
    EXPECT_EQ(*location, (GitHubSkillLocation{"a%22%3Cb%3E", "r%60%7B%7D", "caf%C3%A9", "p\xC3\xA9"})) << url;
  }
  // As a browser reads an http(s) address: any slashes after the colon, a backslash for a slash.
  for (const char* url : {"https:github.com/acme/skills/tree/main/tools/pdf",
                          "HTTPS:\\\\github.com\\acme\\skills\\tree\\main\\tools\\pdf?q=a\\b",
                          "https:///github.com/acme/skills/tree/main/tools/pdf",
                          "https://github.com/acme/skills/tree/main/tools/old/%2E%2e/./%2e/pdf",
                          // Any scheme: a file address names its host after exactly two slashes.
                          "file://github.com/acme/skills/tree/main/tools/pdf",
                          "FILE:\\\\GitHub.com\\acme/skills/tree/main/tools/pdf"}) {
    auto location = parse_github_tree_url(url);
    ASSERT_TRUE(location) << url << ": " << location.error().what();
    EXPECT_EQ(*location, (GitHubSkillLocation{"acme", "skills", "main", "tools/pdf"})) << url;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"https://github.com/acme/skills/tree/main", "Expected a GitHub tree URL"},
      {"https://github.com/acme/skills/blob/main/pdf/SKILL.md", "Expected a GitHub tree URL"},
      {"https://github.com/acme/skills/tree/main/pdf/", "Invalid GitHub skill path segment"},
      {"https://github.com/acme/skills/tree/main/%2e%2e", "Expected a GitHub tree URL"},  // it drops main
      {"https://github.com/acme/skills/tree/main/pdf/%2e", "Invalid GitHub skill path segment"},
      {"https://github.com/acme/skills/tree/main/%252e%252e", "Invalid GitHub skill path segment"},
      {"https://gist.github.com/acme/skills/tree/main/pdf", "Only GitHub skill URLs are supported"},
      {"https://example.com/acme/skills/tree/main/pdf", "Only GitHub skill URLs are supported"},
      {"C:\\skills\\pdf", "Only GitHub skill URLs are supported"},  // a Windows path: no host
      {"file:///github.com/acme/skills/tree/main/pdf", "Only GitHub skill URLs are supported"},
      {"file:github.com/acme/skills/tree/main/pdf", "Only GitHub skill URLs are supported"},
      {"file://localhost/acme/skills/tree/main/pdf", "Only GitHub skill URLs are supported"},
  };
  for (const auto& [url, message] : refused) {
    auto location = parse_github_tree_url(url);
    ASSERT_FALSE(location) << url;
    EXPECT_EQ(location.error().what(), message) << url;
  }
  auto ported = parse_github_tree_url("file://github.com:443/acme/skills/tree/main/pdf");
  ASSERT_FALSE(ported);
  EXPECT_TRUE(ported.error().what().starts_with("invalid item URL: ")) << ported.error().what();
  auto relative = parse_github_tree_url("/home/me/skills/pdf");
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().what().starts_with("invalid item URL: ")) << relative.error().what();
}

TEST(SkillSources, NameSlugs) {
  const std::pair<const char*, const char*> slugs[] = {
      {"My Skill", "my-skill"}, {" PDF--Tools v2! ", "pdf-tools-v2"}, {"Caf\xC3\xA9", "caf"}, {"-a-", "a"},
      {"A_B", "a-b"},           {"\xC3\x84" "BC", "bc"},              {"\xE2\x84\xAA" "ey", "key"},
  };
  for (const auto& [name, slug] : slugs) EXPECT_EQ(skill_name_slug(name).value_or("<failed>"), slug) << name;
  for (const char* empty : {"!!!", "\xE6\x97\xA5\xE6\x9C\xAC", ""}) {
    auto slug = skill_name_slug(empty);
    ASSERT_FALSE(slug) << empty;
    EXPECT_EQ(slug.error().what(), "Skill path segment is empty");
  }
}

TEST(SkillSources, EntrypointNormalization) {
  test::TempDir temp{"tavrin-skill-src"};
  auto folder = [&](const std::string& name, std::initializer_list<const char*> files) {
    const fs::path f = temp.path() / name;
    fs::create_directories(f);
    for (const char* file : files) std::ofstream(f / file) << "x";
    return f;
  };
  auto normalize = [](const fs::path& f) { return run_current_thread(normalize_skill_entrypoint(f)); };
  auto entries = [](const fs::path& f) {
    std::string out;
    for (const auto& e : fs::directory_iterator(f)) out += e.path().filename().string() + ";";
    return out;
  };

  const fs::path lower = folder("lower", {"skill.md"});
  ASSERT_TRUE(normalize(lower));
  EXPECT_EQ(entries(lower), "SKILL.md;");
  EXPECT_TRUE(normalize(folder("canonical", {"SKILL.md", "notes.md"})));
  EXPECT_EQ(normalize(folder("both", {"SKILL.md", "skill.md"})).error().what(),
            "Skill contains multiple SKILL.md entrypoints");
  const fs::path linked = folder("linked", {"real.md"});
  fs::create_symlink(linked / "real.md", linked / "SKILL.md");
  EXPECT_EQ(normalize(linked).error().what(), "Skill did not contain SKILL.md");
  const fs::path nested = folder("nested/sub", {"SKILL.md"}).parent_path();
  EXPECT_EQ(normalize(nested).error().what(), "Skill did not contain SKILL.md");
  EXPECT_TRUE(normalize(temp.path() / "missing").error().what().starts_with("read imported skill folder: "));

  EXPECT_EQ(skill_staging_root_in(temp.path(), ".skill-imports").value(), temp.path() / ".skill-imports");
  EXPECT_TRUE(skill_staging_root_in(temp.path(), ".skill-imports"));
}

}  // namespace
}  // namespace tavrin::codex
