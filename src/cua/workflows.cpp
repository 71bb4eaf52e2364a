#include "cua/workflows.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/optional_text.hpp"
#include "core/text.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_model.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::cua {

namespace fs = std::filesystem;

namespace {

bool is_workflow_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The plain top-level members of workflow.json of a valid name's folder (its steps and other nested
// values are checked but not built: listings read only a title and a time, and a workflow may hold many
// thousands of steps); none when missing, unreadable or not an object.
Result<std::optional<nlohmann::json>> read_workflow_object(std::string_view name, std::string* file_text = nullptr) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, workflow_dir(name));
  Result<std::string> text = read_file(folder / ".tavrin" / "workflow.json");
  if (!text) return std::optional<nlohmann::json>{};
  Result<nlohmann::json> parsed = parse_json_top_level(*text);
  if (!parsed || !parsed->is_object()) return std::optional<nlohmann::json>{};
  if (file_text != nullptr) *file_text = std::move(*text);
  return std::optional<nlohmann::json>(std::move(*parsed));
}

std::optional<std::string> workflow_text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whole seconds times 1000 plus the milliseconds of the rest; none before 1970 or past 64 bits.
std::optional<std::int64_t> modified_millis(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const std::int64_t secs = info.st_mtim.tv_sec;
  const std::int64_t millis = info.st_mtim.tv_nsec / 1'000'000;
  if (secs < 0) return std::nullopt;
  if (secs > (std::numeric_limits<std::int64_t>::max() - millis) / 1000) return std::nullopt;
  return secs * 1000 + millis;
}

// The file's modification time to the nanosecond, as seconds and nanoseconds; none when it cannot be queried.
std::optional<std::pair<std::int64_t, std::int64_t>> modified_time(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// A failed file call as the operating system says it ("No such file or directory"), without the call and
// the profile path the error carries in front; its code stays, so callers can still tell its kind.
Error system_text_of(const Error& error) {
  if (!error.code().starts_with("errno:")) return error;
  return Error(std::strerror(std::atoi(error.code().c_str() + 6)), error.code());
}

}  // namespace

Result<std::vector<std::string>> recent_workflow_names(std::size_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_workflow_folders());
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::string>> dated;
  for (std::string& name : names) {
    // A workflow saved with its sidecar alone dates from that file; workflows saved within one
    // millisecond still come in the order they were saved.
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;
    if (Result<fs::path> steps = workflow_steps_path(name)) {
      modified = modified_time(*steps);
      if (!modified) modified = modified_time(steps->parent_path() / "workflow.json");
    }
    dated.emplace_back(modified.value_or(std::pair<std::int64_t, std::int64_t>{0, 0}), std::move(name));
  }
  // Newest first; equal times keep the names' order.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> recent;
  for (auto& [modified, name] : dated) {
    if (recent.size() >= limit) break;
    recent.push_back(std::move(name));
  }
  return recent;
}

Status validate_workflow_name(std::string_view name) {
  if (!name.empty() && name.size() <= 64 && name.front() != '.' &&
      std::all_of(name.begin(), name.end(), is_workflow_name_character)) {
    return {};
  }
  return fail("invalid workflow name " + quoted_literal(short_excerpt(name, kQuotedInputBytes)) +
              " (allowed: A-Z a-z 0-9 _ - . , 1..=64 chars, no leading dot)");
}

Result<fs::path> skills_dir() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(fs::path profile, platform::profile_dir_for_user(account));
  return profile / "skills";
}

Result<fs::path> workflow_dir(std::string_view name) {
  TAVRIN_RETURN_IF_ERROR(validate_workflow_name(name));
  TAVRIN_ASSIGN_OR_RETURN(fs::path skills, skills_dir());
  return skills / std::string(name);
}

Result<std::string> read_workflow_file(const fs::path& folder, const fs::path& relative) {
  fs::path at = folder;
  for (const fs::path& part : relative.parent_path()) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(at, ec)) return fail(at.string() + " is a symbolic link", "refused_path_type");
  }
  // As large as the library itself reads a workflow: a smaller cap would make a long workflow export
  // without its sidecar and still report success.
  return read_state_file(folder / relative, kDefaultMaxFileBytes);
}

Result<fs::path> workflow_steps_path(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, workflow_dir(name));
  return folder / ".tavrin" / "steps.txt";
}

Result<std::string> workflow_display_title(const std::string& name) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<nlohmann::json> workflow, read_workflow_object(name));
  if (!workflow) return name;
  std::optional<std::string> title = workflow_text_member(*workflow, "displayTitle");
  if (!title || trim_unicode_space(*title).empty()) return name;
  return std::move(*title);
}

std::optional<WorkflowTitleCache::Entry> WorkflowTitleCache::current_version(const std::string& name) {
  Result<fs::path> folder = workflow_dir(name);
  if (!folder) return std::nullopt;
  struct stat info {};
  const bool present = ::stat((*folder / ".tavrin" / "workflow.json").c_str(), &info) == 0;
  return Entry{present ? std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec : -1,
               present ? static_cast<std::uintmax_t>(info.st_size) : 0, {}};
}

std::optional<std::string> WorkflowTitleCache::kept(const std::string& name) {
  const std::optional<Entry> version = current_version(name);
  if (!version) return name;
  std::lock_guard lock(mutex_);
  if (auto kept = entries_.find(name);
      kept != entries_.end() && kept->second.modified_ns == version->modified_ns && kept->second.size == version->size) {
    return kept->second.title;
  }
  return std::nullopt;
}

std::string WorkflowTitleCache::title(const std::string& name) {
  if (std::optional<std::string> title = kept(name)) return std::move(*title);
  const std::optional<Entry> version = current_version(name);
  if (!version) return name;
  std::string title = name;
  if (Result<std::string> read = workflow_display_title(name)) title = std::move(*read);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(name, Entry{version->modified_ns, version->size, title});
  return title;
}

bool WorkflowTitleCache::begin_reading() { return !reading_.exchange(true); }
void WorkflowTitleCache::end_reading() { reading_.store(false); }

Result<std::vector<std::string>> list_workflow_folders() {
  // No account is the library's refusal, as it is for every command that names a workflow.
  auto skills = skills_dir();
  if (!skills) return fail(agent_failure(skills.error().what()));
  return list_workflow_folders_in(*skills);
}

Result<std::vector<std::string>> list_workflow_folders_in(const fs::path& skills_folder) {
  std::error_code ec;
  std::vector<std::string> names;
  // A parent folder whose attributes cannot be read (not made yet) holds no workflow.
  (void)fs::status(skills_folder, ec);
  if (ec) return names;
  // A library that cannot be read is a file system failure, whoever asks.
  auto unreadable = [&] { return fail(io_failure("read " + skills_folder.string() + ": " + ec.message())); };
  fs::directory_iterator it(skills_folder, ec);
  if (ec) return unreadable();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unreadable();
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // A link could point the library at any folder of the disk.
    std::error_code status_ec;
    if (entry.is_symlink(status_ec) || !entry.is_directory(status_ec)) continue;
    if (!is_valid_utf8(name) || !validate_workflow_name(name)) continue;
    const fs::path marks = entry.path() / ".tavrin";
    if (!fs::exists(marks / "steps.txt", status_ec) && !fs::exists(marks / "workflow.json", status_ec)) continue;
    names.push_back(name);
  }
  if (ec) return unreadable();
  std::sort(names.begin(), names.end());
  return names;
}

Status remove_workflow_folder(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, workflow_dir(name));
  // Walked from the profile folder without following a link: a skills folder replaced by a link must
  // not make the removal delete a folder of that name wherever the link points. A missing folder is no
  // error.
  const fs::path skills = folder.parent_path();
  const std::string entry = folder.filename().string();
  auto remove = [&]() -> Status {
    platform::UniqueFd profile(::open(skills.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!profile) return errno == ENOENT ? Status{} : fail(errno_error(skills.parent_path().string(), errno));
    auto library = platform::open_beneath(profile.get(), skills.filename(), O_PATH | O_DIRECTORY);
    if (!library) return library.error().code() == "errno:" + std::to_string(ENOENT) ? Status{} : fail(library.error());
    // Only a folder (or a link, removed as a link) is a saved workflow: a plain file under a workflow's
    // name is the user's and is left alone, as if no workflow of that name were saved.
    struct stat st{};
    if (::fstatat(library->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Status{} : fail(errno_error(entry, errno));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
    return platform::remove_tree_at(library->get(), entry);
  };
  Status removed = remove();
  if (removed) return {};
  // A removal that fails is the file system's failure ("io error: …" to whoever shows it), not the agent's.
  if (removed.error().code() == "refused_path_type") {
    return fail(io_failure("remove " + folder.string() + ": " + skills.string() +
                           " is a symbolic link, which is not followed; nothing was removed"));
  }
  return fail(io_failure("remove " + folder.string() + ": " + removed.error().what()));
}

Error recording_in_progress_error() { return Error("recording already in progress"); }

Result<std::string> require_recorded_workflow(std::optional<std::string> reported_name) {
  if (!reported_name) return fail("recording produced no workflow");
  return std::move(*reported_name);
}

Result<std::optional<SavedWorkflow>> load_saved_workflow(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, workflow_dir(name));
  // Only a missing or unparsable file leaves the workflow without its saved record; one that cannot be
  // read says why, rather than quietly titling an automation by the workflow's name.
  Result<std::string> text = read_file(folder / ".tavrin" / "workflow.json");
  if (!text) {
    if (!is_not_found(text.error())) return std::unexpected(text.error());
    return std::optional<SavedWorkflow>{};
  }
  // Read as the replay and the editor read it: a record they refuse has no title to give either.
  std::optional<ReplayWorkflow> workflow = library::parse_library_workflow(name, *text);
  if (!workflow) return std::optional<SavedWorkflow>{};
  SavedWorkflow saved;
  saved.display_title = std::move(workflow->display_title);
  saved.recorded_at = std::move(workflow->recorded_at);
  saved.digest = sha256_hex(byte_view(*text));
  return std::optional<SavedWorkflow>(std::move(saved));
}

Result<std::string> load_replay_workflow(std::string_view name) {
  TAVRIN_RETURN_IF_ERROR(validate_workflow_name(name));
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, workflow_dir(name));
  auto steps = read_file(folder / ".tavrin" / "steps.txt");
  if (!steps) return fail(system_text_of(steps.error()));
  if (!is_valid_utf8(*steps)) return fail("stream did not contain valid UTF-8");
  return steps;
}

namespace {

// The kinds of workflow.json's top-level members, taken as the text is read: nothing below the top is
// built, so a file of a million nested values costs the listing no more memory than its text.
class TopLevelKinds {
 public:
  enum class Kind { null, scalar, text, array, object };

  bool null() { return value(Kind::null); }
  bool boolean(bool) { return value(Kind::scalar); }
  bool number_integer(nlohmann::json::number_integer_t) { return value(Kind::scalar); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return value(Kind::scalar); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return value(Kind::scalar); }
  bool string(std::string& text) {
    if (depth_ == 1 && key_ == "recordedAt") recorded_at_ = !text.empty();
    return value(Kind::text);
  }
  bool binary(nlohmann::json::binary_t&) { return value(Kind::scalar); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    return open(Kind::object);
  }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    failed_ = true;
    return false;
  }

  // Whether the top reads as a recorded workflow: an object with a text `name`, an array of `steps`, a
  // `recordedAt` text that is not empty, and no known member of a kind no workflow has.
  bool is_recording() const {
    if (failed_ || !top_object_ || !recorded_at_) return false;
    auto kind_of = [this](std::string_view key) -> std::optional<Kind> {
      for (const auto& [name, kind] : kinds_) {
        if (name == key) return kind;
      }
      return std::nullopt;
    };
    if (kind_of("name") != Kind::text || kind_of("steps") != Kind::array) return false;
    for (const char* key : {"teachingContext", "displayTitle", "forkedFrom"}) {
      if (auto kind = kind_of(key); kind && kind != Kind::text && kind != Kind::null) return false;
    }
    for (const char* key : {"groups", "rerod", "requiredVariables"}) {
      if (auto kind = kind_of(key); kind && kind != Kind::array && kind != Kind::null) return false;
    }
    for (const char* key : {"sourceHashes", "sourceStats", "intent"}) {
      if (auto kind = kind_of(key); kind && kind != Kind::object && kind != Kind::null) return false;
    }
    return true;
  }

 private:
  bool value(Kind kind) {
    if (depth_ == 1) kinds_.emplace_back(key_, kind);
    return true;
  }
  bool open(Kind kind) {
    value(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::vector<std::pair<std::string, Kind>> kinds_;
  bool top_object_ = false;
  bool recorded_at_ = false;
  bool failed_ = false;
};

}  // namespace

WorkflowSummaryCache::Values WorkflowSummaryCache::read_values(const std::string& name) {
  Values values;
  std::string text;
  Result<std::optional<nlohmann::json>> workflow = read_workflow_object(name, &text);
  if (!workflow || !*workflow) return values;
  std::optional<std::string> title = workflow_text_member(**workflow, "displayTitle");
  if (has_text(title)) values.title = std::move(title);
  // Only a file that loads as a workflow, steps and all, is a recording's: the listing shows a replay track
  // only where the replay would find one. Its top is judged first, so other objects are never built.
  TopLevelKinds kinds;
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &kinds);
  values.shown_once = kinds.is_recording() && parse_replay_workflow(text).has_value();
  return values;
}

nlohmann::ordered_json to_json(const WorkflowListEntry& entry) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["stem"] = entry.stem;
  object["title"] = entry.title;
  object["modifiedMs"] = entry.modified_ms ? nlohmann::ordered_json(*entry.modified_ms) : nlohmann::ordered_json(nullptr);
  object["origin"] = entry.origin ? nlohmann::ordered_json(*entry.origin) : nlohmann::ordered_json(nullptr);
  return object;
}

nlohmann::ordered_json WorkflowSummaryCache::summary(const std::vector<std::string>& names) {
  nlohmann::ordered_json summaries = nlohmann::ordered_json::array();
  std::set<std::string, std::less<>> listed;
  for (const std::string& name : names) {
    WorkflowListEntry entry;
    entry.stem = name;
    Values values;
    if (Result<fs::path> folder = workflow_dir(name)) {
      FileVersion version{.path = (*folder / ".tavrin" / "workflow.json").string()};
      struct stat info {};
      if (::stat(version.path.c_str(), &info) == 0) {
        version.present = true;
        version.device = info.st_dev;
        version.inode = info.st_ino;
        version.modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
        version.size = static_cast<std::uintmax_t>(info.st_size);
      }
      std::optional<Values> kept;
      {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        if (it != entries_.end() && it->second.version == version) kept = it->second.values;
      }
      if (kept) {
        values = std::move(*kept);
      } else {
        // The version is taken before the read: a file replaced meanwhile is read again next time.
        if (version.present) values = read_values(name);
        std::lock_guard lock(mutex_);
        if (version.present) ++files_read_;
        entries_.insert_or_assign(name, Entry{std::move(version), values});
      }
      listed.insert(name);
    }
    entry.title = values.title.value_or(name);
    if (Result<fs::path> steps = workflow_steps_path(name)) entry.modified_ms = modified_millis(*steps);
    if (values.shown_once) entry.origin = "shown_once";
    summaries.push_back(to_json(entry));
  }
  // Workflows no longer listed (deleted, or of another profile) keep nothing.
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !listed.contains(entry.first); });
  return summaries;
}

std::uint64_t WorkflowSummaryCache::files_read() const {
  std::lock_guard lock(mutex_);
  return files_read_;
}

}  // namespace tavrin::cua
