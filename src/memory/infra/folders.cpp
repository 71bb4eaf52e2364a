#include "memory/infra/folders.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/storage/storage_path.hpp"
#include "memory/vault/raw_log.hpp"
#include "platform/account_context.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace folders_impl {

// ---- UTF-8 and case mapping ----

// Decodes one character at `i` (advancing it); a byte that begins no well-formed character comes back
// as itself.
char32_t next_char(std::string_view text, std::size_t& i) {
  std::size_t length = 1;
  std::optional<char32_t> c = decode_utf8_at(text, i, length);
  if (!c) {
    length = 1;
    c = static_cast<unsigned char>(text[i]);
  }
  i += length;
  return *c;
}

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t utf8_locale() {
  // Made once and never changed: an immutable cache of the system's locale.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// The unconditional mappings of Unicode's special casing that expand to several characters, by code
// point; the system's case tables hold only the one-character mappings.
struct FullMapping {
  char32_t from;
  std::u32string_view to;
};
constexpr FullMapping kFullUpper[] = {
    {U'\u00DF', U"SS"},
    {U'\u0149', U"\u02BCN"},
    {U'\u01F0', U"J\u030C"},
    {U'\u0390', U"\u0399\u0308\u0301"},
    {U'\u03B0', U"\u03A5\u0308\u0301"},
    {U'\u0587', U"\u0535\u0552"},
    {U'\u1E96', U"H\u0331"},
    {U'\u1E97', U"T\u0308"},
    {U'\u1E98', U"W\u030A"},
    {U'\u1E99', U"Y\u030A"},
    {U'\u1E9A', U"A\u02BE"},
    {U'\u1F50', U"\u03A5\u0313"},
    {U'\u1F52', U"\u03A5\u0313\u0300"},
    {U'\u1F54', U"\u03A5\u0313\u0301"},
    {U'\u1F56', U"\u03A5\u0313\u0342"},
    {U'\u1F80', U"\u1F08\u0399"},
    {U'\u1F81', U"\u1F09\u0399"},
    {U'\u1F82', U"\u1F0A\u0399"},
    {U'\u1F83', U"\u1F0B\u0399"},
    {U'\u1F84', U"\u1F0C\u0399"},
    {U'\u1F85', U"\u1F0D\u0399"},
    {U'\u1F86', U"\u1F0E\u0399"},
    {U'\u1F87', U"\u1F0F\u0399"},
    {U'\u1F88', U"\u1F08\u0399"},
    {U'\u1F89', U"\u1F09\u0399"},
    {U'\u1F8A', U"\u1F0A\u0399"},
    {U'\u1F8B', U"\u1F0B\u0399"},
    {U'\u1F8C', U"\u1F0C\u0399"},
    {U'\u1F8D', U"\u1F0D\u0399"},
    {U'\u1F8E', U"\u1F0E\u0399"},
    {U'\u1F8F', U"\u1F0F\u0399"},
    {U'\u1F90', U"\u1F28\u0399"},
    {U'\u1F91', U"\u1F29\u0399"},
    {U'\u1F92', U"\u1F2A\u0399"},
    {U'\u1F93', U"\u1F2B\u0399"},
    {U'\u1F94', U"\u1F2C\u0399"},
    {U'\u1F95', U"\u1F2D\u0399"},
    {U'\u1F96', U"\u1F2E\u0399"},
    {U'\u1F97', U"\u1F2F\u0399"},
    {U'\u1F98', U"\u1F28\u0399"},
    {U'\u1F99', U"\u1F29\u0399"},
    {U'\u1F9A', U"\u1F2A\u0399"},
    {U'\u1F9B', U"\u1F2B\u0399"},
    {U'\u1F9C', U"\u1F2C\u0399"},
    {U'\u1F9D', U"\u1F2D\u0399"},
    {U'\u1F9E', U"\u1F2E\u0399"},
    {U'\u1F9F', U"\u1F2F\u0399"},
    {U'\u1FA0', U"\u1F68\u0399"},
    {U'\u1FA1', U"\u1F69\u0399"},
    {U'\u1FA2', U"\u1F6A\u0399"},
    {U'\u1FA3', U"\u1F6B\u0399"},
    {U'\u1FA4', U"\u1F6C\u0399"},
    {U'\u1FA5', U"\u1F6D\u0399"},
    {U'\u1FA6', U"\u1F6E\u0399"},
    {U'\u1FA7', U"\u1F6F\u0399"},
    {U'\u1FA8', U"\u1F68\u0399"},
    {U'\u1FA9', U"\u1F69\u0399"},
    {U'\u1FAA', U"\u1F6A\u0399"},
    {U'\u1FAB', U"\u1F6B\u0399"},
    {U'\u1FAC', U"\u1F6C\u0399"},
    {U'\u1FAD', U"\u1F6D\u0399"},
    {U'\u1FAE', U"\u1F6E\u0399"},
    {U'\u1FAF', U"\u1F6F\u0399"},
    {U'\u1FB2', U"\u1FBA\u0399"},
    {U'\u1FB3', U"\u0391\u0399"},
    {U'\u1FB4', U"\u0386\u0399"},
    {U'\u1FB6', U"\u0391\u0342"},
    {U'\u1FB7', U"\u0391\u0342\u0399"},
    {U'\u1FBC', U"\u0391\u0399"},
    {U'\u1FC2', U"\u1FCA\u0399"},
    {U'\u1FC3', U"\u0397\u0399"},
    {U'\u1FC4', U"\u0389\u0399"},
    {U'\u1FC6', U"\u0397\u0342"},
    {U'\u1FC7', U"\u0397\u0342\u0399"},
    {U'\u1FCC', U"\u0397\u0399"},
    {U'\u1FD2', U"\u0399\u0308\u0300"},
    {U'\u1FD3', U"\u0399\u0308\u0301"},
    {U'\u1FD6', U"\u0399\u0342"},
    {U'\u1FD7', U"\u0399\u0308\u0342"},
    {U'\u1FE2', U"\u03A5\u0308\u0300"},
    {U'\u1FE3', U"\u03A5\u0308\u0301"},
    {U'\u1FE4', U"\u03A1\u0313"},
    {U'\u1FE6', U"\u03A5\u0342"},
    {U'\u1FE7', U"\u03A5\u0308\u0342"},
    {U'\u1FF2', U"\u1FFA\u0399"},
    {U'\u1FF3', U"\u03A9\u0399"},
    {U'\u1FF4', U"\u038F\u0399"},
    {U'\u1FF6', U"\u03A9\u0342"},
    {U'\u1FF7', U"\u03A9\u0342\u0399"},
    {U'\u1FFC', U"\u03A9\u0399"},
    {U'\uFB00', U"FF"},
    {U'\uFB01', U"FI"},
    {U'\uFB02', U"FL"},
    {U'\uFB03', U"FFI"},
    {U'\uFB04', U"FFL"},
    {U'\uFB05', U"ST"},
    {U'\uFB06', U"ST"},
    {U'\uFB13', U"\u0544\u0546"},
    {U'\uFB14', U"\u0544\u0535"},
    {U'\uFB15', U"\u0544\u053B"},
    {U'\uFB16', U"\u054E\u0546"},
    {U'\uFB17', U"\u0544\u053D"},
};

void append_upper(std::string& out, char32_t c) {
  const auto* found = std::lower_bound(std::begin(kFullUpper), std::end(kFullUpper), c,
                                       [](const FullMapping& mapping, char32_t key) { return mapping.from < key; });
  if (found != std::end(kFullUpper) && found->from == c) {
    for (char32_t part : found->to) append_utf8(out, part);
    return;
  }
  locale_t locale = utf8_locale();
  append_utf8(out, locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale)) : c);
}

std::string lower_text(std::string_view text) { return unicode_lowercase(text); }

bool is_letter_or_digit(char32_t c) {
  locale_t locale = utf8_locale();
  if (!locale) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

// ---- listings ----

std::string lossy_path(const fs::path& path) { return lossy_utf8(path.native()); }

ordered_json mtime_json(const fs::directory_entry& entry) {
  std::error_code ec;
  auto written = entry.last_write_time(ec);
  if (ec) return nullptr;
  auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // Compared before the cut to milliseconds, which would take a time just before 1970 to 1970 itself.
  if (since_epoch < since_epoch.zero()) return nullptr;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return format_rfc3339(ms, 0, UtcSuffix::offset);
}

// Stable: `first` first, then by lower-cased name, byte by byte.
template <class T, class Key>
void sort_by_lower_name(std::vector<T>& items, Key key) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) keyed.emplace_back(lower_text(key(item)), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [name, item] : keyed) items.push_back(std::move(item));
}

bool exists_no_error(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string log_timestamp(std::int64_t ts_ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t sub = ((ts_ns % kSecond) + kSecond) % kSecond;
  const int digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1'000 == 0 ? 6 : 9;
  return format_rfc3339_ns(ts_ns, digits, UtcSuffix::offset);
}

}  // namespace folders_impl

using namespace folders_impl;

Result<fs::path> memory_root_dir() {
  auto profile = platform::current_profile_dir();
  if (!profile) return fail(profile.error().what());
  return *profile / "memory";
}

Result<fs::path> memory_dir_child(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name == ".." || name.front() == '.') {
    return fail("invalid vault name: " + short_excerpt(name, kQuotedInputBytes));
  }
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, memory_root_dir());
  fs::path folder = root / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("vault not found: " + short_excerpt(name, kQuotedInputBytes));
  return folder;
}

Result<fs::path> checked_storage_path(const fs::path& root, std::string_view relative) {
  auto resolved = database::storage::resolve_storage_path(root, relative);
  if (!resolved) return fail(resolved.error().what());
  return *resolved;
}

VaultHandle new_vault_handle(database::vault::Db db, fs::path root) {
  // The last named component: a trailing "/" or "." names the same folder, and a path ending in ".."
  // or made of the root alone names none.
  std::string name;
  for (const fs::path& part : root) {
    if (part.empty() || part == ".") continue;
    name = part == ".." || part == root.root_directory() ? std::string() : part.native();
  }
  if (name.empty() || !is_valid_utf8(name)) name = "default";
  // A vault folder may be a link, say into a synced folder: its pages are reached from the folder it
  // resolves to, and only links below that are refused. The name stays the one the user sees.
  std::error_code ec;
  if (fs::path resolved = fs::canonical(root, ec); !ec) root = std::move(resolved);
  return VaultHandle{.db = std::move(db), .root = std::move(root), .name = std::move(name)};
}

VaultHandle vault_handle_for(const VaultHandle& base, const fs::path& folder) {
  VaultHandle vault = new_vault_handle(base.db, folder);
  vault.own_writes = base.own_writes;
  vault.app = base.app;
  vault.stop = base.stop;
  return vault;
}

std::string title_from_slug(std::string_view slug) {
  std::size_t slash = slug.rfind('/');
  std::string last(slash == std::string_view::npos ? slug : slug.substr(slash + 1));
  std::replace(last.begin(), last.end(), '-', ' ');
  std::replace(last.begin(), last.end(), '_', ' ');
  std::string_view trimmed = trim_unicode_space(last);
  if (trimmed.empty()) return "Untitled";
  std::string title;
  bool after_space = true;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t c = next_char(trimmed, i);
    if (is_unicode_white_space(c)) {
      append_utf8(title, c);
      after_space = true;
    } else if (after_space) {
      append_upper(title, c);
      after_space = false;
    } else {
      append_utf8(title, c);
    }
  }
  return title;
}

Result<ordered_json> memory_list_vaults() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, memory_root_dir());
  struct Vault {
    std::string name;
    fs::path path;
  };
  std::vector<Vault> vaults;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return ordered_json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().native();
    if (name.empty() || name.front() == '.') continue;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    if (!exists_no_error(entry.path() / ".db" / "memory.sqlite") && !exists_no_error(entry.path() / "index.md")) {
      continue;
    }
    vaults.push_back({lossy_utf8(name), entry.path()});
  }
  sort_by_lower_name(vaults, [](const Vault& v) { return v.name; });
  std::stable_partition(vaults.begin(), vaults.end(), [](const Vault& v) { return v.name == "default"; });
  ordered_json out = ordered_json::array();
  for (const Vault& vault : vaults) {
    out.push_back({{"name", vault.name}, {"path", lossy_path(vault.path)}, {"is_default", vault.name == "default"}});
  }
  return out;
}

Result<ordered_json> memory_list_dir(std::string_view vault, std::string_view rel_path) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path vault_dir, memory_dir_child(vault));
  // A trailing "/" names the same folder; the storage-path rules would take it for an empty component.
  std::string_view folder_path = rel_path;
  while (!folder_path.empty() && folder_path.back() == '/') folder_path.remove_suffix(1);
  fs::path listed;
  if (rel_path.empty()) {
    std::error_code ec;
    listed = fs::canonical(vault_dir, ec);
    if (ec) return fail(ec.message());
  } else {
    TAVRIN_ASSIGN_OR_RETURN(listed, checked_storage_path(vault_dir, folder_path.empty() ? rel_path : folder_path));
  }
  std::error_code ec;
  if (!fs::is_directory(listed, ec)) return fail("not a directory: " + std::string(rel_path));
  fs::directory_iterator it(listed, ec);
  if (ec) return fail("read_dir: " + ec.message());

  const std::string prefix(folder_path);
  struct Entry {
    std::string name;
    ordered_json json;
    bool dir = false;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string raw_name = entry.path().filename().native();
    if (raw_name.empty() || raw_name.front() == '.') continue;
    std::error_code type_ec;
    fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec || fs::is_symlink(status)) continue;
    const bool dir = fs::is_directory(status);
    if (rel_path.empty() && dir && (raw_name == "attachments" || raw_name == "skills" || raw_name == "raw")) continue;
    std::string name = lossy_utf8(raw_name);
    std::string entry_rel = rel_path.empty() ? name : prefix + "/" + name;
    entries.push_back({name,
                       ordered_json{{"name", name},
                                    {"rel_path", std::move(entry_rel)},
                                    {"kind", dir ? "dir" : "file"},
                                    {"mtime", mtime_json(entry)}},
                       dir});
    if (entries.size() == kMaxDirEntries) {
      truncated = true;
      break;
    }
  }
  sort_by_lower_name(entries, [](const Entry& e) { return e.name; });
  std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return e.dir; });
  ordered_json list = ordered_json::array();
  for (Entry& entry : entries) list.push_back(std::move(entry.json));
  return ordered_json{{"entries", std::move(list)}, {"truncated", truncated}};
}

Result<ordered_json> memory_list_logs(std::string_view vault, const std::optional<std::string>& before,
                                      std::optional<std::uint32_t> limit) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path vault_dir, memory_dir_child(vault));
  const std::size_t page = std::clamp<std::uint32_t>(limit.value_or(kDefaultLogPage), 1, kMaxLogPage);
  std::optional<std::int64_t> before_ns;
  if (before) {
    auto parsed = parse_rfc3339_ns(*before);
    if (!parsed) return fail("invalid `before` timestamp: " + parsed.error().what());
    before_ns = *parsed;
  }
  auto events = read_log_events(raw_logs_dir(vault_dir));
  if (!events) return fail(database::vault::outer_text(events.error()));

  ordered_json out = ordered_json::array();
  std::optional<std::string> next_cursor;
  std::size_t kept = 0;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (before_ns && it->ts_ns >= *before_ns) continue;
    if (kept == page) {
      next_cursor = out.back().at("ts").get<std::string>();
      break;
    }
    out.push_back({{"ts", log_timestamp(it->ts_ns)},
                   {"source", it->source},
                   {"kind", it->kind},
                   {"text", it->text},
                   {"actor", it->actor ? ordered_json(*it->actor) : ordered_json(nullptr)}});
    ++kept;
  }
  return ordered_json{{"events", std::move(out)},
                      {"next_cursor", next_cursor ? ordered_json(*next_cursor) : ordered_json(nullptr)}};
}

Result<ordered_json> memory_read_attachment(std::string_view vault, std::string_view path) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path vault_dir, memory_dir_child(vault));
  TAVRIN_ASSIGN_OR_RETURN(fs::path file, checked_storage_path(vault_dir / "attachments", path));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("attachment not found: " + std::string(path));
  // Read through a descriptor judged regular once opened: a FIFO put in the file's place after the check
  // above is refused at once instead of holding the read until someone writes to it.
  auto bytes = read_file(file, std::numeric_limits<std::size_t>::max());
  if (!bytes) {
    if (bytes.error().code() == "not_regular_file") return fail("attachment not found: " + std::string(path));
    return fail("read attachment: " + system_reason(bytes.error()));
  }
  ordered_json out = ordered_json::array();
  for (char byte : *bytes) out.push_back(static_cast<unsigned char>(byte));
  return out;
}

}  // namespace tavrin::memory
