// What every way of bringing a skill in shares: reading a GitHub tree URL, the folder name a skill is
// stored under, the staging folders beside the library, and the canonical entry file name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kImportStaging = ".skill-imports";
inline constexpr std::string_view kInstallStaging = ".skill-installs";

struct GitHubSkillLocation {
  std::string owner;
  std::string repo;
  std::string branch;
  std::string path;  // cleaned segments joined with "/", never empty
  friend bool operator==(const GitHubSkillLocation&, const GitHubSkillLocation&) = default;
};

// `<any scheme>://github.com/<owner>/<repo>/tree/<branch>/<path...>`.
[[nodiscard]] Result<GitHubSkillLocation> parse_github_tree_url(std::string_view text);
// Lower-case ASCII letters and digits with single inner hyphens; "Skill path segment is empty".
[[nodiscard]] Result<std::string> skill_name_slug(std::string_view name);
// `<home>/<folder>`, created ("create staging dir: <error>").
[[nodiscard]] Result<std::filesystem::path> skill_staging_root_in(const std::filesystem::path& home, std::string_view folder);
[[nodiscard]] Result<std::filesystem::path> skill_staging_root(std::string_view folder);
// Exactly one plain entry file at the folder's top, renamed to `SKILL.md` through a temporary name.
[[nodiscard]] Task<Status> normalize_skill_entrypoint(std::filesystem::path folder);

}  // namespace tavrin::codex
