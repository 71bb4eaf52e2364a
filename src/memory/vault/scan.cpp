#include "memory/vault/scan.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "database/row_reader.hpp"
#include "database/vault/page_rows.hpp"
#include "memory/vault/paths.hpp"
#include "memory/vault/write.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::vault {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace scan_impl {

// Page files go to `out`; with `temporaries`, the page writes' leftovers found beside them go there.
Status walk(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out,
            std::vector<fs::path>* temporaries = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error(ec.message()).add_context("read_dir " + folder.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()));
    const fs::directory_entry& entry = *it;
    const std::string name = lossy_utf8(entry.path().filename().native());
    if (temporaries && is_page_temporary_name(entry.path().filename().native())) temporaries->push_back(entry.path());
    if (name.starts_with(".")) continue;
    if (folder == root && (name == "attachments" || name == "skills" || name == "raw")) continue;
    fs::file_status status = entry.symlink_status(ec);
    if (ec) return fail(Error(ec.message()));
    // Links are never followed, to folders or to files: a vault holds its own pages only.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      TAVRIN_RETURN_IF_ERROR(walk(root, entry.path(), out, temporaries));
    } else if (entry.path().extension() == ".md") {
      out.push_back(entry.path());
    }
  }
  if (ec) return fail(Error(ec.message()));
  return {};
}

bool is_permission_denied(const Error& error) {
  return error.code() == "errno:" + std::to_string(EACCES) || error.code() == "errno:" + std::to_string(EPERM) ||
         error.code() == "permission_denied";
}

}  // namespace scan_impl

using namespace scan_impl;

Result<std::vector<fs::path>> collect_page_files(const fs::path& root) {
  std::vector<fs::path> files;
  if (auto opened = open_vault_root(root); !opened) {
    return fail(std::move(opened).error().add_context("read_dir " + root.string()));
  }
  TAVRIN_RETURN_IF_ERROR(walk(root, root, files));
  return files;
}

std::string page_slug(const fs::path& relative) {
  fs::path without = relative;
  without.replace_extension();
  // A backslash here is part of a name, never a separator: read as one, the file a\b.md would pass for
  // the page a/b, and its rows would stand in for (or be deleted with) another file's. Kept, it makes the
  // slug one the path rules refuse, and the file is left out like any other unportable name.
  return lossy_utf8(without.generic_string());
}

std::size_t remove_page_temporaries(const fs::path& root) {
  std::vector<fs::path> pages, temporaries;
  if (!open_vault_root(root) || !walk(root, root, pages, &temporaries)) return 0;
  std::size_t removed = 0;
  for (const fs::path& temporary : temporaries) {
    UniqueFd folder(::open(temporary.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) continue;
    const std::string name = temporary.filename().string();
    // Only a file of our own making: a link or folder of that name belongs to someone else.
    struct stat st{};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace scan_impl {

// Pages indexed in one transaction, and the blocking threads that read and settle them side by side: a
// page rewritten in standard form waits for its file to reach the disk, and one commit per page waited
// as long again, so page after page the scan spent most of its time waiting. A kill loses nothing: a
// page is in the index once its batch commits, and the next scan indexes every page again.
constexpr std::size_t kScanBatchPages = 256;
constexpr std::size_t kScanLanes = 8;

enum class Deferral { none, large, past_budget };

// A page file of the scan: the page to index, or why it is left out.
struct ScannedFile {
  fs::path file;
  fs::path relative;
  std::string slug;
  Result<PageFileText> read = fail("not read");
  bool unchanged = false;              // the index holds the file as it is: nothing to parse or write
  Deferral deferred = Deferral::none;  // left to the background, past the plan's size or budget
  // The time the index holds for the page, when it may hold the file as it is.
  std::optional<std::string> indexed_mtime = std::nullopt;
  // A file whose time already says it is new or changed: its size, until it is read or left.
  std::optional<std::size_t> changed_size = std::nullopt;
  bool budgeted = false;  // counted in the budget before it was read
  Result<SettledPage> settled = fail("not read");
};

// What the scan has indexed of new or changed pages so far; closed once a page went past the budget,
// so the pages a start-up waits for come first in the walk and the rest after them.
struct BudgetSpent {
  std::size_t bytes = 0;
  std::size_t pages = 0;
  bool closed = false;

  // Whether a new or changed page of `size` bytes is indexed now; counted when it is.
  bool take(const ScanPlan& plan, std::size_t size) {
    if (!closed && pages < plan.budget_pages && size <= plan.budget_bytes - std::min(bytes, plan.budget_bytes)) {
      bytes += size;
      ++pages;
      return true;
    }
    closed = true;
    return false;
  }
};

void read_scanned(const VaultHandle& vault, ScannedFile& scanned) {
  if (vault.stop.stop_requested()) {  // the rest of a batch read at a quit is not read at all
    scanned.read = fail(Error("stopped", "stopped"));
    return;
  }
  // Only the index can end the scan: a page the path rules refuse, or one that cannot be read, is
  // left out and the others are indexed.
  if (auto checked = vault_page_path(vault, scanned.slug); !checked) {
    scanned.read = fail(std::move(checked).error());
    return;
  }
  scanned.read = read_page_file(vault.root, scanned.relative);
  if (!scanned.read) scanned.read = fail(std::move(scanned.read).error().add_context("read " + scanned.file.string()));
}

// A file whose time is not the one the index holds is new or changed: it is only looked at, so that one
// the scan leaves to later is never read. The others are read, to be compared with the index; so is
// what cannot be looked at, and the read says why.
void look_at_scanned(const VaultHandle& vault, ScannedFile& scanned) {
  struct stat st{};
  if (!vault.stop.stop_requested() && vault_page_path(vault, scanned.slug) && ::lstat(scanned.file.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxPageFileBytes &&
      (!scanned.indexed_mtime || page_file_time(st.st_mtim.tv_sec) != scanned.indexed_mtime)) {
    scanned.changed_size = static_cast<std::size_t>(st.st_size);
    return;
  }
  read_scanned(vault, scanned);
}

Result<SettledPage> settle_scanned(const VaultHandle& vault, ScannedFile& scanned) {
  if (!scanned.read) return fail(scanned.read.error());
  return settle_page_file(*vault.own_writes, vault.root, scanned.relative, scanned.slug, std::move(*scanned.read),
                          vault.stop);
}

using PageIds = std::unordered_set<std::int64_t>;

// The pages holding a link without its target page while a page of that name is in the index. Looked up
// from the pages' side: a page of a million links to nowhere costs nothing here.
Result<PageIds> pages_with_resolvable_links(database::Connection& c) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT DISTINCT l.src_page FROM pages p CROSS JOIN links l "
                                                    "ON l.dst_slug = p.slug WHERE l.dst_page IS NULL"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids, database::collect_rows<std::int64_t>(statement, [](database::RowReader& row) {
    return row.int64(0);
  }));
  return PageIds(ids.begin(), ids.end());
}

// Whether the index holds each read file as it is: its row renders to the file's very bytes and keeps
// the file's time. A file the scan once wrote in standard form (or found so) is then not parsed, written
// or indexed again; any other file is, as before. On the index's connection thread.
Result<std::vector<bool>> indexed_as_they_are(database::Connection& c, const std::vector<ScannedFile>& batch,
                                              const PageIds& unresolved) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT title, kind, frontmatter, compiled_body, timeline_body, "
                                                    "file_mtime, id FROM pages WHERE slug = ?1"));

  std::vector<bool> same(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ScannedFile& scanned = batch[i];
    if (!scanned.read) continue;
    statement.reset();
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, scanned.slug));
    struct Stored {
      VaultPage page;
      std::optional<std::string> file_mtime;
      std::int64_t id = 0;
    };
    TAVRIN_ASSIGN_OR_RETURN(std::vector<Stored> rows, database::collect_rows<Stored>(statement, [&](database::RowReader& row) {
      Stored stored;
      stored.page.slug = scanned.slug;
      stored.page.title = row.text("title");
      stored.page.kind = row.text("kind");
      stored.page.frontmatter = nlohmann::json::parse(row.text("frontmatter"), nullptr, false);
      stored.page.compiled_body = row.text("compiled_body");
      stored.page.timeline_body = row.text("timeline_body");
      stored.file_mtime = row.optional_text("file_mtime");
      stored.id = row.int64("id");
      return stored;
    }));
    statement.reset();
    if (rows.size() != 1 || rows[0].page.frontmatter.is_discarded()) continue;
    if (rows[0].file_mtime != page_file_mtime(scanned.read->identity) ||
        render_page_file(rows[0].page) != scanned.read->text) {
      continue;
    }
    // A link whose page came after it is found when its page is indexed again: such a page is not the same.
    same[i] = !unresolved.contains(rows[0].id);
  }
  return same;
}

// The time the index holds for each page of `batch`, for a page it holds and need not index again for
// a link (see indexed_as_they_are). On the index's connection thread.
Result<std::vector<std::optional<std::string>>> indexed_times(database::Connection& c,
                                                              const std::vector<ScannedFile>& batch,
                                                              const PageIds& unresolved) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT file_mtime, id FROM pages WHERE slug = ?1"));
  std::vector<std::optional<std::string>> times(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    statement.reset();
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, batch[i].slug));
    using Row = std::pair<std::optional<std::string>, std::int64_t>;
    TAVRIN_ASSIGN_OR_RETURN(std::vector<Row> rows, database::collect_rows<Row>(statement, [](database::RowReader& row) {
      return Row{row.optional_text("file_mtime"), row.int64("id")};
    }));
    statement.reset();
    if (rows.size() == 1 && !unresolved.contains(rows[0].second)) times[i] = std::move(rows[0].first);
  }
  return times;
}

// Runs `work` on every file of `batch`, up to kScanLanes at once on the blocking pool; on a strand
// (see settle_batch).
template <class Work>
Task<void> in_lanes(std::vector<ScannedFile>& batch, Work work) {
  namespace asio = boost::asio;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto lane = [&batch, &work, next] {
    for (std::size_t i = next->fetch_add(1); i < batch.size(); i = next->fetch_add(1)) work(batch[i]);
  };
  auto executor = co_await asio::this_coro::executor;
  using LaneOp = decltype(asio::co_spawn(executor, run_blocking(lane), asio::deferred));
  std::vector<LaneOp> lanes;
  for (std::size_t i = 0; i < std::min(kScanLanes, batch.size()); ++i) {
    lanes.push_back(asio::co_spawn(executor, run_blocking(lane), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(lanes));
  auto ended = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  // A lane never throws (every failure is a Result); should one, the scan hears of it.
  for (const std::exception_ptr& thrown : std::get<1>(ended)) {
    if (thrown) std::rethrow_exception(thrown);
  }
}

// Reads every file of `batch`, sets aside those the index holds as they are and those past the plan's
// size or budget, and settles the rest.
Task<void> settle_batch_on_strand(const VaultHandle& vault, const ScanPlan& plan, const PageIds& unresolved,
                                  BudgetSpent& spent, std::vector<ScannedFile>& batch) {
  bool read = false;
  if (plan.deferred) {
    // Those new or changed by their time are counted in walk order before any is read; those read for
    // their time are counted once the comparison says they changed.
    auto times = [&batch, &unresolved](database::Connection& c) { return indexed_times(c, batch, unresolved); };
    if (auto indexed = co_await vault.db.call(std::move(times)); indexed) {
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].indexed_mtime = std::move((*indexed)[i]);
      co_await in_lanes(batch, [&vault](ScannedFile& scanned) { look_at_scanned(vault, scanned); });
      for (ScannedFile& scanned : batch) {
        if (!scanned.changed_size) continue;
        if (*scanned.changed_size > plan.defer_above) {
          scanned.deferred = Deferral::large;
        } else if (!spent.take(plan, *scanned.changed_size)) {
          scanned.deferred = Deferral::past_budget;
        }
        scanned.budgeted = true;
        scanned.read = fail("deferred");
      }
      co_await in_lanes(batch, [&vault](ScannedFile& scanned) {
        if (scanned.changed_size && scanned.deferred == Deferral::none) read_scanned(vault, scanned);
      });
      read = true;
    }
  }
  if (!read) co_await in_lanes(batch, [&vault](ScannedFile& scanned) { read_scanned(vault, scanned); });
  auto compare = [&batch, &unresolved](database::Connection& c) { return indexed_as_they_are(c, batch, unresolved); };
  // Should the index fail here, every page is indexed as before and the index's error comes from there.
  if (Result<std::vector<bool>> same = co_await vault.db.call(std::move(compare)); same) {
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].unchanged = (*same)[i];
  }
  for (ScannedFile& scanned : batch) {
    if (scanned.unchanged || !scanned.read || !plan.deferred || scanned.budgeted) continue;
    const std::size_t size = scanned.read->text.size();
    if (size > plan.defer_above) {
      scanned.deferred = Deferral::large;
    } else if (!spent.take(plan, size)) {
      scanned.deferred = Deferral::past_budget;
    } else {
      continue;
    }
    scanned.read = fail("deferred");  // its text goes now; the background reads it again
  }
  co_await in_lanes(batch, [&vault](ScannedFile& scanned) {
    if (!scanned.unchanged && scanned.deferred == Deferral::none) scanned.settled = settle_scanned(vault, scanned);
    scanned.read = fail("settled");
  });
}

Task<void> settle_batch(const VaultHandle& vault, const ScanPlan& plan, const PageIds& unresolved, BudgetSpent& spent,
                        std::vector<ScannedFile>& batch) {
  if (batch.empty()) co_return;
  // The group's launch and its lanes' ends keep their order only on a strand: on a bare pool a lane that
  // ends on another thread while the launch still walks the lanes frees them under it.
  Task<void> on_strand = on_own_strand_when_bare(settle_batch_on_strand(vault, plan, unresolved, spent, batch));
  co_await std::move(on_strand);
}

}  // namespace scan_impl

namespace scan_impl {

// The files of the batch at `start` (none past the end).
Result<std::vector<ScannedFile>> batch_files(const VaultHandle& vault, const std::vector<fs::path>& files,
                                             std::size_t start) {
  std::vector<ScannedFile> batch;
  for (std::size_t i = start; i < std::min(files.size(), start + kScanBatchPages); ++i) {
    fs::path relative = files[i].lexically_relative(vault.root);
    if (relative.empty() || *relative.begin() == "..") return fail("strip prefix " + files[i].string());
    std::string slug = page_slug(relative);
    batch.push_back(ScannedFile{.file = files[i], .relative = std::move(relative), .slug = std::move(slug)});
  }
  return batch;
}

// The settled pages of a batch, in its order; the files left out are named, those left to the
// background go to the plan's list.
std::vector<PageFileToIndex> pages_to_index(std::vector<ScannedFile>& batch, const ScanPlan& plan) {
  std::vector<PageFileToIndex> pages;
  for (ScannedFile& scanned : batch) {
    if (scanned.unchanged) continue;
    if (scanned.deferred != Deferral::none) {
      (scanned.deferred == Deferral::large ? plan.deferred->large : plan.deferred->past_budget).push_back(scanned.file);
      continue;
    }
    if (!scanned.settled) {
      if (scanned.settled.error().code() == "stopped") continue;
      print_stderr_line("memory::scan_vault skipped " + scanned.file.string() + ": " + scanned.settled.error().what());
      continue;
    }
    pages.push_back(PageFileToIndex{.relative = std::move(scanned.relative),
                                    .page = std::move(scanned.settled->page),
                                    .file = std::move(scanned.settled->file)});
  }
  return pages;
}

}  // namespace scan_impl

Task<Result<std::size_t>> scan_vault(const VaultHandle& vault) {
  ScanPlan whole;
  co_return co_await scan_vault(vault, std::move(whole));
}

Task<Result<std::size_t>> scan_vault(const VaultHandle& vault, ScanPlan plan) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Error stopped("the vault scan stopped: the program is quitting", "stopped");
  if (vault.stop.stop_requested()) co_return fail(stopped);
  if (plan.deferred) *plan.deferred = {};  // a scan again after a rebuild leaves its own
  // Before the page walk, while no write of this program runs: a temporary now is one a kill cut short.
  if (std::size_t removed = remove_page_temporaries(vault.root); removed > 0) {
    print_stderr_line("memory::scan_vault removed " + std::to_string(removed) + " unfinished page write(s)");
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<fs::path> files, collect_page_files(vault.root));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ScannedFile> batch, batch_files(vault, files, 0));
  auto find_unresolved = [](database::Connection& c) { return pages_with_resolvable_links(c); };
  // Should the index fail here, the pages are compared all the same and the index's error comes later.
  const PageIds unresolved = (co_await vault.db.call(std::move(find_unresolved))).value_or(PageIds{});
  BudgetSpent spent;
  co_await settle_batch(vault, plan, unresolved, spent, batch);
  std::size_t count = 0;
  for (std::size_t start = 0; start < files.size(); start += kScanBatchPages) {
    if (vault.stop.stop_requested()) co_return fail(stopped);
    const std::size_t unchanged =
        static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(), [](const ScannedFile& f) { return f.unchanged; }));
    std::vector<PageFileToIndex> pages = pages_to_index(batch, plan);
    const std::size_t indexed = pages.size() + unchanged;
    TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ScannedFile> next, batch_files(vault, files, start + kScanBatchPages));
    // The next batch is read and settled on the blocking threads while this one goes into the index.
    Task<Status> indexing = index_page_files(vault, std::move(pages));
    Task<void> settling = settle_batch(vault, plan, unresolved, spent, next);
    Status done = co_await on_own_strand_when_bare(std::move(indexing) && std::move(settling));
    if (vault.stop.stop_requested()) co_return fail(stopped);
    TAVRIN_CO_RETURN_IF_ERROR(done);
    count += indexed;
    batch = std::move(next);
  }
  co_return count;
}

Task<Result<std::optional<VaultPage>>> get_vault_page(VaultHandle vault, std::string slug) {
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path path, vault_page_path(vault, slug));
  Result<PageFileText> read = read_page_file(vault.root, slug + ".md");
  if (!read) {
    if (read.error().code() == "errno:" + std::to_string(ENOENT)) co_return std::optional<VaultPage>();
    co_return fail(std::move(read).error().add_context("read " + path.string()));
  }
  std::optional<VaultPage> page = parse_vault_page(slug, read->text, vault.stop);
  if (!page) co_return fail(Error("stopped", "stopped").add_context("read " + path.string()));
  co_return page;
}

Task<Result<nlohmann::ordered_json>> memory_read_page(database::vault::Db db, std::string vault, std::string slug,
                                                      std::stop_token stop) {
  Result<fs::path> folder = memory_dir_child(vault);
  if (!folder) co_return fail(folder.error().what());
  Result<fs::path> path = checked_storage_path(*folder, slug + ".md");
  if (!path) co_return fail(path.error().what());
  VaultHandle handle = new_vault_handle(db, *folder);
  handle.stop = std::move(stop);
  Result<std::optional<VaultPage>> page = co_await get_vault_page(std::move(handle), slug);
  if (!page) {
    co_return fail(is_permission_denied(page.error()) ? "memory_page_permission_denied" : "memory_page_unavailable");
  }
  if (!*page) co_return fail("memory_page_not_found");
  const VaultPage& found = **page;
  nlohmann::ordered_json mtime = nullptr;
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0) {
    if (auto text = page_file_time(static_cast<std::int64_t>(st.st_mtim.tv_sec))) mtime = *text;
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["slug"] = slug;
  answer["title"] = found.title;
  answer["kind"] = found.kind;
  answer["frontmatter"] = nlohmann::ordered_json::parse(found.frontmatter.dump());
  answer["body"] = database::vault::page_index_text(found.compiled_body, found.timeline_body);
  answer["mtime"] = std::move(mtime);
  co_return answer;
}

}  // namespace tavrin::memory::vault
