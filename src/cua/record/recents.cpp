#include "cua/record/recents.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "core/ascii.hpp"

namespace tavrin::cua::record {
namespace fs = std::filesystem;
namespace {

// Every trailing ".exe" off, then lower case.
std::string app_key(std::string_view app) {
  while (app.ends_with(".exe")) app.remove_suffix(4);
  return ascii_lower(app);
}

bool existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::int64_t seconds_of(GDateTime* stamp) { return stamp != nullptr ? g_date_time_to_unix(stamp) : 0; }

fs::path default_xbel() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return fs::path(data) / "recently-used.xbel";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".local" / "share" / "recently-used.xbel";
}

}  // namespace

std::vector<RecentFile> read_recent_files(const fs::path& xbel) {
  std::unique_ptr<GBookmarkFile, decltype(&g_bookmark_file_free)> bookmarks(g_bookmark_file_new(), g_bookmark_file_free);
  GError* error = nullptr;
  if (!g_bookmark_file_load_from_file(bookmarks.get(), xbel.c_str(), &error)) {
    if (error != nullptr) g_error_free(error);
    return {};
  }
  gsize count = 0;
  gchar** uris = g_bookmark_file_get_uris(bookmarks.get(), &count);
  std::vector<RecentFile> out;
  for (gsize i = 0; i < count; ++i) {
    gchar* local = g_filename_from_uri(uris[i], nullptr, nullptr);
    if (local == nullptr) continue;  // not a local file
    RecentFile entry;
    entry.path = local;
    g_free(local);
    GDateTime* visited = g_bookmark_file_get_visited_date_time(bookmarks.get(), uris[i], nullptr);
    GDateTime* modified = g_bookmark_file_get_modified_date_time(bookmarks.get(), uris[i], nullptr);
    entry.used = std::max(seconds_of(visited), seconds_of(modified));
    gsize app_count = 0;
    gchar** apps = g_bookmark_file_get_applications(bookmarks.get(), uris[i], &app_count, nullptr);
    for (gsize k = 0; apps != nullptr && k < app_count; ++k) {
      GDateTime* stamp = nullptr;
      g_bookmark_file_get_application_info(bookmarks.get(), uris[i], apps[k], nullptr, nullptr, &stamp, nullptr);
      entry.apps.emplace_back(apps[k]);
      entry.app_used.push_back(seconds_of(stamp));
    }
    g_strfreev(apps);
    entry.is_private = g_bookmark_file_get_is_private(bookmarks.get(), uris[i], nullptr) == TRUE;
    out.push_back(std::move(entry));
  }
  g_strfreev(uris);
  std::stable_sort(out.begin(), out.end(), [](const RecentFile& a, const RecentFile& b) { return a.used > b.used; });
  return out;
}

std::optional<std::string> find_recent_file(std::span<const RecentFile> entries, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const RecentFile& entry : entries) {
    const fs::path path(entry.path);
    if (ascii_lower(path.filename().string()) == wanted && existing_file(path)) return entry.path;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_from_recent_lists(std::string_view name, std::string_view app,
                                                     const RecentListOptions& options) {
  const fs::path given{std::string(name)};
  const fs::path file = given.filename();
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  const std::vector<RecentFile> entries = read_recent_files(options.xbel.empty() ? default_xbel() : options.xbel);
  const std::string target = app_key(app);
  const auto used_by_app = [&target](const RecentFile& entry) {
    return !target.empty() && std::any_of(entry.apps.begin(), entry.apps.end(),
                                           [&target](const std::string& each) { return app_key(each) == target; });
  };
  const std::string text = file.string();
  const std::size_t dot = text.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    // Another application's private entry is not this dialog's to see.
    std::vector<RecentFile> visible;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(visible),
                 [&](const RecentFile& entry) { return !entry.is_private || used_by_app(entry); });
    if (auto found = find_recent_file(visible, text)) return found;
  }
  if (app.empty()) return std::nullopt;
  // The application's own uses, its latest first: the folder of the latest that still exists.
  std::vector<std::pair<std::int64_t, fs::path>> folders;
  for (const RecentFile& entry : entries) {
    for (std::size_t k = 0; k < entry.apps.size(); ++k) {
      if (app_key(entry.apps[k]) == target) folders.emplace_back(entry.app_used[k], fs::path(entry.path).parent_path());
    }
  }
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [when, folder] : folders) {
    if (!existing_folder(folder)) continue;
    const fs::path joined = folder / file;
    if (existing_file(joined)) return joined.string();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> next_mru_entry(MruWalk& walk, const MruLookup& lookup) {
  while (!walk.finished && walk.rest.size() >= 4) {
    const std::uint32_t index = std::uint32_t(walk.rest[0]) | std::uint32_t(walk.rest[1]) << 8 |
                                std::uint32_t(walk.rest[2]) << 16 | std::uint32_t(walk.rest[3]) << 24;
    walk.rest = walk.rest.subspan(4);
    if (index >= 0x80000000u) {
      walk.finished = true;
      return std::nullopt;
    }
    if (auto entry = lookup(index)) return entry;
  }
  return std::nullopt;
}

std::vector<std::vector<std::uint8_t>> read_mru_entries(const std::optional<std::vector<std::uint8_t>>& list,
                                                        const MruLookup& lookup) {
  std::vector<std::vector<std::uint8_t>> out;
  if (!list) return out;
  MruWalk walk{*list, false};
  while (auto entry = next_mru_entry(walk, lookup)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace tavrin::cua::record
