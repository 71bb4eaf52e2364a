// Two small helpers other subsystems lean on: the storage probe, which proves that a folder takes writes
// (the folder made, its volume's free space read, a 13-byte canary file written, flushed to the disk and
// deleted, every failure reported as text), and the file extension filter of a folder listing.
//
//   PendingCanary pending;                                   // one per probed place, for its whole life
//   StorageProbeResult result = probe_storage(folder, pending);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/builders.hpp"

namespace tavrin::status {

// available = the volume's free bytes, write_error = the failure that stopped the write check (or, when
// the check was skipped, the failure of the run that left the pending canary), unavailable_reason = the
// folder could not be determined (the caller's job sets it), cleanup_error = a canary that would not go,
// skipped = the check did not run because an earlier canary still could not be deleted.
using StorageProbeResult = StorageCheckResult;

// A canary an earlier run of one probed place could not delete, with that run's write or flush failure.
struct PendingCanary {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> earlier_error;
};

// Blocking; never fails as a whole. `pending` is read and changed in place.
StorageProbeResult probe_storage(const std::filesystem::path& folder, PendingCanary& pending);

// A path's text for a message: invalid UTF-8 shown as U+FFFD.
std::string probe_path_text(const std::filesystem::path& path);
// The path quoted and escaped as the probe's texts show a file: `"a\"b\\c"`, \t \r \n, \u{..} for others.
std::string quoted_probe_path(const std::filesystem::path& path);

// Whether `path` passes `extensions` (exact, lower-case entries without a dot): an empty list passes every
// path; otherwise the file name's extension, lower-cased in ASCII, must be one of them.
bool matches_extension_list(const std::vector<std::string>& extensions, const std::filesystem::path& path);

}  // namespace tavrin::status
