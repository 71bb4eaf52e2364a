#include "models/install/mod.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/install/install_state.hpp"
#include "models/install/prerequisites.hpp"
#include "models/install/runtime.hpp"
#include "models/install/sources.hpp"
#include "models/manifest.hpp"
#include "platform/framework/app.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::models::install {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 7> kStagingPrefixes = {
    "runtime.incoming-", "runtime.previous-", "runtime.failed-", "llama-runtime-",
    "ollama-runtime-",   "asr-runtime-",      "asr-incoming-"};

FileDownloadRequest model_file_request(const PinnedFile& source, fs::path destination, std::string label,
                                       const DownloadProgressContext& context, float base, float span) {
  FileDownloadRequest request;
  request.url = source.url;
  request.destination = std::move(destination);
  request.stage_label = std::move(label);
  request.integrity = Sha256Integrity{source.sha256};
  request.progress = context;
  request.percent_base = base;
  request.percent_span = span;
  return request;
}

Task<Status> install_chat_model_body(AppHandle app, const LocalModelSpec& spec, const DownloadProgressContext& context) {
  auto root = platform::app_data_root();
  if (!root) co_return fail(std::string(kNoAppDataText));
  // A data folder kept elsewhere through a link of its own is used where the link leads.
  if (auto made = ensure_private_dir_through_link(*root); !made) {
    co_return fail(fmt::format("create {}: {}", root->string(), made.error().what()));
  }
  if (auto made = ensure_private_dir(*root / "cache"); !made) {
    co_return fail(fmt::format("create cache: {}", made.error().what()));
  }
  ignore_error(ensure_private_dir(*root / "workspace"),
               "a folder the runtime cannot use fails its own start with the reason");
  ignore_error(ensure_private_dir(*root / "data"),
               "a folder the runtime cannot use fails its own start with the reason");

  RuntimeInstallRequest runtime_request;
  runtime_request.progress = context;
  runtime_request.percent_base = 5;
  runtime_request.percent_span = 5;
  runtime_request.force = false;
  Task<Status> runtime =
      ensure_prerequisites_and_runtime(app, *root / "cache", {{{1, 1}, {3, 1}}}, std::move(runtime_request));
  if (Status installed = co_await std::move(runtime); !installed) co_return installed;

  const InstallSources sources = install_settings(app).sources;
  const auto files = chat_model_files(sources, spec.id);
  auto model_path = local_model_file_path(spec);
  if (!model_path || !files) co_return fail(std::string(kNoAppDataText));
  if (auto made = ensure_private_dir(*models_folder()); !made) {
    co_return fail(fmt::format("create dir {}: {}", models_folder()->string(), made.error().what()));
  }
  Task<Status> model = download_to_file_forced(
      app, model_file_request(files->chat, *model_path, fmt::format("Downloading chat model ({})", spec.display_name),
                              context, 10, 70));
  if (Status downloaded = co_await std::move(model); !downloaded) co_return downloaded;

  if (files->mmproj) {
    if (auto projector_path = chat_projector_path(spec)) {
      if (files->mmproj->sha256.empty()) co_return fail("vision projector is missing a compiled SHA-256");
      Task<Status> projector = download_to_file_forced(
          app, model_file_request(*files->mmproj, *projector_path, "Downloading vision projector", context, 80, 10));
      if (Status downloaded = co_await std::move(projector); !downloaded) co_return downloaded;
    }
  }

  auto embed = embed_model_file();
  if (!embed) co_return fail(std::string(kNoAppDataText));
  ignore_error(ensure_private_dir(embed->parent_path()),
               "a folder that cannot be made fails the download's own write with the reason");
  Task<Status> embedding =
      download_to_file(app, model_file_request(sources.embed_model, *embed, "Downloading embedding model", context, 90, 5));
  if (Status downloaded = co_await std::move(embedding); !downloaded) co_return downloaded;

  if (Status saved = save_active_chat_model(spec.id); !saved) co_return saved;

  // Held while the call runs: a coroutine member of the control lives in it.
  const LocalServerControl control = install_state_of(app)->control();
  Task<Status> starting = control.start_server(app, LocalServerRole::chat);
  if (Status started = co_await std::move(starting); !started) {
    log_warn("chat", "failed to start chat server after install: {}", started.error().what());
  }
  auto ready = ModelInstallProgress::for_context(context, "Ready", 100);
  ready.phase = InstallPhase::done;
  emit_model_install_progress(std::move(ready), app);
  co_return Status{};
}

// Names the installer never writes (not valid UTF-8) are not its leftovers.
bool is_partial_download(std::string_view name) {
  return is_valid_utf8(name) && (name.find(".part-") != std::string_view::npos || name.ends_with(".part"));
}

bool is_staging_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  for (auto prefix : kStagingPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Strictly older than `max_age`, by the entry's own modification time (a time in the future is not old).
bool older_than(const struct stat& st, std::chrono::seconds max_age, SystemTime now) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified < now && now - modified > max_age;
}

void remove_stale_partials(int folder, SystemTime now) {
  for (const std::string& name : platform::folder_entry_names(folder)) {
    if (!is_partial_download(name)) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (older_than(st, kStaleInstallAge, now)) ::unlinkat(folder, name.c_str(), 0);  // a folder is not a partial download
  }
}

void remove_stale_staging_dirs_at(int folder, std::chrono::seconds max_age, SystemTime now) {
  for (const std::string& name : platform::folder_entry_names(folder)) {
    if (!is_staging_name(name)) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!older_than(st, max_age, now)) continue;
    // Clean-up of an abandoned staging folder: one that cannot go now is tried again at the next start.
    (void)platform::remove_tree_at(folder, name);
  }
}

}  // namespace

Status cancel_model_install(const AppHandle& app, std::string_view component) {
  install_state_of(app)->cancel(component);
  return {};
}

std::optional<ModelInstallProgress> chat_install_outcome_progress(const std::optional<std::string>& error,
                                                                  const LocalModelSpec& spec) {
  if (!error) return std::nullopt;
  auto record = ModelInstallProgress::make("chat_model", "", 0);
  record.with_model(spec.id, spec.display_name);
  if (*error == kInstallCancelled) {
    record.stage = "Download cancelled";
    record.phase = InstallPhase::cancelled;
  } else {
    record.stage = "Download failed";
    record.phase = InstallPhase::error;
    record.detail = *error;
  }
  return record;
}

Task<Status> install_chat_model(AppHandle app, std::optional<std::string> model_id) {
  if (auto allowed = platform::check_sidecar_spawn_allowed(); !allowed) co_return allowed;
  const std::shared_ptr<InstallState> installs = install_state_of(app);
  AsyncMutex::Lock held = co_await installs->lock().lock();
  CancelFlag cancel = installs->register_cancel("chat_model");
  const auto& rows = builtin_chat_models();
  LocalModelSpec spec = rows.front();
  if (model_id) {
    if (auto chosen = builtin_chat_model(*model_id)) spec = *chosen;
  }
  DownloadProgressContext context{"chat_model", spec.id, spec.display_name, cancel};
  Task<Status> running = install_chat_model_body(app, spec, context);
  Status outcome = co_await std::move(running);
  if (outcome) {
    record_chat_model_in_manifest(spec.id);
  } else if (auto record = chat_install_outcome_progress(outcome.error().what(), spec)) {
    emit_model_install_progress(std::move(*record), app);
  }
  installs->clear_cancel();
  co_return outcome;
}

Task<Status> remove_embed_model() {
  auto embed = embed_model_file();
  if (!embed) co_return Status{};
  if (::unlink(embed->c_str()) != 0 && errno != ENOENT) {
    co_return fail(fmt::format("remove embed model {}: {}", embed->string(), std::strerror(errno)));
  }
  clear_embed_model_in_manifest();
  co_return Status{};
}

Task<void> remove_stale_staging_dirs(fs::path folder, std::chrono::seconds max_age, std::shared_ptr<const Clock> clock) {
  auto sweep = [folder, max_age, now = clock->system_now()] {
    platform::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) remove_stale_staging_dirs_at(fd.get(), max_age, now);
  };
  co_await run_blocking(std::move(sweep));
}

Task<void> cleanup_stale_install_files(std::shared_ptr<InstallState> installs, std::shared_ptr<const Clock> clock) {
  auto root = platform::app_data_root();
  if (!root) co_return;
  AsyncMutex::Lock held = co_await installs->lock().lock();
  auto sweep = [root = *root, now = clock->system_now()] {
    platform::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return;
    // Each folder is opened from the app data folder without following a link: a models folder linked to
    // the user's downloads must not lose a browser's unfinished ".part" files there.
    std::vector<platform::UniqueFd> folders;
    for (const char* name : {"models", "cache", "llama"}) {
      auto opened = platform::open_beneath(root_fd.get(), name, O_PATH | O_DIRECTORY);
      folders.push_back(opened ? std::move(*opened) : platform::UniqueFd());
    }
    const int models = folders[0].get();
    if (models >= 0) {
      for (const std::string& name : platform::folder_entry_names(models)) {
        platform::UniqueFd sub(::openat(models, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) folders.push_back(std::move(sub));
      }
    }
    for (const auto& folder : folders) {
      if (folder) remove_stale_partials(folder.get(), now);
    }
    remove_stale_staging_dirs_at(root_fd.get(), kStaleInstallAge, now);
    if (folders[1]) remove_stale_staging_dirs_at(folders[1].get(), kStaleInstallAge, now);
  };
  co_await run_blocking(std::move(sweep));
}

}  // namespace tavrin::models::install
