#include "models/install/runtime.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/failure_class.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/install/archive.hpp"
#include "models/install/catalog.hpp"
#include "models/install/install_state.hpp"
#include "models/install/prerequisites.hpp"
#include "models/install/sources.hpp"
#include "models/local_endpoint.hpp"
#include "models/manifest.hpp"
#include "platform/framework/app.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_command.hpp"

namespace tavrin::models::install {
namespace fs = std::filesystem;
namespace {

// Standard error of `--version` beyond this is dropped; the text only explains a failure.
constexpr std::size_t kMaxValidationOutput = 64 * 1024;
constexpr std::size_t kMaxReceiptBytes = 4096;

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool receipt_equals(const fs::path& file, std::string_view expected) {
  auto text = read_state_file(file, kMaxReceiptBytes);
  return text && trim_ascii(*text) == expected;
}

std::string exit_status_text(std::uint32_t status) {
  if ((status & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", status);
  return fmt::format("exit code: {}", status);
}

// Runs the check on a blocking worker: the child, its standard error and the time limit.
Status run_version_check(const fs::path& program, const std::string& label, std::chrono::milliseconds limit,
                         const Clock& clock) {
  // The same start as the servers get: canonical program, its own folder, no loader overrides.
  auto command = platform::runtime_command(program);
  if (!command) return fail(command.error());
  platform::ProcessOptions options = std::move(*command);
  options.args = {"--version"};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  if (!child) return fail(fmt::format("run staged {}: {}", label, child.error().what()));
  const auto deadline = clock.monotonic_now() + limit;
  auto remaining = [&] {
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic_now()).count());
  };
  auto timed_out = [&]() -> Status {
    (void)child->kill_group(9);
    (void)child->wait_for(std::chrono::seconds(2));
    return fail(fmt::format("{} validation timed out", label));
  };

  std::string stderr_text;
  const int fd = child->stderr_pipe().get();
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(remaining()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) return timed_out();
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (stderr_text.size() < kMaxValidationOutput) stderr_text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  auto status = child->wait_for(std::chrono::milliseconds(remaining()));
  if (!status) return timed_out();
  if (*status != 0) {
    // The text travels on in events and logs, which carry only well-formed UTF-8.
    const std::string decoded = lossy_utf8(stderr_text);
    const std::string shown(trim_ascii(decoded));
    return fail(fmt::format("staged {} failed validation with {}: {}", label, exit_status_text(*status), shown));
  }
  return {};
}

// Exchanges two existing paths in one step; false when the file system cannot (then nothing moved).
enum class ExchangeOutcome { exchanged, unsupported, failed };

Task<std::pair<ExchangeOutcome, std::string>> exchange_with_retries(const fs::path& a, const fs::path& b,
                                                                    std::vector<std::chrono::milliseconds> delays) {
  std::string last_error;
  for (auto delay : delays) {
    if (delay.count() > 0) co_await sleep_for(delay);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
      ignore_error(fsync_directory(b.parent_path()),
                   "the file is complete; the flush only guards the rename against a power cut");
      co_return std::pair{ExchangeOutcome::exchanged, std::string()};
    }
    const int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) co_return std::pair{ExchangeOutcome::unsupported, std::string()};
    last_error = std::strerror(err);
  }
  co_return std::pair{ExchangeOutcome::failed,
                      fmt::format("rename {} to {}: {}", a.string(), b.string(), last_error)};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes the staging folder however the install ends.
struct StagingRemover {
  fs::path path;
  ~StagingRemover() {
    if (!path.empty()) remove_tree(path);
  }
};

// The first entry named exactly `name`, depth first in listing order; links to folders are not followed.
std::optional<fs::path> find_first_named(const fs::path& root, std::string_view name) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

// The server program must be the archive's own regular file, not a link to something elsewhere.
Status check_server_program(const fs::path& program, const fs::path& staging) {
  std::error_code ec;
  const auto status = fs::symlink_status(program, ec);
  if (ec || !fs::is_regular_file(status)) {
    return fail(fmt::format("{} in the extracted archive is not a regular file", kLlamaServerName));
  }
  const fs::path real = fs::canonical(program, ec);
  const fs::path root = fs::canonical(staging, ec);
  if (ec) return fail(fmt::format("{} in the extracted archive is not a regular file", kLlamaServerName));
  const fs::path relative = real.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return fail(fmt::format("{} in the extracted archive lies outside it", kLlamaServerName));
  }
  return {};
}

constexpr std::array<LocalServerRole, 3> kServerRoles{LocalServerRole::chat, LocalServerRole::embed,
                                                     LocalServerRole::asr};

// With the routing state locked: stops the servers, writes the receipts and swaps the folder. Answers
// the outcome and which servers ran.
Task<std::pair<Status, std::array<bool, 3>>> stop_and_swap(AppHandle app, fs::path staged, fs::path runtime,
                                                          std::string digest) {
  std::array<bool, 3> running{};
  const LocalServerControl control = install_state_of(app)->control();
  auto state = app.try_state<AsyncMutexed<routing::RoutingState>>();
  // A chat or embedding start launches its server without the routing lock, under its start lock: both
  // are held too, so that no server is started from the runtime folder while it is exchanged. Taken
  // in the shutdown's order (chat start, embedding start, routing state).
  AsyncMutex::Lock chat_start;
  AsyncMutex::Lock embed_start;
  std::optional<AsyncMutexed<routing::RoutingState>::Guard> guard;
  if (state) {
    std::shared_ptr<AsyncMutex> chat_starts;
    std::shared_ptr<AsyncMutex> embed_starts;
    {
      auto routing = co_await state->lock();
      chat_starts = routing->chat_starts;
      embed_starts = routing->embed_starts;
    }
    chat_start = co_await chat_starts->lock();
    embed_start = co_await embed_starts->lock();
    guard.emplace(co_await state->lock());
  }

  if (guard) {
    for (std::size_t i = 0; i < kServerRoles.size(); ++i) {
      Task<Result<bool>> stopping = control.stop_outdated_server(**guard, kServerRoles[i]);
      Result<bool> stopped = co_await std::move(stopping);
      if (!stopped) co_return std::pair{Status(fail(stopped.error())), running};
      running[i] = *stopped;
    }
  }
  if (auto written = atomic_write_file(staged / kRuntimeVersionReceipt, kLlamaBuildTag); !written) {
    co_return std::pair{Status(fail(fmt::format("write llama runtime version: {}", written.error().what()))), running};
  }
  if (auto written = atomic_write_file(staged / kRuntimeDigestReceipt, digest); !written) {
    co_return std::pair{Status(fail(fmt::format("write runtime verification receipt: {}", written.error().what()))),
                        running};
  }
  ::chmod(staged.c_str(), 0700);  // the runtime folder is owner-only, whatever mode the archive gave it
  Task<Status> swapping = swap_runtime_folder(staged, runtime, install_settings(app).timings);
  Status swapped = co_await std::move(swapping);
  co_return std::pair{std::move(swapped), running};
}

}  // namespace

std::optional<fs::path> runtime_folder() {
  auto root = platform::app_data_root();
  if (!root) return std::nullopt;
  return *root / "llama";
}

std::optional<fs::path> runtime_exe_path() {
  auto folder = runtime_folder();
  if (!folder) return std::nullopt;
  return *folder / kLlamaServerName;
}

bool runtime_install_verified(const fs::path& folder, std::string_view expected) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / kLlamaServerName, ec)) return false;
  auto digest = read_state_file(folder / kRuntimeDigestReceipt, kMaxReceiptBytes);
  if (!digest) return false;
  const std::string_view trimmed = trim_ascii(*digest);
  if (trimmed.size() != 64 || trimmed != expected) return false;
  return receipt_equals(folder / kRuntimeVersionReceipt, kLlamaBuildTag);
}

bool outdated_runtime_present(const fs::path& folder, std::string_view expected) {
  std::error_code ec;
  return fs::exists(folder / kLlamaServerName, ec) && !runtime_install_verified(folder, expected);
}

Task<Status> validate_runtime_executable(fs::path path, std::string label, std::chrono::milliseconds limit,
                                         std::shared_ptr<const Clock> clock) {
  auto work = [path, label, limit, clock] { return run_version_check(path, label, limit, *clock); };
  co_return co_await run_blocking(std::move(work));
}

Task<Status> rename_with_retries(fs::path from, fs::path to, std::vector<std::chrono::milliseconds> delays) {
  std::string last_error;
  for (auto delay : delays) {
    if (delay.count() > 0) co_await sleep_for(delay);
    if (::rename(from.c_str(), to.c_str()) == 0) {
      ignore_error(fsync_directory(to.parent_path()),
                   "the file is complete; the flush only guards the rename against a power cut");
      co_return Status{};
    }
    last_error = std::strerror(errno);
  }
  co_return fail(fmt::format("rename {} to {}: {}", from.string(), to.string(), last_error));
}

Task<Status> swap_runtime_folder(fs::path staged, fs::path runtime, InstallTimings timings) {
  const fs::path parent = runtime.parent_path();
  if (parent.empty()) co_return fail("runtime directory has no parent");
  TAVRIN_CO_ASSIGN_OR_RETURN(const std::string suffix, random_suffix(), "name the runtime swap folders");
  const fs::path incoming = parent / ("runtime.incoming-" + suffix);
  const fs::path previous = parent / ("runtime.previous-" + suffix);
  const fs::path failed = parent / ("runtime.failed-" + suffix);

  Task<Status> staging = rename_with_retries(staged, incoming, timings.rename_retry_delays);
  if (Status moved = co_await std::move(staging); !moved) co_return moved;

  // Where the previous runtime ends up, if there was one.
  std::optional<fs::path> kept;
  if (path_exists(runtime)) {
    // One exchange puts the new folder in place: at no moment is there no runtime under its name, so
    // a crash leaves either the previous runtime or the complete new one.
    auto [outcome, error] = co_await exchange_with_retries(incoming, runtime, timings.rename_retry_delays);
    if (outcome == ExchangeOutcome::exchanged) {
      kept = incoming;
    } else if (outcome == ExchangeOutcome::failed) {
      ::rename(incoming.c_str(), staged.c_str());
      co_return fail(std::move(error));
    } else {
      // A file system without an exchange: move aside, then in, as two renames.
      Task<Status> aside = rename_with_retries(runtime, previous, timings.rename_retry_delays);
      if (Status moved = co_await std::move(aside); !moved) {
        ::rename(incoming.c_str(), staged.c_str());
        co_return moved;
      }
      kept = previous;
      Task<Status> in = rename_with_retries(incoming, runtime, timings.rename_retry_delays);
      if (Status moved = co_await std::move(in); !moved) {
        Task<Status> back = rename_with_retries(previous, runtime, timings.rename_retry_delays);
        // The move-in's failure is what the user is told; putting the old runtime back is a best try.
        (void)co_await std::move(back);
        co_return moved;
      }
    }
  } else {
    Task<Status> in = rename_with_retries(incoming, runtime, timings.rename_retry_delays);
    if (Status moved = co_await std::move(in); !moved) co_return moved;
  }

  Task<Status> checking = validate_runtime_executable(runtime / kLlamaServerName, std::string(kLlamaServerName),
                                                      timings.validation_timeout, timings.clock);
  Status checked = co_await std::move(checking);
  if (!checked) {
    bool restored = false;
    if (kept) {
      auto [outcome, error] = co_await exchange_with_retries(*kept, runtime, timings.rename_retry_delays);
      if (outcome == ExchangeOutcome::exchanged) {
        remove_tree(*kept);  // now the failed folder
        restored = true;
      }
    }
    if (!restored) {
      // The validation failure is what the user is told; moving the failed runtime out and the old one
      // back are best tries after it.
      Task<Status> out = rename_with_retries(runtime, failed, timings.rename_retry_delays);
      (void)co_await std::move(out);
      if (kept) {
        Task<Status> back = rename_with_retries(*kept, runtime, timings.rename_retry_delays);
        (void)co_await std::move(back);
      }
      remove_tree(failed);
    }
    co_return fail(fmt::format("runtime validation failed after swap; restored previous runtime: {}",
                               checked.error().what()));
  }
  if (kept) remove_tree(*kept);
  co_return Status{};
}

Task<Status> ensure_prerequisites_and_runtime(AppHandle app, fs::path cache_dir,
                                              std::array<std::pair<float, float>, 2> prerequisite_shares,
                                              RuntimeInstallRequest runtime) {
  const auto rows = windows_prerequisites();
  for (std::size_t i = 0; i < rows.size() && i < prerequisite_shares.size(); ++i) {
    const auto [base, span] = prerequisite_shares[i];
    Task<Status> ensuring = ensure_prerequisite(app, runtime.progress, cache_dir, rows[i], base, span);
    if (Status present = co_await std::move(ensuring); !present) co_return present;
  }
  Task<Status> installing = install_local_runtime(app, std::move(runtime));
  co_return co_await std::move(installing);
}

Task<Status> install_local_runtime(AppHandle app, RuntimeInstallRequest request) {
  auto root = platform::app_data_root();
  if (!root) co_return fail(std::string(kNoAppDataText));
  const fs::path runtime = *root / "llama";
  const InstallSettings settings = install_settings(app);
  if (!request.force && runtime_install_verified(runtime, settings.sources.llama_archive.sha256)) co_return Status{};

  const fs::path cache = *root / "cache";
  if (auto made = ensure_private_dir(cache); !made) {
    co_return fail(fmt::format("create runtime cache: {}", made.error().what()));
  }
  auto client = install_state_of(app)->download_client(settings);
  if (!client) co_return fail(client.error());

  const PinnedFile archive_source = settings.sources.llama_archive;
  FileDownloadRequest download;
  download.url = archive_source.url;
  download.destination = cache / kLlamaArchiveName;
  download.stage_label = "Downloading llama-server";
  download.integrity = Sha256Integrity{archive_source.sha256};
  download.progress = request.progress;
  download.percent_base = request.percent_base;
  download.percent_span = request.percent_span;
  download.force_download = request.force;
  Task<Status> downloading = install_model_files(*client, app, download);
  if (Status downloaded = co_await std::move(downloading); !downloaded) co_return downloaded;

  auto extracting = ModelInstallProgress::for_context(request.progress, "Extracting llama-server",
                                                      request.percent_base + request.percent_span);
  extracting.phase = InstallPhase::extracting;
  emit_model_install_progress(std::move(extracting), app);

  auto staging = create_staging_dir(*root, "llama-runtime");
  if (!staging) co_return fail(staging.error());
  StagingRemover remover{*staging};

  auto unpack = [archive = download.destination, target = *staging]() -> Status {
    return extract_archive(archive, target, ArchiveFormat::zip);
  };
  Status unpacked = co_await run_blocking(std::move(unpack));
  if (!unpacked) co_return unpacked;

  auto program = find_first_named(*staging, kLlamaServerName);
  if (!program) co_return fail(fmt::format("{} not found in extracted archive", kLlamaServerName));
  if (Status plain = check_server_program(*program, *staging); !plain) co_return plain;
  const InstallTimings timings = install_settings(app).timings;
  Task<Status> checking = validate_runtime_executable(*program, std::string(kLlamaServerName),
                                                      timings.validation_timeout, timings.clock);
  if (Status checked = co_await std::move(checking); !checked) co_return checked;
  if (request.progress.cancel && request.progress.cancel->load()) co_return fail(std::string(kInstallCancelled));
  const fs::path staged = program->parent_path();
  if (staged.empty()) co_return fail("llama-server has no parent directory");
  // Only the server's folder becomes the runtime: a link from it to the rest of the archive would point
  // beside the runtime folder once swapped in.
  if (auto leaving = first_link_leaving(staged)) {
    co_return fail(fmt::format("extract runtime: link \"{}\" points outside the folder of {}", leaving->string(),
                               kLlamaServerName));
  }

  Task<std::pair<Status, std::array<bool, 3>>> swapping = stop_and_swap(app, staged, runtime, archive_source.sha256);
  auto [outcome, running] = co_await std::move(swapping);

  const LocalServerControl control = install_state_of(app)->control();
  for (std::size_t i = 0; i < kServerRoles.size(); ++i) {
    if (!running[i]) continue;
    Task<Status> starting = control.start_server(app, kServerRoles[i]);
    if (Status started = co_await std::move(starting); !started) {
      log_line(LogLevel::warn, "",
               fmt::format("failed to restart {} after runtime update: {}", local_server_role_name(kServerRoles[i]),
                           started.error().what()));
    }
  }
  if (outcome) {
    clear_failed_runtime_update(app);
    record_runtime_version_in_manifest();
  }
  co_return outcome;
}

nlohmann::json runtime_install_event(const Status& outcome) {
  nlohmann::json properties = {{"action", "downloaded"}, {"model_kind", "local_runtime"},
                               {"outcome", outcome ? "success" : "failure"}};
  if (!outcome) properties["failure_type"] = std::string(analytics::classify_failure_text(outcome.error().what()));
  return properties;
}

void publish_runtime_progress(const AppHandle& app, std::string_view stage, float percent) {
  publish_runtime_update(app, LocalRuntimeUpdate::updating(std::string(stage), percent));
}

void finish_runtime_update(const AppHandle& app, const Status& outcome) {
  publish_runtime_update(app, outcome ? LocalRuntimeUpdate::complete() : LocalRuntimeUpdate::failed(outcome.error().what()));
}

Task<Status> ensure_runtime_current(AppHandle app, bool forced) {
  auto folder = runtime_folder();
  if (!folder) co_return fail(std::string(kNoAppDataText));
  // Nothing to do (answered), or work to do (none).
  auto settled = [&]() -> std::optional<Status> {
    std::error_code ec;
    if (forced && !fs::exists(*folder / kLlamaServerName, ec)) return Status(fail(std::string(kRuntimeRemovedText)));
    if (!outdated_runtime_present(*folder, install_settings(app).sources.llama_archive.sha256)) return Status{};
    return std::nullopt;
  };
  if (auto answer = settled()) co_return *answer;

  const std::shared_ptr<InstallState> installs = install_state_of(app);
  AsyncMutex::Lock held = co_await installs->lock().lock();
  // Another install may have finished while this one waited.
  if (auto answer = settled()) co_return *answer;
  const LocalRuntimeUpdate before = runtime_update_snapshot(app);
  if (before.state == LocalRuntimeUpdate::State::failed && !forced) co_return fail(before.message);

  publish_runtime_progress(app, "Updating local AI runtime", 0);
  RuntimeInstallRequest request;
  request.progress.component = std::string(kRuntimeUpdateComponent);
  request.percent_base = 0;
  request.percent_span = 100;
  request.force = false;
  Task<Status> installing = install_local_runtime(app, std::move(request));
  Status installed = co_await std::move(installing);
  finish_runtime_update(app, installed);

  if (auto captured = analytics::capture_event_via_app(app, "model_changed", runtime_install_event(installed));
      !captured) {
    log_line(LogLevel::warn, "", fmt::format("runtime upgrade analytics: {}", captured.error().what()));
  }
  co_return installed;
}

Task<Status> retry_local_runtime_update(AppHandle app) {
  if (auto allowed = platform::check_sidecar_spawn_allowed(); !allowed) co_return allowed;
  Task<Status> ensuring = ensure_runtime_current(app, true);
  if (Status current = co_await std::move(ensuring); !current) co_return current;
  // Held while the call runs: a coroutine member of the control lives in it.
  const LocalServerControl control = install_state_of(app)->control();
  Task<Status> restarting = control.restart_routing(app);
  Status restarted = co_await std::move(restarting);
  finish_runtime_update(app, restarted);
  co_return restarted;
}

std::optional<ModelInstallProgress> setup_failed_progress(const DownloadProgressContext& subject,
                                                          const std::optional<std::string>& error) {
  if (!error) return std::nullopt;
  auto record = ModelInstallProgress::for_context(subject, "Setup failed", 0);
  record.phase = InstallPhase::error;
  record.detail = *error;
  return record;
}

namespace {

// The body of install_runtime between stopping the servers and restarting routing.
Task<Status> install_runtime_body(AppHandle app, const DownloadProgressContext& subject) {
  auto root = platform::app_data_root();
  if (!root) co_return fail(std::string(kNoAppDataText));
  if (auto made = ensure_private_dir(*root / "cache"); !made) {
    co_return fail(fmt::format("create cache: {}", made.error().what()));
  }
  if (auto made = ensure_private_dir(*root / "llama"); !made) {
    co_return fail(fmt::format("create llama dir: {}", made.error().what()));
  }
  RuntimeInstallRequest runtime_request;
  runtime_request.progress = subject;
  runtime_request.percent_base = 22.222223f;
  runtime_request.percent_span = 33.333336f;
  runtime_request.force = true;
  Task<Status> installing = ensure_prerequisites_and_runtime(
      app, *root / "cache", {{{0.0f, 11.111112f}, {11.111112f, 11.111111f}}}, std::move(runtime_request));
  if (Status installed = co_await std::move(installing); !installed) co_return installed;

  auto embed = embed_model_file();
  if (!embed) co_return fail(std::string(kNoAppDataText));
  if (auto made = ensure_private_dir(embed->parent_path()); !made) {
    co_return fail(fmt::format("create sre embed dir: {}", made.error().what()));
  }
  auto client = install_state_of(app)->download_client(install_settings(app));
  if (!client) co_return fail(client.error());
  const PinnedFile source = install_settings(app).sources.embed_model;
  FileDownloadRequest download;
  download.url = source.url;
  download.destination = *embed;
  download.stage_label = "Downloading embedding model";
  download.integrity = Sha256Integrity{source.sha256};
  download.progress = subject;
  download.percent_base = 55.555557f;
  download.percent_span = 33.333336f;
  download.force_download = true;
  Task<Status> downloading = install_model_files(*client, app, download);
  if (Status downloaded = co_await std::move(downloading); !downloaded) co_return downloaded;

  emit_install_progress(app, "Starting local AI", 88.88889f);
  // Held while the call runs: a coroutine member of the control lives in it.
  const LocalServerControl control = install_state_of(app)->control();
  Task<Status> restarting = control.restart_routing(app);
  if (Status restarted = co_await std::move(restarting); !restarted) {
    co_return fail(fmt::format("start routing after forced runtime install: {}", restarted.error().what()));
  }
  emit_install_progress(app, "Semantic memory ready", 100.0f);
  co_return Status{};
}

}  // namespace

Task<Status> install_runtime(AppHandle app) {
  if (auto allowed = platform::check_sidecar_spawn_allowed(); !allowed) co_return allowed;
  const std::shared_ptr<InstallState> installs = install_state_of(app);
  AsyncMutex::Lock held = co_await installs->lock().lock();
  const LocalServerControl control = install_state_of(app)->control();
  Task<void> stopping = control.stop_local_servers(app);
  co_await std::move(stopping);

  DownloadProgressContext subject;
  subject.component = "chat_model";
  Task<Status> running = install_runtime_body(app, subject);
  Status outcome = co_await std::move(running);
  if (!outcome) {
    Task<Status> restarting = control.restart_routing(app);
    if (Status restarted = co_await std::move(restarting); !restarted) {
      Logger::path("models::install::runtime")
          .warn("failed to restore routing after repair error: {}", restarted.error().what());
    }
    if (auto record = setup_failed_progress(subject, outcome.error().what())) {
      emit_model_install_progress(std::move(*record), app);
    }
  } else {
    record_runtime_install_in_manifest();
    clear_failed_runtime_update(app);
  }
  co_return outcome;
}

}  // namespace tavrin::models::install
