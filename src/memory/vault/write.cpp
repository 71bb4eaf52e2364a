#include "memory/vault/write.hpp"

#include <cerrno>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "database/vault/page_rows.hpp"
#include "memory/vault/paths.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace write_impl {

struct RecentWrites {
  std::mutex mutex;
  std::map<fs::path, RecentWrite> entries;  // guarded by mutex
};
RecentWrites& recent_writes() {
  static RecentWrites writes;
  return writes;
}

fs::path recent_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

Status write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(page_os_error(errno));
    if (written == 0) return fail("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string temporary_name(const std::string& name) {
  auto bytes = random_bytes(8);
  std::string suffix = bytes ? hex_encode(*bytes) : std::to_string(::getpid());
  // A leading "." keeps the half-written file out of every scan and watcher.
  return "." + name + ".tmp-" + suffix;
}

// Writes and flushes the temporary file; answers its modification time in whole seconds.
Result<std::int64_t> fill_temporary(int folder, const std::string& temporary, mode_t mode, std::string_view text) {
  UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(page_os_error(errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(page_os_error(errno));
  TAVRIN_RETURN_IF_ERROR(write_whole(fd.get(), text));
  if (::fsync(fd.get()) != 0) return fail(page_os_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(page_os_error(errno));
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace write_impl

using namespace write_impl;

void mark_self_write(const fs::path& path, std::string_view text) {
  fs::path key = recent_key(path);
  RecentWrite entry{std::chrono::steady_clock::now(), sha256_hex(byte_view(text))};
  std::lock_guard lock(recent_writes().mutex);
  recent_writes().entries.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<RecentWrite> recent_self_write(const fs::path& path) {
  fs::path key = recent_key(path);
  std::lock_guard lock(recent_writes().mutex);
  auto it = recent_writes().entries.find(key);
  if (it == recent_writes().entries.end()) return std::nullopt;
  return it->second;
}

void prune_recent_writes(std::chrono::steady_clock::time_point before) {
  std::lock_guard lock(recent_writes().mutex);
  std::erase_if(recent_writes().entries, [before](const auto& entry) { return entry.second.at < before; });
}

std::optional<std::string> page_file_time(std::int64_t epoch_seconds) {
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (epoch_seconds < 0 || epoch_seconds >= kYear10000) return std::nullopt;
  return format_rfc3339(epoch_seconds * 1000, 0, UtcSuffix::offset);
}

Result<std::optional<std::string>> write_page_file(const fs::path& root, const fs::path& relative,
                                                   std::string_view text) {
  const fs::path path = root / relative;
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd root_fd, open_vault_root(root), "write page " + path.string());
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd folder, open_page_folder(root_fd.get(), relative, true),
                          "create dir " + path.parent_path().string());
  const std::string name = relative.filename().string();
  mode_t mode = 0600;
  struct stat existing{};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      return fail(Error(std::string(kLinkInPagePath), "invalid_input").add_context("write page " + path.string()));
    }
    if (!S_ISREG(existing.st_mode)) return fail(Error("not a regular file").add_context("write page " + path.string()));
    mode = existing.st_mode & 07777;
  }
  const std::string temporary = temporary_name(name);
  Result<std::int64_t> filled = fill_temporary(folder.get(), temporary, mode, text);
  if (filled && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    filled = fail(page_os_error(errno));
  }
  if (!filled) {
    (void)::unlinkat(folder.get(), temporary.c_str(), 0);
    return fail(std::move(filled).error().add_context("write page " + path.string()));
  }
  return page_file_time(*filled);
}

Task<Result<std::int64_t>> put_vault_page(VaultHandle vault, VaultPage page) {
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path path, vault_page_path(vault, page.slug));
  // vault_page_path answers the canonical root joined with the slug's components.
  fs::path root = path;
  for (std::size_t i = 0, levels = static_cast<std::size_t>(std::count(page.slug.begin(), page.slug.end(), '/')) + 1;
       i < levels; ++i) {
    root = root.parent_path();
  }
  const std::string text = render_page_file(page);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> mtime, write_page_file(root, page.slug + ".md", text));
  mark_self_write(path, text);
  co_return co_await index_vault_page(std::move(vault), std::move(page), std::move(mtime));
}

Task<Result<std::int64_t>> index_vault_page(VaultHandle vault, VaultPage page, std::optional<std::string> file_mtime) {
  database::vault::PageIndexInput input{
      .slug = page.slug,
      .title = page.title,
      .kind = page.kind,
      .frontmatter = {},
      .compiled_body = page.compiled_body,
      .timeline_body = page.timeline_body,
      .index_text = database::vault::page_index_text(page.compiled_body, page.timeline_body),
      .links = page.links,
      .tags = page.tags,
      .file_mtime = std::move(file_mtime),
  };
  try {
    input.frontmatter = page.frontmatter.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    co_return fail(Error(error.what()).add_context("serialize frontmatter"));
  }
  auto index = [input = std::move(input)](database::Connection& c) { return database::vault::index_page_rows(c, input); };
  Result<std::int64_t> indexed = co_await vault.db.call(std::move(index));
  if (!indexed) co_return fail(std::move(indexed).error());
  emit_vault_changed(vault.name, page.slug, "upsert");
  co_return *indexed;
}

}  // namespace tavrin::memory::vault
