#include "cua/workflow_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflows.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

// A suggested name made into a slug keeps room for the "-999" a taken name gets.
constexpr std::size_t kSuggestedNameLength = 60;

// The workflow's `.tavrin` folder, created with its parents; `created` tells whether the workflow folder
// itself is new.
Result<fs::path> prepare_data_folder(std::string_view name, bool* created = nullptr) {
  if (auto valid = validate_workflow_name(name); !valid) return fail(agent_failure(valid.error().what()));
  auto folder = workflow_dir(name);
  if (!folder) return fail(agent_failure(folder.error().what()));
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(*folder, ec));
  // The workflow's folders are the owner's alone, like its files. Each is checked in turn, as a library
  // folder or a workflow folder that is a link would carry the recording to wherever it leads.
  for (const fs::path& dir : {folder->parent_path(), *folder, *folder / ".tavrin"}) {
    if (auto made = ensure_private_dir(dir); !made) return fail(io_failure(made.error().what()));
  }
  if (created != nullptr) *created = !existed;
  return *folder / ".tavrin";
}

// Creates or truncates `path` (0600, never through a link, only a regular file: a FIFO in its place would
// hold the open until a reader came) and writes all of `text`.
Status write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  const std::string not_regular = path.string() + " is not a regular file";
  if (fd < 0) return fail(io_failure(errno == ENXIO ? not_regular : std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(io_failure(not_regular));
  }
  if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_failure(std::strerror(err)));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(io_failure(std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 || !synced) return fail(io_failure(std::strerror(synced ? errno : err)));
  return {};
}

// Rewrites of one workflow's files, from this process or another, take turns for as long as the folder
// is held: each goes through the same temporary names, and a second writer truncating one while the
// first renames it into place would leave the live file torn.
Result<platform::UniqueFd> take_folder_turn(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(io_failure(std::strerror(errno)));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(io_failure(std::strerror(errno)));
  }
  return fd;
}

Result<std::string> pretty_workflow(const nlohmann::ordered_json& workflow) {
  try {
    return workflow.dump(2);
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(std::string("json error: ") + e.what());
  }
}

}  // namespace

std::string local_time_text(const tavrin::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

bool workflow_exists(std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return false;
  std::error_code ec;
  return fs::exists(*folder / ".tavrin" / "steps.txt", ec) || fs::exists(*folder / ".tavrin" / "workflow.json", ec);
}

std::string unique_workflow_name(std::string_view name) {
  if (!workflow_exists(name)) return std::string(name);
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = std::string(name) + "-" + std::to_string(n);
    if (!workflow_exists(candidate)) return candidate;
  }
  return std::string(name);
}

std::string workflow_steps_text(std::string_view name, std::string_view steps, const tavrin::Clock& clock) {
  return "Workflow: " + std::string(name) + "\nRecorded at " + local_time_text(clock) + "\n\n" + std::string(steps);
}

namespace {

// workflow.json through its temporary and one rename; the caller holds the folder's turn.
Result<fs::path> replace_workflow_json(const fs::path& folder, const std::string& text) {
  const fs::path temporary = folder / "workflow.json.tmp";
  const fs::path target = folder / "workflow.json";
  if (auto written = write_whole(temporary, text); !written) return std::unexpected(std::move(written.error()));
  if (auto renamed = durable_rename(temporary, target); !renamed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(io_failure(renamed.error().what()));
  }
  return target;
}

}  // namespace

Result<fs::path> save_workflow(std::string_view name, const nlohmann::ordered_json& workflow) {
  auto folder = prepare_data_folder(name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto text = pretty_workflow(workflow);
  if (!text) return std::unexpected(std::move(text.error()));
  auto turn = take_folder_turn(*folder);
  if (!turn) return std::unexpected(std::move(turn.error()));
  return replace_workflow_json(*folder, *text);
}

Result<bool> rewrite_workflow(
    std::string_view name, const std::function<std::optional<nlohmann::ordered_json>(const std::string& stored)>& change) {
  if (auto valid = validate_workflow_name(name); !valid) return fail(agent_failure(valid.error().what()));
  auto dir = workflow_dir(name);
  if (!dir) return fail(agent_failure(dir.error().what()));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*dir / ".tavrin" / "workflow.json", ec))) return false;
  auto folder = prepare_data_folder(name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto turn = take_folder_turn(*folder);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Read in turn: a rewrite that came first is what this one changes.
  auto stored = read_file(*folder / "workflow.json");
  if (!stored) return false;
  std::optional<nlohmann::ordered_json> changed = change(*stored);
  if (!changed) return false;
  auto text = pretty_workflow(*changed);
  if (!text) return std::unexpected(std::move(text.error()));
  TAVRIN_RETURN_IF_ERROR(replace_workflow_json(*folder, *text));
  return true;
}

// Through a temporary of a fixed name, as workflow.json is: a write that fails part-way (a full disk) leaves the
// stored list whole, and a temporary a crash left is the one the next rewrite takes, not a file of its own.
Result<fs::path> write_workflow_steps_text(std::string_view name, std::string_view steps) {
  auto folder = prepare_data_folder(name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path temporary = *folder / "steps.txt.tmp";
  const fs::path target = *folder / "steps.txt";
  auto turn = take_folder_turn(*folder);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (auto written = write_whole(temporary, workflow_steps_text(name, steps)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto renamed = durable_rename(temporary, target); !renamed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(io_failure(renamed.error().what()));
  }
  return target;
}

Status store_workflow_files(std::string_view name, const nlohmann::ordered_json& workflow, std::string_view steps) {
  auto text = pretty_workflow(workflow);
  if (!text) return std::unexpected(std::move(text.error()));
  bool created = false;
  auto folder = prepare_data_folder(name, &created);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path json_tmp = *folder / "workflow.json.tmp";
  const fs::path steps_tmp = *folder / "steps.txt.tmp";
  auto turn = take_folder_turn(*folder);
  if (!turn) return std::unexpected(std::move(turn.error()));
  const fs::path json_path = *folder / "workflow.json";
  auto undo = [&](Error error) -> Status {
    std::error_code ignored;
    fs::remove(json_tmp, ignored);
    fs::remove(steps_tmp, ignored);
    if (created) {
      if (auto dir = workflow_dir(name)) fs::remove_all(*dir, ignored);
    }
    return fail(std::move(error));
  };
  // The stored workflow.json, put back should steps.txt fail to follow the new one into place: the two
  // files are one workflow.
  std::optional<std::string> stored_json;
  if (!created) {
    auto stored = read_state_file(json_path, kDefaultMaxFileBytes);
    if (stored) {
      stored_json = std::move(*stored);
    } else if (!is_not_found(stored.error())) {
      return undo(io_failure(stored.error().what()));
    }
  }
  if (auto written = write_whole(json_tmp, *text); !written) return undo(std::move(written.error()));
  if (auto written = write_whole(steps_tmp, workflow_steps_text(name, steps)); !written) {
    return undo(std::move(written.error()));
  }
  std::error_code ec;
  fs::rename(json_tmp, json_path, ec);
  if (ec) return undo(io_failure(ec.message()));
  fs::rename(steps_tmp, *folder / "steps.txt", ec);
  if (ec) {
    std::error_code ignored;
    if (!stored_json) {
      fs::remove(json_path, ignored);
    } else if (write_whole(json_tmp, *stored_json)) {
      fs::rename(json_tmp, json_path, ignored);
    }
    return undo(io_failure(ec.message()));
  }
  // The renames only last a power cut once the folder is on disk too; but the workflow is stored by now, and
  // reporting it unsaved would have a retry store it again under a numbered name.
  ignore_error(fsync_directory(*folder),
               "both files are in place; the flush only makes the renames outlast a power cut");
  return {};
}

Task<Result<std::string>> finish_recorded_workflow(std::optional<platform::FileLock> desktop_lock,
                                                   RecordSessionParts parts,
                                                   std::optional<std::string> name, std::string context,
                                                   ProgressSink progress) {
  if (parts.stop_recorder) {
    auto stopping = parts.stop_recorder();
    co_await std::move(stopping);
  }
  // The screen is free from here on, while the synthesis still runs.
  desktop_lock.reset();
  std::vector<RecordedAction> actions = parts.take_actions ? parts.take_actions() : std::vector<RecordedAction>{};
  const ProgressSink sink = progress ? progress : [](const std::string&) {};
  sink("Synthesizing workflow…");
  sink("synthesis path: agentic (one-shot is the per-segment fallback)");
  if (!parts.synthesize) co_return fail(agent_failure("workflow synthesis is not available"));
  auto synthesizing = parts.synthesize(std::move(actions), std::move(context), new_automation_agent_transcript(), sink);
  auto synthesized = co_await std::move(synthesizing);
  if (!synthesized) co_return std::unexpected(std::move(synthesized.error()));
  std::string chosen;
  if (name) {
    chosen = *name;
  } else {
    // The model's name may be one the library refuses (blanks, letters outside ASCII, too long): it is
    // saved under its slug then, short enough for a number to follow, rather than lost at the very end.
    std::string base = synthesized->suggested_name;
    const auto shorten = [&base] {
      if (base.size() > kSuggestedNameLength) base.resize(kSuggestedNameLength);
      while (base.size() > 1 && base.back() == '-') base.pop_back();
    };
    if (!validate_workflow_name(base)) {
      base = workflow_slug(base, "workflow");
      shorten();
    }
    chosen = unique_workflow_name(base);
    // A long name the library takes may be taken already, and its number would make it too long: it is cut
    // as a slug is, so that the number fits.
    if (!validate_workflow_name(chosen)) {
      shorten();
      chosen = unique_workflow_name(base);
    }
    // Never replace a stored workflow the user did not name.
    if (workflow_exists(chosen)) {
      co_return fail(agent_failure("no free workflow name for " + synthesized->suggested_name));
    }
  }
  // The stored name is the folder's name, also when the user chose another than the synthesised one.
  if (synthesized->workflow.is_object()) synthesized->workflow["name"] = chosen;
  if (auto stored = store_workflow_files(chosen, synthesized->workflow, synthesized->steps); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return chosen;
}

}  // namespace tavrin::cua
