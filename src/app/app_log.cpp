#include "app/app_log.hpp"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/diag.hpp"
#include "app/fs_util.hpp"
#include "core/files.hpp"
#include "core/crypto.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStagingPrefix = "legacy-logs-";

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
    case LogLevel::off: break;
  }
  return "INFO";
}

std::tm utc_parts(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

// Creates `dir` and its missing parents, each new one 0700; existing ones (links included) are kept.
Status create_dirs_private(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    TAVRIN_RETURN_IF_ERROR(create_dirs_private(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("create " + dir.string(), errno));
  if (!fs::is_directory(dir, ec)) return fail("create " + dir.string() + ": not a folder");
  return {};
}

bool is_staging_name(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  return name.size() > kStagingPrefix.size() && name.starts_with(kStagingPrefix);
}

// Renames `from` to `to`; when that fails, `undo` removes `made`, what was made to receive it.
Status rename_or_undo(const fs::path& from, const fs::path& to, int (*undo)(const char*), const fs::path& made) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  Error error = errno_error("move " + from.string() + " to " + to.string(), errno);
  undo(made.c_str());
  return fail(std::move(error));
}

Status stage_legacy_log(const fs::path& log_dir) {
  struct stat st {};
  if (::lstat(log_dir.c_str(), &st) != 0) return {};  // nothing there (or unreadable): nothing to stage
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  const fs::path parent = log_dir.parent_path();
  if (parent.empty() || log_dir == parent) return fail("log directory has no parent");
  fs::path staging;
  for (int attempt = 0;; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6), "name a staging folder for " + log_dir.string());
    staging = parent / (std::string(kStagingPrefix) + suffix);
    if (::mkdir(staging.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 16) return fail(errno_error("create " + staging.string(), errno));
  }
  const fs::path staged = staging / "logs";
  TAVRIN_RETURN_IF_ERROR(rename_or_undo(log_dir, staged, ::rmdir, staging));
  stderr_line("[log] staged legacy log at " + staged.string());
  return {};
}

// The only entry of `staging`, when it is the regular file "logs"; none otherwise.
Result<std::optional<fs::path>> staged_log_of(const fs::path& staging) {
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(ec.message());
  std::optional<fs::path> found;
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (++count > 1) return std::optional<fs::path>();
    const fs::path entry = it->path();
    if (entry.filename() != "logs") return std::optional<fs::path>();
    auto status = fs::symlink_status(entry, ec);
    if (ec) return fail(ec.message());
    if (!fs::is_regular_file(status)) return std::optional<fs::path>();
    found = entry;
  }
  if (ec) return fail(ec.message());
  return found;
}

Status archive_staged_log(const fs::path& log_dir, const fs::path& staged, const Clock& clock) {
  char stamp[32];
  const std::tm parts = utc_parts(clock.system_now());
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%SZ", &parts);
  fs::path target;
  for (int attempt = 0;; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name(6), "name an archived log in " + log_dir.string());
    target = log_dir / fmt::format("legacy-{}-{}.log", stamp, suffix);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt == 16) return fail(errno_error("create " + target.string(), errno));
  }
  TAVRIN_RETURN_IF_ERROR(rename_or_undo(staged, target, ::unlink, target));
  stderr_line("[log] archived legacy log at " + target.string());
  return {};
}

void recover_staged_logs(const fs::path& log_dir, const Clock& clock) {
  const fs::path parent = log_dir.parent_path();
  std::error_code ec;
  if (parent.empty()) {
    stderr_line("[log] could not recover legacy log staging directories: log directory has no parent");
    return;
  }
  std::vector<fs::path> staging_dirs;
  fs::directory_iterator it(parent, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_staging_name(name)) staging_dirs.push_back(it->path());
  }
  if (ec) {
    stderr_line("[log] could not recover legacy log staging directories: " + ec.message());
    return;
  }
  for (const fs::path& staging : staging_dirs) {
    auto report = [&staging](const std::string& error) {
      stderr_line("[log] could not archive legacy log from " + staging.string() + ": " + error +
                  "; will retry next launch");
    };
    auto status = fs::symlink_status(staging, ec);
    if (ec) {
      report(ec.message());
      continue;
    }
    if (!fs::is_directory(status)) continue;
    auto staged = staged_log_of(staging);
    if (!staged) {
      report(staged.error().what());
      continue;
    }
    if (!*staged) continue;
    if (auto archived = archive_staged_log(log_dir, **staged, clock); !archived) {
      report(archived.error().what());
      continue;
    }
    if (::rmdir(staging.c_str()) != 0) {
      stderr_line("[log] could not clean up empty legacy staging directory: " +
                  errno_error(staging.string(), errno).what());
    }
  }
}

std::string_view line_area(std::string_view line) {
  if (line.starts_with('[')) {
    auto end = line.find("] ");
    return end == std::string_view::npos ? std::string_view() : line.substr(1, end - 1);
  }
  auto end = line.find(": ");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end);
}

}  // namespace

std::string log_target_of(std::string_view line) {
  std::string_view area = line_area(line);
  // An area is a module name: letters, digits, '_', '-', '.' and "::" separators, nothing else.
  const bool module = !area.empty() && area.size() <= 80 &&
                      area.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:") ==
                          std::string_view::npos;
  if (!module) return std::string(kAppLogTarget);
  if (area.starts_with("tavrin::")) area.remove_prefix(std::string_view("tavrin::").size());
  if (area == kAppLogTarget) return std::string(kAppLogTarget);
  return std::string(kAppLogTarget) + "::" + std::string(area);
}

fs::path resolve_log_dir() {
  if (auto profile = platform::current_profile_dir()) return *profile / "logs";
  fs::path base;
  if (auto root = platform::app_data_root()) {
    base = *root;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "control" / "anonymous" / "logs";
}

Status archive_legacy_logs(const fs::path& log_dir, const Clock& clock) {
  TAVRIN_RETURN_IF_ERROR(stage_legacy_log(log_dir));
  TAVRIN_RETURN_IF_ERROR(create_dirs_private(log_dir));
  std::error_code ec;
  auto status = fs::symlink_status(log_dir, ec);
  if (ec) return fail(log_dir.string() + ": " + ec.message());
  if (fs::is_directory(status)) recover_staged_logs(log_dir, clock);
  return {};
}

std::string format_log_line(LogLevel level, std::chrono::system_clock::time_point time, std::string_view target,
                            std::string_view message) {
  const std::tm t = utc_parts(time);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, target, level_name(level), message);
}

bool is_silenced_log_line(std::string_view line) {
  std::string_view area = line_area(line);
  if (!area.starts_with(kSilencedLogArea)) return false;
  return area.size() == kSilencedLogArea.size() || area.substr(kSilencedLogArea.size()).starts_with("::");
}

Result<std::shared_ptr<AppLogFile>> AppLogFile::open(fs::path path, std::size_t max_bytes) {
  if (path.has_parent_path()) TAVRIN_RETURN_IF_ERROR(create_dirs_private(path.parent_path()));
  std::shared_ptr<AppLogFile> file(new AppLogFile(std::move(path), max_bytes));
  // A FIFO or device in the log's place is refused at once rather than waited on.
  TAVRIN_ASSIGN_OR_RETURN(file->fd_, open_regular_file_for_writing(file->path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  struct stat st {};
  if (::fstat(file->fd_, &st) != 0) return fail(errno_error("stat " + file->path_.string(), errno));
  file->size_ = static_cast<std::size_t>(st.st_size);
  if (file->size_ >= max_bytes) TAVRIN_RETURN_IF_ERROR(file->start_new_file());
  return file;
}

AppLogFile::~AppLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppLogFile::start_new_file() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(errno_error("remove " + path_.string(), errno));
  TAVRIN_ASSIGN_OR_RETURN(int fd, open_regular_file_for_writing(path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  return {};
}

Status AppLogFile::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (size_ > 0 && size_ + text.size() > max_bytes_) TAVRIN_RETURN_IF_ERROR(start_new_file());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("write " + path_.string(), errno));
    done += static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

void AppLogFile::write(LogLevel level, std::chrono::system_clock::time_point time, std::string_view line) {
  if (is_silenced_log_line(line)) return;
  (void)append(format_log_line(level, time, log_target_of(line), line));
}

void AppLogStderr::write(LogLevel /*level*/, std::chrono::system_clock::time_point /*time*/, std::string_view line) {
  if (is_silenced_log_line(line)) return;
  // A person reads the terminal: the line as said, its time and level being the log file's business.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void drop_records_until_file_logging() {
  LogOptions options;
  options.console = false;
  (void)init_logging(options);
}

Result<bool> setup_file_logging() {
  // Replaces the silent set-up that held records back until now.
  shutdown_logging();
  const fs::path log_dir = resolve_log_dir();
  auto with_file = [&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(archive_legacy_logs(log_dir));
    TAVRIN_ASSIGN_OR_RETURN(auto file, AppLogFile::open(log_dir / kLogFileName));
    LogOptions options;
    options.console = false;
    options.writers = {std::make_shared<AppLogStderr>(), std::move(file)};
    return init_logging(options);
  };
  Status done = with_file();
  if (done) return true;
  stderr_line("[log] file logging unavailable; using stderr: " + done.error().what());
  LogOptions options;
  options.console = false;
  options.writers = {std::make_shared<AppLogStderr>()};
  TAVRIN_RETURN_IF_ERROR(init_logging(options));
  return false;
}

}  // namespace tavrin::app
