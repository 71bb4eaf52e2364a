#include "cua/bundle/bundle_import.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/free_with.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/bundle/provenance.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

Error import_agent_error(std::string message) { return storage_agent_error(message); }
Error import_io_error(const std::error_code& ec) { return storage_io_error(ec.message()); }


// The entry's components inside the folder, or none for a name that would leave it.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive
  std::vector<std::string> parts;
  std::string part;
  // ".." goes back up one level, but never above the folder.
  auto take = [&]() -> bool {
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!take()) return std::nullopt;
    } else {
      part.push_back(c);
    }
  }
  if (!take()) return std::nullopt;
  fs::path relative;
  for (const std::string& kept : parts) relative /= kept;
  return relative;
}

// An OS failure's reason alone: its message also names the path, which for a bundle's entry is a scratch folder
// the user never chose.
std::string reason_without_path(const Error& error) {
  if (error.code().starts_with("errno:")) return std::strerror(std::atoi(error.code().c_str() + 6));
  return error.message();
}

Status write_imported_file(const fs::path& path, std::string_view bytes) {
  if (auto written = atomic_write_file(path, bytes); !written) return std::unexpected(storage_io_error(written.error().what()));
  return {};
}

struct FdHolder {
  int fd = -1;
  ~FdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A file of the package at `relative` below `root` ("SKILL.md", ".tavrin/workflow.json"), read without
// following a symbolic link at any level below the root and only when it is a regular file of at most
// `max_bytes`: a package must not pass off another file of the disk (a key, a password store) as its own,
// and a FIFO or a huge file in its place must not hang or swamp the import. None when it is missing.
// `os_error` gets the errno of a failure the operating system reported (0 for the refusals).
Result<std::optional<std::string>> read_package_file(const fs::path& root, const fs::path& relative,
                                                     std::size_t max_bytes, bool* past_cap = nullptr,
                                                     int* os_error = nullptr) {
  auto os_failure = [&](int err, std::string text) {
    if (os_error) *os_error = err;
    return std::unexpected(storage_io_error(std::move(text)));
  };
  std::string shown = relative.generic_string();
  auto refused = [&](std::string_view why) { return std::unexpected(import_agent_error(fmt::format("{} in the package {}", shown, why))); };
  FdHolder folder{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return os_failure(err, fmt::format("open {}: {}", root.string(), std::strerror(err)));
  }
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    const int next = ::openat(folder.fd, parts[i].c_str(), flags);
    if (next < 0) {
      const int err = errno;
      if (err == ENOENT) return std::optional<std::string>{};
      struct stat link {};
      const bool is_link = ::fstatat(folder.fd, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
      if (!last) {
        // Name the folder that is not one, not the file below it.
        shown.clear();
        for (std::size_t j = 0; j <= i; ++j) shown += (j ? "/" : "") + parts[j];
      }
      if (err == ELOOP || is_link) return refused("is a symbolic link \u2014 refusing to import a package that points outside itself");
      if (err == ENOTDIR) return refused("is not a folder \u2014 refusing to import");
      return os_failure(err, fmt::format("open {}: {}", shown, std::strerror(err)));
    }
    ::close(folder.fd);
    folder.fd = next;
  }
  struct stat st {};
  if (::fstat(folder.fd, &st) != 0) {
    const int err = errno;
    return os_failure(err, fmt::format("stat {}: {}", shown, std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file \u2014 refusing to import");
  auto too_large = [&] {
    if (past_cap) *past_cap = true;
    return refused(fmt::format("is larger than the limit of {} bytes \u2014 refusing to import", max_bytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(folder.fd, buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return os_failure(err, fmt::format("read {}: {}", shown, std::strerror(err)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// A file the package may leave out (`.tavrin/workflow.json`, `steps.txt`): one that cannot be read as the
// package's own (a link, no regular file, a read error) counts as left out, and nothing outside is read;
// only one past its cap refuses the package.
Result<std::optional<std::string>> read_optional_package_file(const fs::path& root, const fs::path& relative,
                                                              std::size_t max_bytes) {
  bool past_cap = false;
  Result<std::optional<std::string>> text = read_package_file(root, relative, max_bytes, &past_cap);
  if (text || past_cap) return text;
  return std::optional<std::string>{};
}

// Whether `path` is there as itself (a link counts as there, and is not followed).
bool is_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> skill_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string import_trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

struct SkillParts {
  std::vector<std::string> front_matter;
  std::string body;
};

SkillParts split_skill(std::string_view skill) {
  std::vector<std::string> lines = skill_lines(skill);
  SkillParts parts;
  if (lines.empty() || import_trimmed(lines[0]) != "---") {
    parts.body = std::string(skill);
    return parts;
  }
  std::size_t i = 1;
  for (; i < lines.size() && import_trimmed(lines[i]) != "---"; ++i) parts.front_matter.push_back(lines[i]);
  std::string body;
  for (std::size_t j = i + 1; j < lines.size(); ++j) body += lines[j] + "\n";
  parts.body = import_trimmed(body);
  return parts;
}

std::string strip_name_quotes(std::string text) {
  text = import_trimmed(text);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.pop_back();
  return import_trimmed(text);
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view without_leading_space(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The steps of `.tavrin/steps.txt` without its heading lines; none when it holds none.
std::optional<std::string> steps_from_steps_text(const std::optional<std::string>& text) {
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::vector<std::string> lines = skill_lines(*text);
  std::size_t first = 0;
  for (; first < lines.size(); ++first) {
    const std::string line = import_trimmed(lines[first]);
    if (!line.empty() && !line.starts_with("Workflow:") && !line.starts_with("Recorded at ")) break;
  }
  std::string kept;
  for (std::size_t i = first; i < lines.size(); ++i) kept += (i == first ? "" : "\n") + lines[i];
  std::string steps = import_trimmed(kept);
  if (steps.empty()) return std::nullopt;
  return steps;
}

// The folder holding SKILL.md: the path itself, or its one wrapping sub-folder.
Result<fs::path> package_root(const fs::path& folder) {
  std::error_code ec;
  if (is_present(folder / "SKILL.md")) return folder;
  std::optional<fs::path> candidate;
  bool found = true;
  fs::directory_iterator it(folder, ec);
  if (ec) found = false;
  for (; found && !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = lossy_utf8(it->path().filename().string());
    std::error_code type_ec;
    // A linked folder is no wrapping folder: it could be any folder of the disk.
    if (!it->is_symlink(type_ec) && it->is_directory(type_ec) && !type_ec) {
      if (name == "__MACOSX") continue;
      if (candidate) found = false;
      else candidate = it->path();
    } else if (type_ec || !name.starts_with(".")) {
      found = false;
    }
  }
  if (ec) found = false;
  if (found && candidate && is_present(*candidate / "SKILL.md")) return *candidate;
  return std::unexpected(import_agent_error(fmt::format("no SKILL.md in {} \u2014 not an Agent-Skills package", folder.string())));
}

Status check_format_version(const fs::path& root) {
  // Only a manifest that says it is of a newer format refuses the package: one that is missing, cannot be
  // read (a link is not followed) or is not JSON says nothing.
  Result<std::optional<std::string>> text = read_package_file(root, ".tavrin/manifest.json", kMaxManifestBytes);
  if (!text || !*text) return {};
  Result<nlohmann::json> manifest = parse_json(**text);
  if (!manifest || !manifest->is_object()) return {};
  auto version = manifest->find("schemaVersion");
  if (version == manifest->end() || !version->is_number_unsigned()) return {};
  const std::uint64_t v = version->get<std::uint64_t>();
  if (v < 2) return {};
  return std::unexpected(import_agent_error(fmt::format(
      "this workflow is packaged in format v{}; this version of Tavrin reads up to v1 \u2014 update Tavrin to import it",
      v)));
}

struct ImportFolderGuard {
  fs::path path;
  ~ImportFolderGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Publishes the staged folder under `name` without ever replacing what is there.
Status rename_exclusively(const fs::path& from, const fs::path& to) {
  Status moved = tavrin::rename_without_replacing({.from = from, .to = to});
  if (moved) return {};
  // The name was chosen because no workflow is saved under it; an empty folder left there (a removal cut
  // short) holds nothing to keep, so it gives way. rmdir refuses a folder with anything in it, and a link
  // is no folder of ours to remove.
  std::error_code ec;
  if (system_error_number(moved.error()) == EEXIST && fs::symlink_status(to, ec).type() == fs::file_type::directory &&
      ::rmdir(to.c_str()) == 0) {
    moved = tavrin::rename_without_replacing({.from = from, .to = to});
    if (moved) return {};
  }
  if (system_error_number(moved.error()) == EEXIST) {
    return std::unexpected(import_agent_error("A workflow with this name already exists. Save again with a different title."));
  }
  return std::unexpected(storage_io_error(system_reason(moved.error())));
}

// Counts the elements of the top-level "steps" array as the text is read and stops at the first one past
// `limit`, before any value is built: a package of a million empty steps is refused after reading the
// first few thousand. Syntax and nesting are left to the checked reader that follows.
class StepCounter {
 public:
  explicit StepCounter(std::size_t limit) : limit_(limit) {}
  bool past_limit() const { return past_ == Past::steps; }
  bool past_array_limit() const { return past_ == Past::array; }
  bool past_value_limit() const { return past_ == Past::values; }
  std::size_t counted() const { return count_; }

  bool null() { return element(); }
  bool boolean(bool) { return element(); }
  bool number_integer(nlohmann::json::number_integer_t) { return element(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return element(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return element(); }
  bool string(std::string&) { return element(); }
  bool binary(nlohmann::json::binary_t&) { return element(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) {
    const bool steps = depth_ == 1 && steps_key_;
    if (!open(true)) return false;
    if (steps) in_steps_ = true;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    steps_key_ = depth_ == 1 && key == "steps";
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) { return false; }

 private:
  enum class Past { none, steps, array, values };

  bool stop(Past why) {
    past_ = why;
    return false;
  }
  bool element() {
    steps_key_ = false;
    if (in_steps_ && depth_ == 2 && ++count_ > limit_) return stop(Past::steps);
    if (!items_.empty() && items_.back() != kNotArray && ++items_.back() > kMaxImportedArrayItems) {
      return stop(Past::array);
    }
    if (++values_ > kMaxImportedValues) return stop(Past::values);
    return true;
  }
  bool open(bool array) {
    if (!element()) return false;
    ++depth_;
    items_.push_back(array ? 0 : kNotArray);
    return true;
  }
  bool close() {
    if (--depth_ == 1) in_steps_ = false;
    if (!items_.empty()) items_.pop_back();
    return true;
  }

  static constexpr std::size_t kNotArray = static_cast<std::size_t>(-1);
  std::size_t limit_;
  std::size_t depth_ = 0;
  std::size_t count_ = 0;
  std::size_t values_ = 0;
  std::vector<std::size_t> items_;  // per open value: the items of an array so far, kNotArray for an object
  bool steps_key_ = false;
  bool in_steps_ = false;
  Past past_ = Past::none;
};

// A workflow of more steps than the limit, a longer list or more values in all is refused with a text that
// says which.
Status check_step_count(std::string_view text) {
  StepCounter counter(kMaxImportedSteps);
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &counter);
  if (counter.past_limit()) {
    return std::unexpected(import_agent_error(fmt::format(
        ".tavrin/workflow.json in the package has more than {} steps \u2014 refusing to import", kMaxImportedSteps)));
  }
  if (counter.past_array_limit()) {
    return std::unexpected(import_agent_error(fmt::format(
        ".tavrin/workflow.json in the package has a list of more than {} values \u2014 refusing to import",
        kMaxImportedArrayItems)));
  }
  if (counter.past_value_limit()) {
    return std::unexpected(import_agent_error(fmt::format(
        ".tavrin/workflow.json in the package holds more than {} values \u2014 refusing to import", kMaxImportedValues)));
  }
  return {};
}

constexpr const char* kForeignPathMembers[] = {"sourceHashes", "sourceStats", "teachingContext"};

}  // namespace

nlohmann::ordered_json to_json(const ImportedWorkflow& imported) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["stem"] = imported.stem;
  json["deterministic"] = imported.deterministic;
  return json;
}

Status unpack_workflow_bundle(const fs::path& bundle, const fs::path& folder) {
  // Each owner hands the file on only once the next one holds it: the descriptor to the stream, the
  // stream to the archive's source, the source to the archive.
  platform::UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(storage_io_error(std::strerror(errno)));
  std::unique_ptr<FILE, FreeWith<::fclose>> file(::fdopen(fd.get(), "rb"));
  if (!file) return std::unexpected(storage_io_error(std::strerror(errno)));
  (void)fd.release();  // the stream closes it now
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, FreeWith<zip_source_free>> source(zip_source_filep_create(file.get(), 0, -1, &error));
  if (source) (void)file.release();  // the source closes it now
  std::unique_ptr<zip_t, FreeWith<zip_discard>> archive(source ? zip_open_from_source(source.get(), ZIP_RDONLY, &error)
                                                               : nullptr);
  if (!archive) {
    Error failure = import_agent_error(fmt::format("read bundle: {}", zip_error_strerror(&error)));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  (void)source.release();  // the archive frees it now
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxBundleEntries) {
    return std::unexpected(import_agent_error(fmt::format("bundle has {} entries (limit 4096) \u2014 refusing to unpack", count)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(import_io_error(ec));

  std::uint64_t budget = kMaxBundleBytes;
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t index = 0; index < count; ++index) {
    std::unique_ptr<zip_file_t, FreeWith<zip_fclose>> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return std::unexpected(import_agent_error(fmt::format("bundle entry {}: {}", index, zip_strerror(archive.get()))));
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    const std::string name = raw_name ? raw_name : "";
    std::optional<fs::path> relative = safe_entry_path(name);
    if (!relative) continue;
    // Errors name the entry as the bundle has it, never the scratch folder it would land in.
    const std::string shown = quoted_literal(name.size() > 80 ? lossy_utf8(name.substr(0, 80)) + "..." : lossy_utf8(name));
    for (const fs::path& part : *relative) {
      if (part.string().size() > NAME_MAX) {
        return std::unexpected(import_agent_error(fmt::format("bundle entry {}: a name in it is longer than {} bytes \u2014 refusing to unpack", shown, NAME_MAX)));
      }
    }
    const fs::path target = folder / *relative;
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(storage_io_error(fmt::format("bundle entry {}: {}", shown, ec.message())));
      continue;
    }
    if (relative->empty()) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(storage_io_error(fmt::format("bundle entry {}: {}", shown, ec.message())));
    std::string data;
    // One byte past the budget is enough to know it is spent, whatever size the entry declares.
    while (data.size() <= budget) {
      const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), budget + 1 - data.size());
      const zip_int64_t got = zip_fread(entry.get(), buffer.data(), want);
      if (got < 0) return std::unexpected(storage_io_error(zip_file_strerror(entry.get())));
      if (got == 0) break;
      data.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (data.size() > budget) {
      return std::unexpected(import_agent_error("bundle expands past the 67108864-byte limit \u2014 refusing to unpack"));
    }
    budget -= data.size();
    // The scratch copy is read once and removed: no flush to disk for each of up to 4096 entries.
    if (Status written = atomic_write_file(target, data, {.mode = 0600, .durable = false}); !written) {
      return std::unexpected(storage_io_error(fmt::format("bundle entry {}: {}", shown, reason_without_path(written.error()))));
    }
  }
  return {};
}

std::string skill_front_matter_name(std::string_view skill) {
  for (const std::string& line : split_skill(skill).front_matter) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    if (!line.starts_with("name:")) continue;
    if (std::string name = strip_name_quotes(line.substr(5)); !name.empty()) return name;
  }
  return {};
}

std::string skill_procedure_steps(std::string_view skill) {
  std::vector<std::string> lines = skill_lines(split_skill(skill).body);
  std::size_t begin = 0;
  std::size_t end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with_ascii_ci(without_leading_space(lines[i]), "## procedure")) continue;
    begin = i + 1;
    for (end = begin; end < lines.size(); ++end) {
      const std::string_view head = without_leading_space(lines[end]);
      if (head.starts_with("# ") || head.starts_with("## ")) break;
    }
    break;
  }
  std::vector<std::string> steps;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    std::string text = import_trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == '>') continue;
    if (text.front() == '-' || text.front() == '*') {
      text = import_trimmed(std::string_view(text).substr(1));
    } else {
      std::size_t digits = 0;
      while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
      if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')')) {
        text = import_trimmed(std::string_view(text).substr(digits + 1));
      }
    }
    if (!text.empty()) steps.push_back(std::move(text));
  }
  return fmt::format("{}", fmt::join(steps, "\n"));
}

Result<ImportedWorkflow> import_workflow_package(const fs::path& input) {
  // A folder given with a trailing separator ("pkg/") is still named by its last component; only a path
  // without one (the root, "..") is shown whole.
  const std::string last = (input.has_filename() ? input : input.parent_path()).filename().string();
  const std::string source_label = last.empty() || last == "." || last == ".." ? lossy_utf8(input.string()) : lossy_utf8(last);
  std::error_code ec;
  fs::path path = input;
  std::optional<ScratchFolder> scratch;
  std::string ext = input.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".tavrinworkflow" && fs::is_regular_file(input, ec)) {
    TAVRIN_ASSIGN_OR_RETURN(ScratchFolder folder_holder, workflow_scratch_dir());
    const fs::path folder = scratch.emplace(std::move(folder_holder)).path();
    TAVRIN_RETURN_IF_ERROR(unpack_workflow_bundle(input, folder));
    path = folder;
  }

  fs::path root;
  fs::path skill_path;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_regular_file(status)) {
    if (!path.has_parent_path()) return std::unexpected(import_agent_error("SKILL.md has no parent directory"));
    root = path.parent_path();
    skill_path = path;
  } else if (!fs::is_directory(status)) {
    return std::unexpected(import_agent_error(fmt::format("path not found: {}", path.string())));
  } else {
    TAVRIN_ASSIGN_OR_RETURN(root, package_root(path));
    skill_path = root / "SKILL.md";
  }
  TAVRIN_RETURN_IF_ERROR(check_format_version(root));
  // A bundle's SKILL.md is named within the bundle the user chose, never by the scratch folder it was
  // unpacked into, which is gone once the import ends.
  const std::string shown_skill = scratch && root == scratch->path()
                                      ? lossy_utf8((input / skill_path.filename()).string())
                                      : skill_path.string();
  int skill_error = 0;
  Result<std::optional<std::string>> read_skill =
      read_package_file(root, skill_path.filename(), kMaxSkillDocumentBytes, nullptr, &skill_error);
  // A SKILL.md the system cannot read fails as a missing one does; a link, no regular file or one past
  // its cap keeps its refusal.
  if (!read_skill && skill_error != 0) {
    return std::unexpected(import_agent_error(fmt::format("read {}: {}", shown_skill, std::strerror(skill_error))));
  }
  if (!read_skill) return std::unexpected(std::move(read_skill).error());
  std::optional<std::string> skill = std::move(*read_skill);
  if (!skill) return std::unexpected(import_agent_error(fmt::format("read {}: {}", shown_skill, std::strerror(ENOENT))));
  if (!is_valid_utf8(*skill)) {
    return std::unexpected(import_agent_error(fmt::format("read {}: stream did not contain valid UTF-8", shown_skill)));
  }

  std::string name = skill_front_matter_name(*skill);
  // Without one, the package's folder names it. A bundle unpacked at its top level would be named after
  // the scratch folder ("tmp" and six random characters), which tells the user nothing: its own file name
  // stands in.
  if (name.empty()) {
    const fs::path folder = root.has_filename() ? root : root.parent_path();
    const bool scratch_root = scratch && folder == scratch->path();
    if (std::string own = (scratch_root ? input.stem() : folder.filename()).string(); is_valid_utf8(own)) {
      name = std::move(own);
    }
  }
  const std::string slug = workflow_slug(name, "imported-workflow");
  const std::string stem = unique_workflow_name(slug);
  if (auto valid = validate_workflow_name(stem); !valid) return std::unexpected(as_storage_agent_error(valid.error()));
  if (workflow_exists(stem)) {
    return std::unexpected(import_agent_error("A workflow with this name already exists. Save again with a different title."));
  }

  std::optional<std::string> workflow_text;
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> sidecar,
                          read_optional_package_file(root, ".tavrin/workflow.json", kMaxWorkflowSidecarBytes));
  if (sidecar) {
    TAVRIN_RETURN_IF_ERROR(check_step_count(*sidecar));
    // Bounded in depth as it is read, so that changing and writing it back cannot exhaust the stack.
    Result<nlohmann::json> workflow = parse_json(*sidecar);
    if (!workflow && workflow.error().code() == "json_too_deep") {
      return std::unexpected(import_agent_error(fmt::format(".tavrin/workflow.json in the package cannot be read: {}", workflow.error().what())));
    }
    if (workflow && workflow->is_object()) {
      (*workflow)["name"] = stem;
      for (const char* member : kForeignPathMembers) workflow->erase(member);
      workflow_text = workflow->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> steps_text,
                          read_optional_package_file(root, ".tavrin/steps.txt", kMaxSkillDocumentBytes));
  std::string steps = steps_from_steps_text(steps_text).value_or(skill_procedure_steps(*skill));

  // Everything is staged beside the library and published with one rename that never replaces a folder,
  // so a failed write leaves no workflow at all, and never one without its import record.
  TAVRIN_ASSIGN_OR_RETURN(fs::path skills, skills_dir());
  if (auto made = ensure_private_dir(skills); !made) return std::unexpected(storage_io_error(made.error().what()));
  TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name_suffix());
  ImportFolderGuard staging{skills / (".workflow-" + suffix)};
  // An imported workflow's folders are the user's alone, as a recorded one's are.
  if (auto made = ensure_private_dir(staging.path / ".tavrin"); !made) {
    return std::unexpected(storage_io_error(made.error().what()));
  }
  TAVRIN_RETURN_IF_ERROR(write_imported_file(staging.path / ".tavrin" / "steps.txt", workflow_steps_text(stem, steps)));
  if (workflow_text) {
    TAVRIN_RETURN_IF_ERROR(write_imported_file(staging.path / ".tavrin" / "workflow.json", *workflow_text));
  } else {
    TAVRIN_RETURN_IF_ERROR(write_imported_file(staging.path / "SKILL.md", *skill));
  }
  const ImportProvenance record{source_label, local_time_text(), false};
  TAVRIN_RETURN_IF_ERROR(write_imported_file(staging.path / ".tavrin" / "imported.json", import_provenance_text(record)));
  TAVRIN_RETURN_IF_ERROR(rename_exclusively(staging.path, skills / stem));
  staging.path.clear();
  return ImportedWorkflow{stem, workflow_text.has_value()};
}

Result<nlohmann::ordered_json> import_workflow_bundle(const fs::path& path) {
  TAVRIN_ASSIGN_OR_RETURN(ImportedWorkflow imported, import_workflow_package(path));
  return to_json(imported);
}

}  // namespace tavrin::cua
