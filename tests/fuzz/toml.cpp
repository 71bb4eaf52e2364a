// The TOML reader for files a user may edit (the agent runtime's config.toml): a malformed document is a
// parse failure, never the end of the process, and what it accepts can be walked and looked up as the
// program does. (The program writes its TOML itself, never through the library's formatter.)
#include "codex/toml_reader.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

std::optional<toml::table> read(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t walk(const toml::node& node, int depth) {
  FUZZ_CHECK(depth < 100'000);
  std::size_t count = 1;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, child] : *table) {
      FUZZ_CHECK(key.str().size() <= 1u << 20);
      count += walk(child, depth + 1);
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& child : *array) count += walk(child, depth + 1);
  } else if (const auto* text = node.as_string()) {
    (void)text->get().size();
  }
  return count;
}

}  // namespace

TAVRIN_FUZZ_TARGET(toml) {
  auto table = read(tavrin::fuzz::as_text(data, size));
  if (!table) return 0;
  const auto* command = (*table)["mcp_servers"]["tavrin"]["command"].as_string();
  if (command != nullptr) (void)command->get().size();
  FUZZ_CHECK(walk(*table, 0) <= size + 1);
  return 0;
}
