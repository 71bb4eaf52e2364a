// Unpacking downloaded archives (the llama.cpp ZIP, the agent runtime's tar.gz) with libarchive, only
// after their digest has been checked and still as hostile input: entry paths must stay inside the target
// folder (no absolute paths, no "..", nothing written through a link), only files, folders and links
// that point inside the target are made, hard links, devices and FIFOs are refused, no owner or
// setuid/setgid bit is kept, and the entry count and unpacked size are capped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace tavrin::models::install {

enum class ArchiveFormat { zip, tar_gz };

struct ExtractLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
};

// Unpacks `archive` into the existing folder `target`. Failures: the file cannot be opened or read
// (libarchive's text), or "extract runtime: <why>" for an entry refused or a write that failed.
[[nodiscard]] Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                     ArchiveFormat format, const ExtractLimits& limits = {});

// The first link under `root` (its path relative to `root`) whose target, followed through the links
// already on disk, lies outside `root`; none when every link stays inside. Links are checked one by one
// as they are unpacked, but a link to "." lets a later "s/.." climb a level no single target shows.
std::optional<std::filesystem::path> first_link_leaving(const std::filesystem::path& root);

}  // namespace tavrin::models::install
