// The folder tree of a vault and its seed files: the raw event log folder, attachments, the editor
// settings that let the folder open as an Obsidian vault, the catalog page index.md, the digest's
// notability thresholds and the sources declaration sources.yaml, plus the registry vaults.json beside
// the vaults. Seeding never replaces what exists, so it runs at every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::memory::vault {

std::string_view seed_index_page();
std::string_view seed_obsidian_app_json();
std::string_view seed_notability_yaml();
std::string_view seed_sources_yaml();

// Writes `text` to `path` unless something is there already; "write \"<path>\": <system error>".
[[nodiscard]] Status write_seed_file(const std::filesystem::path& path, std::string_view text);

// The vault tree under `vault_root` and, when missing, the registry in its parent. Stops at the first
// failure with its text ("create_dir_all raw/logs: ...", "write \"...\": ...", "create dir ...",
// "write seed ...", "mkdir memory root: ...", "write vaults.json: ...").
[[nodiscard]] Status seed_vault_layout(const std::filesystem::path& vault_root);

// ---- sources.yaml ----

enum class SourceTrigger { pull, push, watch };

struct Source {
  std::string id;
  std::string kind;
  SourceTrigger trigger = SourceTrigger::pull;
  std::optional<std::string> account;
  std::optional<std::string> path;
  std::optional<std::string> query;
  friend bool operator==(const Source&, const Source&) = default;
};

// Writes the commented template (which declares nothing) unless the file exists; errors
// "create dir <folder>" or "write seed <file>" over the system's.
[[nodiscard]] Status seed_sources_file(const std::filesystem::path& vault_root);

// The declared sources in file order; a missing file declares none. Errors "read <file>" and
// "parse <file>" (not YAML, no document or several, a key given twice, an entry without id, kind or
// a trigger of pull, push or watch, "too large to read" past the vault's YAML limits).
[[nodiscard]] Result<std::vector<Source>> load_sources_file(const std::filesystem::path& vault_root);
// The same reading of a text already in hand, its error without the file's name.
[[nodiscard]] Result<std::vector<Source>> parse_sources_text(const std::string& text);

}  // namespace tavrin::memory::vault
