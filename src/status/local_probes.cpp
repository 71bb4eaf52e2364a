#include "status/local_probes.hpp"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/routing_reference.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/row_reader.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"
#include "status/redaction.hpp"

namespace tavrin::status {

namespace fs = std::filesystem;

// --- curl ------------------------------------------------------------------------------------------

std::string curl_version_word(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < text.size() && words.size() < 2;) {
    std::size_t length = 1;
    auto c = decode_utf8_at(text, pos, length);
    if (c && is_unicode_white_space(*c)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(text, pos, length);
    }
    pos += length;
  }
  if (!word.empty() && words.size() < 2) words.push_back(word);
  return words.size() >= 2 ? words[1] : std::string();
}

CurlProbeResult curl_version_probe_blocking(std::chrono::milliseconds limit, const Clock& clock) {
  constexpr std::size_t kOutputCap = 64 * 1024;
  const auto deadline = clock.monotonic_now() + limit;
  platform::ProcessOptions options{.program = "curl", .args = {"--version"}};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn_process(options);
  if (!child) {
    // The system's own words ("No such file or directory"), not the spawner's step and program name.
    const Error& failed = child.error();
    const std::string reason = system_error_number(failed) > 0 ? system_reason(failed) : failed.what();
    return CurlProbeResult{false, {}, "Failed to run curl --version: " + reason};
  }
  std::string output;
  const int fd = child->stdout_pipe().get();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic_now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kOutputCap) output.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, kOutputCap - output.size())));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic_now());
  auto exit = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!exit) {
    // A curl that hangs is ended with its whole group and reaped, not left behind.
    ignore_error(child->kill_group(SIGKILL),
                 "a group already gone needs no signal; the wait below reaps the child either way");
    (void)child->wait();
    return CurlProbeResult{false, {}, fmt::format("curl --version timed out after {}ms", limit.count())};
  }
  if (*exit != 0) {
    const std::string status = (*exit & 0x80000000U) != 0 ? fmt::format("exit code: 0x{:x}", *exit)
                               : (*exit & platform::kSignalledBit) != 0
                                   ? fmt::format("signal: {}", *exit & ~platform::kSignalledBit)
                                   : fmt::format("exit code: {}", *exit);
    return CurlProbeResult{false, {}, "curl --version exited with " + status};
  }
  return CurlProbeResult{true, curl_version_word(output), {}};
}

// --- folders ---------------------------------------------------------------------------------------

Result<fs::path> chats_root() {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::unexpected(Error("tavrin_home unavailable"));
  return *profile / "chats";
}

Result<fs::path> skills_dir() {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::unexpected(profile.error());
  return *profile / "skills";
}

// --- storage ---------------------------------------------------------------------------------------

StorageCheckResult run_storage_check(StorageLocation& location, const fs::path& folder) {
  std::lock_guard lock(location.mutex);
  return probe_storage(folder, location.pending);
}

Task<StorageCheckResult> profile_storage_probe(std::atomic<bool>& in_flight, StorageLocation& location) {
  auto folder = platform::current_profile_dir();
  std::optional<std::string> unavailable;
  if (!folder) unavailable = folder.error().what();
  auto work = [folder = folder ? *folder : fs::path(), unavailable, &location] {
    if (unavailable) return StorageCheckResult{.unavailable_reason = unavailable};
    return run_storage_check(location, folder);
  };
  auto outcome = co_await guarded_blocking_probe<StorageCheckResult>(in_flight, std::move(work));
  if (auto* value = std::get_if<StorageCheckResult>(&outcome)) co_return *value;
  // A failure's text may name the home folder, or hold what looks like a credential.
  if (auto* failed = std::get_if<ProbeFailed>(&outcome)) {
    co_return StorageCheckResult{.write_error = redact_home_paths(failed->text).value_or("storage check failed")};
  }
  co_return StorageCheckResult{.skipped = true};
}

Task<StorageCheckResult> chats_storage_probe(ProbeCache<StorageCheckResult>& cache, StorageLocation& location) {
  auto prepare = []() -> Task<Result<fs::path>> { co_return chats_root(); };
  auto work = [&location](Result<fs::path> folder) {
    if (!folder) return StorageCheckResult{.unavailable_reason = folder.error().what()};
    return run_storage_check(location, *folder);
  };
  auto fold = [](std::string text) { return StorageCheckResult{.write_error = std::move(text)}; };
  StorageCheckResult busy;
  busy.skipped = true;
  co_return co_await cached_probe(cache, prepare, work, std::move(busy), fold);
}

// --- databases -------------------------------------------------------------------------------------

SqliteCheckOutcome sqlite_quick_check(const fs::path& database) {
  using Kind = SqliteCheckOutcome::Kind;
  // SQLite's own result says so; the text of an error (a path, a table name) never does.
  auto busy = [](const Error& error) {
    const auto code = database::sqlite_primary_code(error);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
  };
  // A read-only open of a file that is not there fails in SQLite's words; say where it was looked for.
  std::error_code ec;
  if (!fs::exists(database, ec) && !ec) return {Kind::failed, "database not found at " + database.string()};
  auto conn = database::Connection::open(database, SQLITE_OPEN_READONLY);
  if (!conn) return {Kind::failed, conn.error().what()};
  // Our own files are encrypted: the check reads them through the codec with the database's key.
  auto held = database::encrypted::apply_database_key_file(*conn, database, database::storage::user_device_file_key());
  if (!held) return {busy(held.error()) ? Kind::busy : Kind::failed, held.error().what()};
  // A database another connection holds is skipped as busy at once: waiting longer would only outlast the
  // report's wait and read as a failed check.
  if (auto waited = conn->set_busy_timeout(std::chrono::milliseconds(100)); !waited) {
    return {Kind::failed, waited.error().what()};
  }
  auto rows = collect_quick_check_rows(*conn);
  if (!rows) return {busy(rows.error()) ? Kind::busy : Kind::failed, rows.error().what()};
  return quick_check_verdict(*rows);
}

Result<std::vector<std::string>> collect_quick_check_rows(database::Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(database::Statement statement, conn.prepare("PRAGMA quick_check"));
  std::vector<std::string> rows;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, statement.step());
    if (!more) return rows;
    TAVRIN_ASSIGN_OR_RETURN(std::string text, statement.get_text(0));
    rows.push_back(std::move(text));
  }
}

SqliteCheckOutcome quick_check_verdict(const std::vector<std::string>& rows) {
  using Kind = SqliteCheckOutcome::Kind;
  // The one row a read-only connection gives for a full-text index it may not write to while checking it.
  // A damaged index ("malformed inverted index ...") or any row that merely names a full-text table is a
  // failure like any other.
  constexpr std::string_view kUnvalidated = "unable to validate the inverted index for FTS5 table ";
  if (rows.size() == 1 && rows[0] == "ok") return {Kind::passed, {}};
  std::string joined;
  bool only_index = !rows.empty();
  for (const std::string& row : rows) {
    joined += (joined.empty() ? "" : "; ") + row;
    if (!row.starts_with(kUnvalidated)) only_index = false;
  }
  if (only_index) return {Kind::limited, {}};
  return {Kind::failed, joined.empty() ? "PRAGMA quick_check returned no rows" : joined};
}

Task<SqliteCheckOutcome> sqlite_quick_check_probe(std::atomic<bool>& in_flight, fs::path database) {
  auto work = [database] { return sqlite_quick_check(database); };
  auto outcome = co_await guarded_blocking_probe<SqliteCheckOutcome>(in_flight, std::move(work));
  if (auto* value = std::get_if<SqliteCheckOutcome>(&outcome)) co_return *value;
  if (auto* failed = std::get_if<ProbeFailed>(&outcome)) {
    co_return SqliteCheckOutcome{SqliteCheckOutcome::Kind::failed, failed->text};
  }
  co_return SqliteCheckOutcome{SqliteCheckOutcome::Kind::in_progress, {}};
}

namespace {

Task<Result<std::vector<std::string>>> model_selections(database::app::AppDatabaseSource database, std::string sql,
                                                        std::optional<int> limit) {
  auto db = database::app::database_from(database);
  if (!db) co_return std::unexpected(db.error());
  auto read = [sql = std::move(sql), limit](database::Connection& conn) -> Result<std::vector<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(database::Statement statement, conn.prepare(sql));
    if (limit) TAVRIN_RETURN_IF_ERROR(statement.bind(1, *limit));
    std::vector<std::string> texts;
    // A selection that is not text is no model name: it is passed over, not a failure.
    TAVRIN_RETURN_IF_ERROR(database::for_each_row(statement, [&](const database::Statement& row) {
      if (auto text = row.get_text(0)) texts.push_back(std::move(*text));
    }));
    return texts;
  };
  co_return co_await db->call(std::move(read));
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Task<Result<bool>> harness_in_use_read(database::app::AppDatabaseSource database) {
  auto db = database::app::database_from(database);
  if (!db) co_return std::unexpected(db.error());
  // The walk ends at the first codex chat: rows after it can neither fail the answer nor take time.
  auto read = [](database::Connection& conn) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(database::Statement statement,
                            conn.prepare("SELECT model_json FROM threads WHERE model_json IS NOT NULL"));
    bool found = false;
    TAVRIN_RETURN_IF_ERROR(database::for_each_row(statement, [&](const database::Statement& row) {
      auto text = row.get_text(0);
      if (!text) return database::RowWalk::next;
      auto parsed = parse_json(*text);
      if (!parsed || !parsed->is_object()) return database::RowWalk::next;
      found = string_at(*parsed, "kind") == "harness" && string_at(*parsed, "harnessId") == "codex";
      return found ? database::RowWalk::stop : database::RowWalk::next;
    }));
    return found;
  };
  co_return co_await db->call(std::move(read));
}

Task<Result<std::vector<ChatRoutingTarget>>> recent_chat_targets_read(database::app::AppDatabaseSource database) {
  auto rows = co_await model_selections(
      std::move(database), "SELECT model_json FROM threads WHERE model_json IS NOT NULL ORDER BY last_message_at DESC, created_at DESC "
      "LIMIT ?1",
      50);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<ChatRoutingTarget> targets;
  for (const std::string& text : *rows) {
    std::optional<chat::RoutingReference> reference = chat::chat_routing_reference(text);
    if (!reference) continue;
    const bool strategy = reference->kind == chat::RoutingReference::Kind::strategy;
    targets.push_back({strategy ? ChatRoutingTarget::Kind::strategy : ChatRoutingTarget::Kind::model,
                       std::move(reference->id)});
  }
  co_return targets;
}

Task<std::optional<bool>> spawn_vc_runtime_check(std::function<bool()> installed, std::chrono::milliseconds limit,
                                                 std::shared_ptr<const Clock> clock) {
  auto work = [installed = std::move(installed)] { return installed(); };
  co_return co_await await_within(run_blocking(std::move(work)), limit, clock);
}

// --- workflows and the vault -----------------------------------------------------------------------

Task<WorkflowCorpusScan> workflow_corpus_probe(ProbeCache<WorkflowCorpusScan>& cache, WorkflowSidecarCheck check) {
  auto prepare = []() -> Task<std::optional<fs::path>> {
    auto dir = skills_dir();
    co_return dir ? std::optional<fs::path>(*dir) : std::nullopt;
  };
  auto work = [check = std::move(check)](std::optional<fs::path> dir) {
    if (!dir) return WorkflowCorpusScan{};
    return scan_workflow_corpus(*dir, 200, check);
  };
  auto fold = [](std::string text) {
    WorkflowCorpusScan scan;
    scan.unreadable.push_back(std::move(text));
    return scan;
  };
  WorkflowCorpusScan busy = fold("workflow corpus check is already in progress");
  co_return co_await cached_probe(cache, prepare, work, std::move(busy), fold);
}

Task<VaultLayoutReport> vault_layout_probe(ProbeCache<VaultLayoutReport>& cache) {
  auto prepare = []() -> Task<std::optional<fs::path>> {
    auto profile = platform::current_profile_dir();
    co_return profile ? std::optional<fs::path>(*profile / "memory" / "default") : std::nullopt;
  };
  auto work = [](std::optional<fs::path> root) {
    if (!root) return VaultLayoutReport{};
    return inspect_vault_layout(*root);
  };
  auto fold = [](std::string text) {
    VaultLayoutReport report;
    report.initialized = true;
    report.problems.push_back(std::move(text));
    return report;
  };
  VaultLayoutReport busy = fold("vault layout check is already in progress");
  co_return co_await cached_probe(cache, prepare, work, std::move(busy), fold);
}

Task<CuaProbeResult> uia_capability_probe(ProbeCache<CuaProbeResult>& cache, std::function<CuaProbeResult()> check) {
  auto prepare = [check = std::move(check)]() -> Task<std::function<CuaProbeResult()>> { co_return check; };
  auto work = [](std::function<CuaProbeResult()> run) {
    if (!run) return CuaProbeResult{.errors = {"the desktop check is not part of this program"}};
    return run();
  };
  auto fold = [](std::string text) { return CuaProbeResult{.errors = {std::move(text)}}; };
  CuaProbeResult busy = fold("the desktop check is already in progress");
  co_return co_await cached_probe(cache, prepare, work, std::move(busy), fold);
}

Task<OcrProbeResult> ocr_capability_probe(ProbeCache<OcrProbeResult>& cache, std::function<OcrProbeResult()> check) {
  auto prepare = [check = std::move(check)]() -> Task<std::function<OcrProbeResult()>> { co_return check; };
  auto work = [](std::function<OcrProbeResult()> run) {
    if (!run) return OcrProbeResult{.language = std::nullopt, .error = "Time machine OCR is not part of this build"};
    return run();
  };
  auto fold = [](std::string text) { return OcrProbeResult{.language = std::nullopt, .error = std::move(text)}; };
  OcrProbeResult busy = fold("The OCR check is already in progress");
  co_return co_await cached_probe(cache, prepare, work, std::move(busy), fold);
}

}  // namespace tavrin::status
