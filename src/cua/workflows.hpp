// What the desktop shell and the agent's workflow tools need of the replay runner and the workflow
// library: the process-wide replay flags, the saved-workflow folders of the profile
// (`skills/<name>/.tavrin/`) with the one rule for their names, the recent workflows, and the tray's
// replay list. The recording's life is cua/record/session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {

// At most `limit` saved workflow names of the signed-in profile, newest first.
[[nodiscard]] Result<std::vector<std::string>> recent_workflow_names(std::size_t limit);

// 1 to 64 bytes of A-Z a-z 0-9 _ - ., not beginning with a dot: the name is a folder name, so it never
// holds a separator nor denotes . or .. . The failure quotes the name as a literal.
[[nodiscard]] Status validate_workflow_name(std::string_view name);
// <profile>/skills of the current account; the account's own text when there is none.
[[nodiscard]] Result<std::filesystem::path> skills_dir();
// skills_dir() joined with a valid name.
[[nodiscard]] Result<std::filesystem::path> workflow_dir(std::string_view name);
// A file of a workflow folder that an export carries or shows ("SKILL.md", ".tavrin/workflow.json"), read
// only when no symbolic link stands in its place or in a folder between it and the workflow folder: a link
// may lead anywhere on the disk, and an export must not carry what lies outside the workflow. A link is
// refused with code "refused_path_type"; otherwise as read_state_file, up to kDefaultMaxFileBytes.
[[nodiscard]] Result<std::string> read_workflow_file(const std::filesystem::path& folder,
                                                     const std::filesystem::path& relative);
// <workflow>/.tavrin/steps.txt; the file need not exist.
[[nodiscard]] Result<std::filesystem::path> workflow_steps_path(std::string_view name);
// The stored displayTitle as stored, or the name when the file is missing, odd, or the title blank.
// Fails only for an invalid name or a missing profile.
[[nodiscard]] Result<std::string> workflow_display_title(const std::string& name);

// The titles the tray shows, each read once per version of its workflow.json (size and modification
// time) and kept, so that rebuilding the menu does not read and parse every recent workflow again. The
// menu is built on the main thread, which takes only kept titles; title() reads, off that thread, any
// file size, so the tray names a workflow as the library does.
class WorkflowTitleCache {
 public:
  // As workflow_display_title, the name standing in for any failure; reads the file unless its title is kept.
  std::string title(const std::string& name);
  // The title kept for the file as it is now (the name for an invalid name), without reading the file;
  // none when it must be read first.
  std::optional<std::string> kept(const std::string& name);
  // True for the one caller that may start reading titles until it calls end_reading().
  bool begin_reading();
  void end_reading();

 private:
  struct Entry {
    std::int64_t modified_ns = 0;
    std::uintmax_t size = 0;
    std::string title;
  };
  static std::optional<Entry> current_version(const std::string& name);
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<bool> reading_{false};
};
// The saved workflows: real folders (never links) with a valid name that hold .tavrin/steps.txt or
// .tavrin/workflow.json, in byte order; none while the parent folder does not exist.
[[nodiscard]] Result<std::vector<std::string>> list_workflow_folders();
[[nodiscard]] Result<std::vector<std::string>> list_workflow_folders_in(const std::filesystem::path& skills_folder);
// Deletes the saved workflow; a missing one is no error.
[[nodiscard]] Status remove_workflow_folder(std::string_view name);
// "recording already in progress"
Error recording_in_progress_error();
// The name a finished recording reported, or "recording produced no workflow".
[[nodiscard]] Result<std::string> require_recorded_workflow(std::optional<std::string> reported_name);

// A saved workflow's workflow.json, as far as these callers read it.
struct SavedWorkflow {
  std::optional<std::string> display_title;
  std::string recorded_at;  // empty when absent
  std::string digest;       // SHA-256 of the file, lowercase hex
};
// None when workflow.json is missing or does not read as a saved workflow (said on standard error as the
// library's reader says it); fails for an invalid name or a file that is there but cannot be read.
[[nodiscard]] Result<std::optional<SavedWorkflow>> load_saved_workflow(std::string_view name);
// The workflow's step listing, .tavrin/steps.txt of its folder, whole; fails with the name rule's text
// before any file is touched, or with the operating system's own text for the file ("No such file or
// directory" for a workflow never saved; text not UTF-8 likewise).
[[nodiscard]] Result<std::string> load_replay_workflow(std::string_view name);

// One saved workflow as the library lists it.
struct WorkflowListEntry {
  std::string stem;                         // its name, which is its folder's
  std::string title;                        // its display title, else its name
  std::optional<std::int64_t> modified_ms;  // steps.txt's modification time in epoch milliseconds
  std::optional<std::string> origin;        // "shown_once" for a workflow recorded from a demonstration
};
// {"stem", "title", "modifiedMs", "origin"}: every key written, null for an absent value.
[[nodiscard]] nlohmann::ordered_json to_json(const WorkflowListEntry& entry);

// The library listing's values of each saved workflow (its title, whether it was shown once), kept per
// version of its workflow.json (path, file identity, size and modification time), so that listing again
// reads only the files that changed: a workflow.json may be megabytes of steps. Any thread may list;
// the files are read outside the lock.
class WorkflowSummaryCache {
 public:
  // {"stem", "title", "modifiedMs", "origin"} per name, in the given order; never fails: a problem of one
  // workflow gives its fallback values (title the name, null otherwise).
  nlohmann::ordered_json summary(const std::vector<std::string>& names);
  // How many workflow.json files summary() has read since construction.
  std::uint64_t files_read() const;

 private:
  struct FileVersion {
    std::string path;
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::uintmax_t size = 0;
    bool operator==(const FileVersion&) const = default;
  };
  struct Values {
    std::optional<std::string> title;  // the stored displayTitle when not blank
    bool shown_once = false;
  };
  struct Entry {
    FileVersion version;
    Values values;
  };
  static Values read_values(const std::string& name);

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // by workflow name
  std::uint64_t files_read_ = 0;
};

}  // namespace tavrin::cua
