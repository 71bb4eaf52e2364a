// Dialog file picks from the desktop's recent-file list: when a file chooser showed only a name, the file
// it meant is looked up in the files GTK's choosers and applications remember in recently-used.xbel
// (read only, through GLib's GBookmarkFile): first a recent file of that name, then the folder the
// application last used. Also the walk over a most-recently-used index list, kept apart from any store.
//
//   auto path = resolve_from_recent_lists("invoice.txt", "mousepad", {});   // none: keep the name
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cua::record {

struct RecentFile {
  std::string path;               // a local file
  std::vector<std::string> apps;  // the applications that used it, as they registered
  std::int64_t used = 0;          // when it was last used (seconds since the epoch), by anyone
  // When each of `apps` last used it, in the same order.
  std::vector<std::int64_t> app_used;
  // Registered as private: meant only for `apps`, never shown to another application.
  bool is_private = false;
};

// The local files of the list, most recently used first; empty when it cannot be read.
std::vector<RecentFile> read_recent_files(const std::filesystem::path& xbel);

// The first entry whose file name is `name` (ASCII case ignored) and that is an existing file.
std::optional<std::string> find_recent_file(std::span<const RecentFile> entries, std::string_view name);

struct RecentListOptions {
  // Empty: $XDG_DATA_HOME/recently-used.xbel.
  std::filesystem::path xbel;
};

// The full path of an existing file called like the last component of `name`: a recent file of that name
// (when the name has an extension; a private entry only for an application that registered it), else
// that name in the folder `app` last used (its most recent entry's folder; when that folder does not hold
// the file, none). `app` with or without ".exe"; may be empty.
std::optional<std::string> resolve_from_recent_lists(std::string_view name, std::string_view app,
                                                     const RecentListOptions& options);

// A most-recently-used index list: 4-byte little-endian numbers, most recent first, ended by 0xFFFFFFFF.
struct MruWalk {
  std::span<const std::uint8_t> rest;
  bool finished = false;
};
using MruLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t index)>;

// The next entry that `lookup` has, or none when the walk is over (the terminator or any index of
// 0x80000000 and above ends it; a trailing part of fewer than 4 bytes is ignored).
std::optional<std::vector<std::uint8_t>> next_mru_entry(MruWalk& walk, const MruLookup& lookup);
// Every entry in walk order; none for a missing list.
std::vector<std::vector<std::uint8_t>> read_mru_entries(const std::optional<std::vector<std::uint8_t>>& list,
                                                        const MruLookup& lookup);

}  // namespace tavrin::cua::record
