#include "memory/infra/commands.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/vault/digest_cursor.hpp"
#include "database/vault/page_rows.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/scan.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;

namespace commands_impl {

void log_line(const std::string& line) {
  print_stderr_line(line);
}

enum class PageClass { ignored, preserved, agent };

// Files directly in the vault folder: index and handcrafted pages stay, pages whose front matter names
// a kind other than "index" are the agent's.
Result<PageClass> classify(const fs::directory_entry& entry) {
  const fs::path& path = entry.path();
  std::error_code ec;
  if (entry.is_directory(ec) || path.extension() != ".md") return PageClass::ignored;
  if (path.stem() == "index") return PageClass::preserved;
  // A link, FIFO or folder named like a page is no page of ours (a FIFO would stop the reset on open); a
  // file past the page cap was never indexed as the agent's, so it stays.
  auto read = read_state_file(path, vault::kMaxPageFileBytes);
  if (!read && read.error().code() == "not_regular_file") return PageClass::ignored;
  if (!read && read.error().code() == "file_too_large") return PageClass::preserved;
  // The path once, then the system's own words: the read's message names the path itself.
  if (!read) return fail("read " + path.string() + ": " + system_reason(read.error()));
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return fail("read " + path.string() + ": stream did not contain valid UTF-8");
  auto page = vault::split_front_matter(text);
  if (!page.front_matter.is_object()) return PageClass::preserved;
  auto kind = page.front_matter.find("kind");
  if (kind == page.front_matter.end() || !kind->is_string() || *kind == "index") return PageClass::preserved;
  return PageClass::agent;
}

Task<Status> delete_page(const VaultHandle& vault, const std::string& slug) {
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path file, vault::vault_page_path(vault, slug));
  std::error_code ec;
  if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    co_return fail(Error(ec.message(), "errno:" + std::to_string(ec.value())).add_context("rm " + file.string()));
  }
  auto remove_row = [slug](database::Connection& c) { return database::vault::delete_page_row(c, slug); };
  if (auto removed = co_await vault.db.call(std::move(remove_row)); !removed) {
    co_return fail(std::move(removed).error().add_context("delete page row"));
  }
  vault::emit_vault_changed(vault, slug, "delete");
  co_return Status{};
}

}  // namespace commands_impl

using namespace commands_impl;

Task<Status> memory_reset(platform::framework::AppHandle app, std::string vault) {
  TAVRIN_CO_ASSIGN_OR_RETURN(fs::path folder, memory_dir_child(vault));
  auto runtime = app.try_state<MemoryRuntime>();
  if (!runtime) co_return fail(memory_unavailable_text(app, "reset the vault"));
  // Page paths, index rows and events below belong to the runtime's own vault: resetting another
  // folder through them would delete that folder's slugs from the runtime's vault.
  std::error_code same_ec;
  VaultHandle handle = runtime->vault_handle(app);
  if (!fs::equivalent(folder, runtime->root, same_ec)) {
    co_return fail("vault " + vault + " can't be reset: memory runs on vault " + handle.name +
                   ", and only that vault can be reset");
  }
  log_line("memory::reset starting (vault=" + vault + ")");

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) co_return fail("read_dir: " + ec.message());
  std::size_t deleted = 0;
  std::size_t preserved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing broke off: the pages past this point were never seen
    TAVRIN_CO_ASSIGN_OR_RETURN(PageClass kind, classify(*it));
    if (kind == PageClass::ignored) continue;
    if (kind == PageClass::preserved) {
      ++preserved;
      continue;
    }
    std::string slug = it->path().stem().string();
    Status removed = co_await delete_page(handle, slug);
    if (removed) {
      ++deleted;
    } else if (removed.error().code() == "invalid_input") {
      log_line("memory::reset skipped " + slug + ": " + removed.error().what());
      ++preserved;
    } else {
      co_return fail("delete_page " + slug + ": " + removed.error().what());
    }
  }
  if (ec) {
    co_return fail("read_dir: " + ec.message() + " (the vault could not be listed to its end: " +
                   std::to_string(deleted) +
                   " agent page(s) were deleted, the pages not reached were not removed and the digest was "
                   "not rewound; run the reset again)");
  }
  log_line("memory::reset deleted " + std::to_string(deleted) + " agent page(s); preserved " +
           std::to_string(preserved) + " handcrafted/index page(s)");

  auto reset_cursor = [](database::Connection& c) { return database::vault::reset_digest_cursor(c); };
  if (Result<std::int64_t> reset = co_await handle.db.call(std::move(reset_cursor)); !reset) {
    co_return fail("reset cursor: " + reset.error().what());
  }
  log_line("memory::reset cursor reset to epoch; triggering digest");
  if (Status digested = co_await vault::jobs::run_digest_now(memory_job_runner(app)); !digested) {
    co_return fail("run_once: " + digested.error().what());
  }
  co_return Status{};
}

Task<Status> memory_trigger_digest(platform::framework::AppHandle app) {
  Status digested = co_await vault::jobs::run_digest_now(memory_job_runner(app));
  if (!digested) co_return fail(digested.error().what());
  co_return Status{};
}

}  // namespace tavrin::memory
