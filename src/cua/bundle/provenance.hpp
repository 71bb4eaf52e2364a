// Where an imported workflow came from and whether the user has let it run: `.tavrin/imported.json` of
// its folder ({"source", "importedAt", "acknowledged"}). A workflow without the file runs freely; one
// with it runs only once acknowledged, and a file that cannot be read blocks it like an unacknowledged
// one, so a damaged record never turns a foreign workflow into a trusted one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::cua {

struct ImportProvenance {
  std::string source{};
  std::string imported_at{};
  bool acknowledged = false;
  friend bool operator==(const ImportProvenance&, const ImportProvenance&) = default;
};

inline constexpr std::string_view kUnacknowledgedImportText =
    "Review and approve this imported workflow before running it";

// Pretty-printed, keys in the order above, no line feed at the end.
std::string import_provenance_text(const ImportProvenance& record);
// None for text that is not an object with text `source` and `importedAt` (`acknowledged` false when absent).
std::optional<ImportProvenance> parse_import_provenance(std::string_view text);

[[nodiscard]] Result<std::filesystem::path> import_provenance_path(std::string_view name);
// None when the file is missing or unreadable; fails for an invalid name or no account.
[[nodiscard]] Result<std::optional<ImportProvenance>> read_import_provenance(std::string_view name);
// Replaces the record whole; refused when the workflow's folder or its `.tavrin` is a link.
[[nodiscard]] Status write_import_provenance(std::string_view name, const ImportProvenance& record);
// The record the user reviews: none without the file, the record as it reads, and for a file that exists
// but cannot be read as one (which replay refuses like an unacknowledged record) what acknowledging it
// writes, unacknowledged: its `source` and `importedAt` where they still read as texts, else the
// workflow's name and `clock`'s local time now. Fails for an invalid name or no account.
[[nodiscard]] Result<std::optional<ImportProvenance>> import_provenance_for_review(std::string_view name,
                                                                                   const tavrin::Clock& clock = real_clock());
// Sets `acknowledged`, keeping the rest; nothing is written for a workflow without a record. A record
// that exists but cannot be read as one is written afresh, acknowledged, so that the approval the refusal
// asks for frees the workflow: its `source` and `importedAt` where they still read as texts, else the
// workflow's name and `clock`'s local time now.
[[nodiscard]] Status acknowledge_workflow_import(std::string_view name, const tavrin::Clock& clock = real_clock());
// "permission denied: Review and approve this imported workflow before running it" while the workflow's
// imported.json exists and is not a readable, acknowledged record.
[[nodiscard]] Status check_import_acknowledged(std::string_view name);
// What a copy of the workflow gets as its imported.json, so that the copy runs exactly when the source
// does: none without a record, the record rewritten as import_provenance_text, a damaged one as it
// stands (which blocks the copy as it blocks the source). A record that exists but cannot be read cannot
// be carried: refused with check_import_acknowledged's error. Fails for an invalid name or no account.
[[nodiscard]] Result<std::optional<std::string>> import_record_for_copy(std::string_view name);

}  // namespace tavrin::cua
