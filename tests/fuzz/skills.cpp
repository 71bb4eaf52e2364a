// What a skill brings in from outside: its SKILL.md front matter, the GitHub tree URL a user pastes,
// GitHub's tree answer and the paths in it, and the names skills are stored under. The first byte picks
// the reader. No path that comes out of them leaves the folder it is joined to, no URL leaves the raw
// host, no stored name holds more than letters, digits and inner hyphens.
#include <filesystem>

#include "codex/skill_files.hpp"
#include "codex/skill_github.hpp"
#include "codex/skill_sources.hpp"
#include "codex/skills.hpp"
#include "fuzz/fuzz_target.hpp"

namespace codex = tavrin::codex;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRawBase = "https://raw.githubusercontent.com";

bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  for (const auto& piece : relative) {
    if (piece == ".." || piece == "." || piece.empty()) return false;
  }
  return true;
}

bool plain_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string_view::npos &&
         segment.find('\\') == std::string_view::npos;
}

void check_location(const codex::GitHubSkillLocation& location) {
  // Owner, repository and branch go into URLs form-encoded; they only must be single segments.
  for (const std::string* part : {&location.owner, &location.repo, &location.branch}) {
    FUZZ_CHECK(part->find('/') == std::string::npos);
  }
  FUZZ_CHECK(!location.path.empty());
  FUZZ_CHECK(stays_inside(fs::path(location.path)));
  if (auto url = codex::github_raw_url(kRawBase, location, location.path + "/SKILL.md")) {
    FUZZ_CHECK(url->starts_with(std::string(kRawBase) + "/"));
    FUZZ_CHECK(url->find("/../") == std::string::npos && url->find('\\') == std::string::npos);
  }
}

}  // namespace

TAVRIN_FUZZ_TARGET(skills) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      for (const std::string_view key : {"name", "description"}) {
        if (auto value = codex::front_matter_value(text, key)) {
          FUZZ_CHECK(!value->empty() && value->find('\n') == std::string::npos);
          FUZZ_CHECK(text.find(*value) != std::string_view::npos);
        }
      }
      break;
    }
    case 1: {
      if (auto location = codex::parse_github_tree_url(text)) check_location(*location);
      break;
    }
    case 2: {
      const auto tree = codex::parse_github_tree(text);
      if (!tree) break;
      (void)codex::ensure_single_tree_entrypoint(tree->tree, "skills/pdf/");
      const codex::GitHubSkillLocation location{.owner = "o", .repo = "r", .branch = "main", .path = "skills/pdf"};
      for (const codex::GitHubTreeEntry& entry : tree->tree) {
        if (!entry.path.starts_with("skills/pdf/")) continue;
        if (auto relative = codex::parse_repository_path(std::string_view(entry.path).substr(11))) {
          FUZZ_CHECK(stays_inside(*relative));
        }
        if (auto url = codex::github_raw_url(kRawBase, location, entry.path)) {
          FUZZ_CHECK(url->starts_with(std::string(kRawBase) + "/o/r/main/"));
        }
      }
      break;
    }
    case 3: {
      if (auto relative = codex::parse_repository_path(text)) FUZZ_CHECK(stays_inside(*relative));
      if (auto segment = codex::sanitize_github_segment(text)) FUZZ_CHECK(plain_segment(*segment));
      break;
    }
    default: {
      if (auto slug = codex::skill_name_slug(text)) {
        FUZZ_CHECK(!slug->empty() && slug->front() != '-' && slug->back() != '-');
        FUZZ_CHECK(slug->find("--") == std::string::npos);
        for (const char c : *slug) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
      }
      break;
    }
  }
  return 0;
}
