// Vault page files as a user or another program left them: YAML front matter between "---" lines, then
// a markdown body. The reader never fails; what it reads stays within the front matter caps, its YAML
// writer's text reads back as the same value, and a page rendered to its standard text reads back as
// the same page.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.hpp"
#include "memory/vault/page.hpp"

namespace vault = tavrin::memory::vault;

namespace {

std::size_t node_count(const nlohmann::json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& child : value) count += node_count(child);
  }
  return count;
}

}  // namespace

TAVRIN_FUZZ_TARGET(front_matter) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const vault::SplitPage split = vault::split_front_matter(text);
  if (split.block == vault::FrontMatterBlock::read) {
    FUZZ_CHECK(split.yaml.size() <= vault::kMaxFrontMatterBytes);
    FUZZ_CHECK(node_count(split.front_matter) <= vault::kMaxFrontMatterNodes + 1);
    const auto again = vault::yaml_to_json(vault::json_to_yaml(split.front_matter));
    FUZZ_CHECK(again.has_value() && *again == split.front_matter);
  }

  const vault::VaultPage page = vault::parse_vault_page("notes/fuzz", text);
  (void)vault::lossless_rewrite(page, text);
  const std::string standard = vault::render_page_file(page);
  const vault::VaultPage reread = vault::parse_vault_page("notes/fuzz", standard);
  FUZZ_CHECK(vault::render_page_file(reread) == standard);
  FUZZ_CHECK(reread.title == page.title && reread.kind == page.kind);
  return 0;
}
