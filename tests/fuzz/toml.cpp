// The TOML reader for files a user may edit (the agent runtime's config.toml): a malformed document is a
// parse failure, never the end of the process; what it accepts writes out as TOML that reads back and
// writes out the same.
#include <sstream>

#include "codex/toml_reader.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

std::optional<toml::table> read(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string write(const toml::table& table) {
  std::ostringstream out;
  out << table;
  return out.str();
}

}  // namespace

TAVRIN_FUZZ_TARGET(toml) {
  auto table = read(tavrin::fuzz::as_text(data, size));
  if (!table) return 0;
  // What the program looks up in it.
  (void)(*table)["mcp_servers"]["tavrin"]["command"].as_string();
  const std::string text = write(*table);
  auto again = read(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(write(*again) == text);
  return 0;
}
