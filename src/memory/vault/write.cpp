#include "memory/vault/write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/vault/page_rows.hpp"
#include "memory/vault/paths.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace write_impl {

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

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryDigits = 16;

// Fails without randomness: a name another process can guess is one it can plant first.
Result<std::string> temporary_name(const std::string& name) {
  TAVRIN_ASSIGN_OR_RETURN(Bytes bytes, random_bytes(kTemporaryDigits / 2));
  // A page name near the file system's limit would make the temporary's too long to create: its stem is
  // cut (at a character's start) so that the temporary still fits and still ends in ".md".
  constexpr std::size_t kNameMax = 255;
  constexpr std::string_view kPageEnd = ".md";
  const std::size_t room = kNameMax - 1 - kTemporaryMark.size() - kTemporaryDigits;
  std::string kept = name;
  if (kept.size() > room) {
    const bool page = kept.ends_with(kPageEnd);
    std::size_t cut = page ? room - kPageEnd.size() : room;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut) + (page ? std::string(kPageEnd) : std::string());
  }
  // A leading "." keeps the half-written file out of every scan and watcher.
  return "." + kept + std::string(kTemporaryMark) + hex_encode(bytes);
}

PageFileIdentity identity_of(const struct stat& st, std::string_view text) {
  return PageFileIdentity{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::int64_t>(st.st_size),
      .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .sha256 = sha256_hex(byte_view(text)),
  };
}

// Writes and flushes the temporary file; answers what it is.
Result<PageFileIdentity> fill_temporary(int folder, const std::string& temporary, mode_t mode, std::string_view text) {
  UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(page_os_error(errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(page_os_error(errno));
  TAVRIN_RETURN_IF_ERROR(write_whole(fd.get(), text));
  if (::fsync(fd.get()) != 0) return fail(page_os_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(page_os_error(errno));
  return identity_of(st, text);
}

// `name` in the open folder, read whole without following a link: the text and what the file is.
Result<PageFileText> read_page_at(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return fail(std::string(kLinkInPagePath), "invalid_input");
    return fail(page_os_error(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(page_os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", "invalid_input");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPageFileBytes) return fail("file too large", "invalid_data");
  PageFileText page;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(page_os_error(errno));
    if (got == 0) break;
    page.text.append(buffer, static_cast<std::size_t>(got));
    if (page.text.size() > kMaxPageFileBytes) return fail("file too large", "invalid_data");
  }
  // Taken after the read: a writer still at work by then shows in the size or time, or in the bytes.
  if (::fstat(fd.get(), &st) != 0) return fail(page_os_error(errno));
  page.identity = identity_of(st, page.text);
  page.mtime = page_file_mtime(page.identity);
  if (!is_valid_utf8(page.text)) return fail("stream did not contain valid UTF-8", "invalid_data");
  return page;
}

// Whether `name` is still the file `expected` describes, bytes included.
bool still_the_file(int folder, const std::string& name, const PageFileIdentity& expected) {
  Result<PageFileText> now = read_page_at(folder, name);
  return now && now->identity == expected;
}

std::optional<std::uint64_t> inode_at(int folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

bool is_write_refused(const Error& error) {
  for (int err : {EACCES, EPERM, EROFS}) {
    if (error.code() == "errno:" + std::to_string(err)) return true;
  }
  return false;
}

enum class Replaced { yes, changed, unsupported };

// Puts the filled `temporary` in `name`'s place only while `name` is the file `expected` describes. The
// two swap places in one step, and only then is the file taken out looked at: a save another program
// makes at any moment before the swap is caught, however long this thread was kept from running between
// a look and a rename. A file found changed goes back in place and the temporary holding ours is removed;
// should a newer save have come in meanwhile, that one stays. The temporary is gone on every answer but
// an error after the swap.
Result<Replaced> replace_if_unchanged(int folder, const std::string& temporary, const std::string& name,
                                      const PageFileIdentity& expected, std::uint64_t ours) {
  if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err == EINVAL || err == ENOSYS) return Replaced::unsupported;  // a file system without the swap
    (void)::unlinkat(folder, temporary.c_str(), 0);
    if (err == ENOENT) return Replaced::changed;  // removed since it was read
    return fail(page_os_error(err));
  }
  if (still_the_file(folder, temporary, expected)) {
    (void)::unlinkat(folder, temporary.c_str(), 0);  // the text replaced, as read
    return Replaced::yes;
  }
  if (inode_at(folder, name) == ours) {
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
      // The swap back refused: the file found goes over ours all the same (and stays under the
      // temporary's name should even that fail).
      if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return fail(page_os_error(errno));
      return Replaced::changed;
    }
    // A save that came in just now went to the temporary's name by the swap back: it is the newest.
    if (inode_at(folder, temporary) != ours) (void)::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
  }
  // What is left under the temporary's name is ours, or a save older than the one in place.
  (void)::unlinkat(folder, temporary.c_str(), 0);
  return Replaced::changed;
}

}  // namespace write_impl

using namespace write_impl;

bool is_page_temporary_name(std::string_view name) {
  // "." + <page>.md + ".tmp-" + the digits, <page> not empty and not itself beginning with ".".
  constexpr std::string_view kPageEnd = ".md";
  if (name.size() < 2 + kPageEnd.size() + kTemporaryMark.size() + kTemporaryDigits || name[0] != '.' || name[1] == '.') {
    return false;
  }
  const std::string_view digits = name.substr(name.size() - kTemporaryDigits);
  std::string_view rest = name.substr(1, name.size() - 1 - kTemporaryDigits);
  if (!rest.ends_with(kTemporaryMark)) return false;
  rest.remove_suffix(kTemporaryMark.size());
  if (!rest.ends_with(kPageEnd) || rest.size() == kPageEnd.size()) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> page_file_mtime(const PageFileIdentity& file) {
  // Whole seconds, rounded down also before 1970.
  std::int64_t seconds = file.mtime_ns / 1'000'000'000;
  if (file.mtime_ns % 1'000'000'000 < 0) --seconds;
  return page_file_time(seconds);
}

Result<PageFileText> read_page_file(const fs::path& root, const fs::path& relative) {
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd root_fd, open_vault_root(root));
  TAVRIN_ASSIGN_OR_RETURN(UniqueFd folder, open_page_folder(root_fd.get(), relative, false));
  return read_page_at(folder.get(), relative.filename().string());
}

bool is_page_file_gone(const Error& error) {
  return error.code() == "errno:" + std::to_string(ENOENT) || error.code() == "errno:" + std::to_string(ENOTDIR);
}

std::optional<std::string> page_file_time(std::int64_t epoch_seconds) {
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (epoch_seconds < 0 || epoch_seconds >= kYear10000) return std::nullopt;
  return format_rfc3339(epoch_seconds * 1000, 0, UtcSuffix::offset);
}

Result<PageFileIdentity> write_page_file(const fs::path& root, const fs::path& relative, std::string_view text,
                                         const PageFileIdentity* expected) {
  const fs::path path = root / relative;
  // A page past the read limit could be neither read back nor indexed: refused before anything is written.
  if (text.size() > kMaxPageFileBytes) {
    return fail("write page " + path.string() + ": the page is larger than " + std::to_string(kMaxPageFileBytes >> 20) +
                    " MiB, the most a page file may hold",
                "invalid_data");
  }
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
    // The rename would replace a file its owner made read-only (or one of another account) all the same:
    // refused as writing it in place would be.
    if (::faccessat(folder.get(), name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      return fail(page_os_error(errno).add_context("write page " + path.string()));
    }
    mode = existing.st_mode & 07777;
  }
  TAVRIN_ASSIGN_OR_RETURN(const std::string temporary, temporary_name(name), "write page " + path.string());
  Result<PageFileIdentity> filled = fill_temporary(folder.get(), temporary, mode, text);
  const Error changed("the file changed since it was read", std::string(kPageChangedCode));
  if (filled && expected) {
    // Another program may have saved the file since it was read; its save wins.
    Result<Replaced> replaced = replace_if_unchanged(folder.get(), temporary, name, *expected, filled->inode);
    if (!replaced) {
      return fail(std::move(replaced).error().add_context("write page " + path.string()));
    } else if (*replaced == Replaced::changed) {
      return fail(Error(changed).add_context("write page " + path.string()));
    } else if (*replaced == Replaced::yes) {
      return filled;
    } else if (!still_the_file(folder.get(), name, *expected)) {
      filled = fail(changed);  // without the swap: looked at as late as can be, then renamed
    }
  }
  if (filled && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    filled = fail(page_os_error(errno));
  }
  if (!filled) {
    (void)::unlinkat(folder.get(), temporary.c_str(), 0);
    return fail(std::move(filled).error().add_context("write page " + path.string()));
  }
  return filled;
}

Result<SettledPage> settle_page_file(RecentWrites& own_writes, const fs::path& root, const fs::path& relative,
                                     const std::string& slug, PageFileText read, const std::stop_token& stop) {
  // A file that keeps changing under the rewrite is left to its writer after this many reads.
  constexpr int kAttempts = 4;
  const fs::path file = root / relative;
  for (int attempt = 1;; ++attempt) {
    std::optional<VaultPage> parsed = parse_vault_page(slug, read.text, stop);
    if (!parsed) return fail(Error("stopped", "stopped"));
    VaultPage page = std::move(*parsed);
    // A file that holds exactly our last write is ours: never rewritten on its own account.
    auto own = own_writes.find(file);
    const bool ours = own && own->sha256 == read.identity.sha256;
    auto rewritten = ours || attempt > kAttempts ? std::nullopt : lossless_rewrite(page, read.text);
    if (!rewritten) return SettledPage{std::move(page), std::move(read.identity)};
    Result<PageFileIdentity> written = write_page_file(root, relative, *rewritten, &read.identity);
    if (written) {
      own_writes.mark(file, *rewritten);
      return SettledPage{std::move(page), std::move(*written)};
    }
    // A file, or folder, the program may not write is indexed as it stands: the rewrite only tidies.
    if (is_write_refused(written.error())) return SettledPage{std::move(page), std::move(read.identity)};
    if (written.error().code() != kPageChangedCode) return fail(std::move(written).error());
    TAVRIN_ASSIGN_OR_RETURN(read, read_page_file(root, relative));
  }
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
  const fs::path relative = page.slug + ".md";
  TAVRIN_CO_ASSIGN_OR_RETURN(PageFileIdentity written, write_page_file(root, relative, text));
  vault.own_writes->mark(path, text);
  vault.root = std::move(root);
  co_return co_await index_page_file(std::move(vault), relative, std::move(page), std::move(written));
}

Task<Result<std::int64_t>> index_page_file(VaultHandle vault, fs::path relative, VaultPage page, PageFileIdentity file) {
  // Each pass ends with a look at the file, so whoever indexed last has seen the file after its rows
  // went in; a file that keeps changing is left to the watcher, which hears of every change.
  constexpr int kAttempts = 4;
  const std::string slug = page.slug;
  for (int attempt = 1;; ++attempt) {
    TAVRIN_CO_ASSIGN_OR_RETURN(std::int64_t id, co_await index_vault_page(vault, std::move(page), page_file_mtime(file)));
    // Gone, unreadable or the same: the rows stand (a removal reaches the watcher on its own).
    Result<PageFileText> now = read_page_file(vault.root, relative);
    if (!now || now->identity == file || attempt == kAttempts) co_return id;
    std::optional<VaultPage> parsed = parse_vault_page(slug, now->text, vault.stop);
    if (!parsed) co_return id;  // stopping: the next start indexes the file as it is then
    page = std::move(*parsed);
    file = std::move(now->identity);
  }
}

namespace write_impl {

Result<database::vault::PageIndexInput> page_index_input(const VaultPage& page, std::optional<std::string> file_mtime) {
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
    return fail(Error(error.what()).add_context("serialize frontmatter"));
  }
  return input;
}

}  // namespace write_impl

Task<Result<std::int64_t>> index_vault_page(VaultHandle vault, VaultPage page, std::optional<std::string> file_mtime) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::vault::PageIndexInput input, page_index_input(page, std::move(file_mtime)));
  if (input.links.size() > kLinksPerIndexCall || input.index_text.size() > kTextPerIndexCall) {
    // A page of many links, or of megabytes, holds the index's thread for seconds in one call: written
    // over several, so that a command's write or read meanwhile waits for one of them at most.
    auto shared = std::make_shared<const database::vault::PageIndexInput>(std::move(input));
    auto begin = [shared, stop = vault.stop](database::Connection& c) {
      return database::vault::begin_page_rows(c, *shared, stop);
    };
    Result<database::vault::BegunPageRows> begun = co_await vault.db.call(std::move(begin));
    if (!begun) co_return fail(std::move(begun).error());
    const std::int64_t id = begun->id;
    auto chunks = std::make_shared<const std::vector<std::string>>(std::move(begun->chunks));
    for (std::size_t from = 0; from < chunks->size(); from += kChunksPerIndexCall) {
      const std::size_t count = std::min(kChunksPerIndexCall, chunks->size() - from);
      auto add = [chunks, id, from, count, stop = vault.stop](database::Connection& c) {
        return database::vault::add_page_chunks(c, id, from, std::span(*chunks).subspan(from, count), stop);
      };
      TAVRIN_CO_RETURN_IF_ERROR(co_await vault.db.call(std::move(add)));
    }
    for (std::size_t from = 0; from < shared->links.size(); from += kLinksPerIndexCall) {
      const std::size_t count = std::min(kLinksPerIndexCall, shared->links.size() - from);
      auto add = [shared, id, from, count, stop = vault.stop](database::Connection& c) {
        return database::vault::add_page_links(c, id, std::span(shared->links).subspan(from, count), stop);
      };
      TAVRIN_CO_RETURN_IF_ERROR(co_await vault.db.call(std::move(add)));
    }
    auto finish = [shared, id](database::Connection& c) {
      return database::vault::finish_page_rows(c, id, shared->file_mtime);
    };
    TAVRIN_CO_RETURN_IF_ERROR(co_await vault.db.call(std::move(finish)));
    emit_vault_changed(vault, page.slug, "upsert");
    co_return id;
  }
  auto index = [input = std::move(input), stop = vault.stop](database::Connection& c) {
    return database::vault::index_page_rows(c, input, stop);
  };
  Result<std::int64_t> indexed = co_await vault.db.call(std::move(index));
  if (!indexed) co_return fail(std::move(indexed).error());
  emit_vault_changed(vault, page.slug, "upsert");
  co_return *indexed;
}

Task<Status> index_page_files(VaultHandle vault, std::vector<PageFileToIndex> pages) {
  std::vector<database::vault::PageIndexInput> inputs;
  inputs.reserve(pages.size());
  // A page whose front matter cannot be written ends the batch there, as it would have ended one page after
  // the other: the pages before it are indexed, then the error goes up.
  Status refused;
  for (const PageFileToIndex& entry : pages) {
    Result<database::vault::PageIndexInput> input = page_index_input(entry.page, page_file_mtime(entry.file));
    if (!input) {
      refused = fail(std::move(input).error());
      break;
    }
    inputs.push_back(std::move(*input));
  }
  pages.resize(inputs.size());
  if (!inputs.empty()) {
    auto index = [inputs = std::move(inputs), stop = vault.stop](database::Connection& c) {
      return database::vault::index_pages_rows(c, inputs, stop);
    };
    Result<std::vector<std::int64_t>> indexed = co_await vault.db.call(std::move(index));
    if (!indexed) co_return fail(std::move(indexed).error());
  }
  for (PageFileToIndex& entry : pages) {
    if (vault.stop.stop_requested()) break;  // quitting: the look at each file again can wait for the next start
    emit_vault_changed(vault, entry.page.slug, "upsert");
    // As index_page_file does: a file saved again while its rows went in is indexed as it is now.
    Result<PageFileText> now = read_page_file(vault.root, entry.relative);
    if (!now || now->identity == entry.file) continue;
    std::optional<VaultPage> parsed = parse_vault_page(entry.page.slug, now->text, vault.stop);
    if (!parsed) continue;
    TAVRIN_CO_RETURN_IF_ERROR(co_await index_page_file(vault, entry.relative, std::move(*parsed),
                                                       std::move(now->identity)));
  }
  co_return refused;
}

}  // namespace tavrin::memory::vault
