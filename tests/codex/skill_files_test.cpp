#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/skill_files.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;

TEST(SkillFileKinds, ClassifiesByExtensionAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> mime;
    bool text;
  };
  const Case cases[] = {
      {"SKILL.MD", std::nullopt, true},     {"dir/photo.JPG", "image/jpeg", false}, {"logo.svg", "image/svg+xml", false},
      {"a.jpeg", "image/jpeg", false},      {"x.webp", "image/webp", false},        {"conf.TOML", std::nullopt, true},
      {"archive.tar.gz", std::nullopt, false}, {"LICENSE", std::nullopt, false},    {".md", std::nullopt, false},
      {"notes.", std::nullopt, false},      {"run.pyc", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_mime_for_path(c.name), c.mime) << c.name;
    EXPECT_EQ(has_text_extension(c.name), c.text) << c.name;
    EXPECT_EQ(preview_plan(c.name).has_value(), c.mime || c.text) << c.name;
  }
  EXPECT_EQ(preview_plan("a.png")->limit, 10485760u);
  EXPECT_EQ(preview_plan("a.md")->limit, 1048576u);
}

TEST(SkillFileKinds, PreviewsAndTooLargeNotes) {
  EXPECT_EQ(binary_file_note(1048577).content, "File is too large to preview (1.0 MB).");
  EXPECT_EQ(binary_file_note(1572864).content, "File is too large to preview (1.5 MB).");
  EXPECT_EQ(binary_file_note(10485761).content, "File is too large to preview (10.0 MB).");
  EXPECT_EQ(binary_file_note(12582912).kind, "binary");
  EXPECT_EQ(preview_of(*preview_plan("p.png"), "\x89PNG"), (SkillFilePreview{"image", "data:image/png;base64,iVBORw=="}));
  EXPECT_EQ(skill_file_preview_json(preview_of(*preview_plan("a.md"), "# hi")).dump(), R"({"kind":"text","content":"# hi"})");
}

TEST(SkillFilePaths, RepositoryPaths) {
  EXPECT_EQ(parse_repository_path("scripts/run.py").value(), fs::path("scripts") / "run.py");
  EXPECT_EQ(parse_repository_path("a:b").value(), fs::path("a:b"));
  for (const char* bad : {"a//b", "/a", "a/", "", "./a", "a/../b", "a\\b"}) {
    auto path = parse_repository_path(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().what(), "Invalid skill repository path");
  }
}

TEST(SkillFilePaths, GithubSegments) {
  const std::pair<const char*, const char*> cleaned[] = {
      {"my%2520skill", "my skill"}, {"a+b", "a b"}, {"`name`", "name"}, {"  pad \xE3\x80\x80", "pad"},
      {"x=1", "x"},                 {"a&b", "ab"},  {"100%", "100%"},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(sanitize_github_segment(in).value_or("<refused>"), out) << in;
  for (const char* bad : {"%2e%2e", "a%2Fb", "%252F", "", "=x", ".", "a\\b", "` `"}) {
    auto segment = sanitize_github_segment(bad);
    ASSERT_FALSE(segment) << bad;
    EXPECT_EQ(segment.error().what(), "Invalid GitHub skill path segment");
  }
  EXPECT_EQ(sanitize_github_segments({"a", "b+c"}).value(), (std::vector<std::string>{"a", "b c"}));
  EXPECT_FALSE(sanitize_github_segments({"a", ".."}));
}

}  // namespace
}  // namespace tavrin::codex
