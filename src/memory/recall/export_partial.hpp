// The file an export is written into before it is published: ".tavrin-export-<20 letters or digits>.partial"
// beside the destination, held under an exclusive lock for the whole run, with a sealed journal entry of
// the same name in the profile's timeline-export-journal folder that records its path and identity
// (st_dev, st_ino). A partial file left by a process that died is found from its entry and deleted; a file
// that is locked, or that is no longer the one recorded, is never touched.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::recall {

inline constexpr std::string_view kExportJournalFolder = "timeline-export-journal";
inline constexpr std::string_view kCleanupIncompleteText = "Interrupted export cleanup is incomplete";

struct PartialExport {
  std::filesystem::path path;
  platform::UniqueFd fd;  // read-write, write-locked until finish
  std::filesystem::path journal_entry;
};

// Error codes of the two protection failures the run words for the user.
inline constexpr std::string_view kExportFileUnprotectedCode = "timeline_export:ExportFileUnprotected";
inline constexpr std::string_view kRecoveryInfoUnprotectedCode = "timeline_export:RecoveryInfoUnprotected";

[[nodiscard]] Result<PartialExport> begin_partial_export(const std::filesystem::path& folder,
                                                         const std::filesystem::path& journal_folder);
// With a destination: renamed over it in one step; without: deleted. The entry goes after success.
[[nodiscard]] Status finish_partial_export(PartialExport& partial, const std::optional<std::filesystem::path>& destination);
// Deleted and closed, its entry kept: for a run whose file is in doubt (its flush failed), which the
// clean-up settles later by the entry.
[[nodiscard]] Status discard_partial_export(PartialExport& partial);
[[nodiscard]] Status recover_interrupted_export(const std::filesystem::path& journal_folder);

}  // namespace tavrin::memory::recall
