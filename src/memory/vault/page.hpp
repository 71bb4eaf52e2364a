// Vault page files: a YAML front matter block between two "---" lines, then a markdown body whose
// tail, from a "## Timeline" heading on, is the page's timeline. This module reads a file's text into
// a `VaultPage` and renders a page back to its standard text; it touches no file and never fails:
// malformed input degrades to defaults (a front matter that cannot be read is null).
//
//   VaultPage page = parse_vault_page("projects/plan", text);
//   std::string standard = render_page_file(page);
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/vault/page_rows.hpp"
#include "memory/vault/yaml_limits.hpp"

namespace tavrin::memory::vault {

using database::vault::WikiLink;

// Front matter larger than this, or expanding to more nodes (aliases counted each time they are
// used), is not read: a few lines of YAML must not cost a page's reader unbounded memory.
inline constexpr std::size_t kMaxFrontMatterBytes = kMaxYamlBytes;
inline constexpr std::size_t kMaxFrontMatterNodes = kMaxYamlNodes;

struct VaultPage {
  std::string slug;
  std::string title;
  std::string kind;
  std::string compiled_body;
  std::string timeline_body;
  std::vector<WikiLink> links;    // distinct, in order of first appearance
  std::vector<std::string> tags;  // unique, ascending byte order
  nlohmann::json frontmatter;     // null without front matter or when it cannot be read
};

enum class FrontMatterBlock {
  none,        // the text has no front matter block
  read,        // the block's YAML was read
  unreadable,  // the block is there but its YAML does not parse, is too large or cannot be converted
};

struct SplitPage {
  std::string body;
  nlohmann::json front_matter;  // null unless `block` is read (and null YAML reads as null too)
  FrontMatterBlock block = FrontMatterBlock::none;
  std::string yaml;  // the block's text as written
};

SplitPage split_front_matter(std::string_view text);
VaultPage parse_vault_page(std::string_view slug, std::string_view text);
// The same, given up once `stop` is requested (none then): a page of megabytes does not hold a shutdown.
std::optional<VaultPage> parse_vault_page(std::string_view slug, std::string_view text, const std::stop_token& stop);
std::string render_page_file(const VaultPage& page);

std::vector<WikiLink> extract_wiki_links(std::string_view body);
std::vector<std::string> extract_body_tags(std::string_view body);

struct TimelineSplit {
  std::string compiled_body;
  std::string timeline_body;
};
TimelineSplit split_timeline_section(std::string_view body);

// A JSON value as a YAML block mapping (objects) or flow node: texts the YAML core schema would read as
// another type ("2024", "true", "null") are quoted, so the YAML reads back to the same value.
std::string json_to_yaml(const nlohmann::json& value);
// YAML text as JSON by the core schema; none when it does not parse or passes the size caps.
std::optional<nlohmann::json> yaml_to_json(std::string_view yaml);

// The standard text of a page read from `text` when writing it back loses nothing the file holds and
// changes it: the file has no front matter, or its front matter is a mapping without comments or
// repeated keys that reads back from the rendered text equal (the title and kind added), and the body
// comes back as written up to its trailing white space. None when the file is to be left as it is.
std::optional<std::string> lossless_rewrite(const VaultPage& page, std::string_view text);

}  // namespace tavrin::memory::vault
