#include "database/engine/engine_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "database/engine/engine.hpp"

extern char** environ;

namespace tavrin::database::engine::testing {

namespace support_detail {

constexpr const char* kHelperModeEnv = "TAVRIN_ENGINE_HELPER";
constexpr const char* kHelperArgEnv = "TAVRIN_ENGINE_HELPER_ARG";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Helper mode "script": arguments database, setup SQL, body SQL, repeat count, then "hold" or
// "exit". Runs the setup once and the body `repeat` times, prints "ready", and then either waits
// for its standard input to end (the test kills it meanwhile) or exits. Exit status 1 on an error.
int run_script_helper() {
  std::vector<std::string> args;
  for (int i = 0;; ++i) {
    const char* value = std::getenv((std::string(kHelperArgEnv) + std::to_string(i)).c_str());
    if (value == nullptr) break;
    args.emplace_back(value);
  }
  if (args.size() != 5 || !initialize_engine()) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(args[0].c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    return 1;
  }
  sqlite3_busy_timeout(db, 20000);
  auto run = [db](const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::string line = std::string("error: ") + (message ? message : "?") + "\n";
    write_all(1, line);
    sqlite3_free(message);
    return false;
  };
  if (!run(args[1])) return 1;
  const int repeat = std::atoi(args[3].c_str());
  for (int i = 0; i < repeat; ++i) {
    if (!run(args[2])) return 1;
  }
  write_all(1, "ready\n");
  if (args[4] == "hold") {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  }
  sqlite3_close(db);
  return 0;
}

// Runs before main when this binary was started as a helper.
const bool g_helper_checked = [] {
  if (const char* mode = std::getenv(kHelperModeEnv); mode != nullptr && std::strcmp(mode, "script") == 0) {
    std::_Exit(run_script_helper());
  }
  return true;
}();

}  // namespace support_detail

using namespace support_detail;

std::string key_statement(std::string_view hex) { return "PRAGMA key = \"x'" + std::string(hex) + "'\";"; }

std::string keying(int compatibility, std::string_view hex) {
  std::string sql = compatibility == 3 ? "PRAGMA cipher_compatibility = 3;" : "";
  return sql + key_statement(hex);
}

void require_engine() {
  auto status = initialize_engine();
  ASSERT_TRUE(status) << status.error().what();
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-engine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Db::Db(const std::string& name, int flags) {
  if (flags == 0) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << name << ": " << sqlite3_errmsg(db_);
  }
  sqlite3_busy_timeout(db_, 20000);
}

Db::~Db() { close(); }

void Db::close() {
  if (db_ != nullptr) {
    EXPECT_EQ(sqlite3_close(db_), SQLITE_OK) << sqlite3_errmsg(db_);
    db_ = nullptr;
  }
}

std::string Db::query(std::string_view sql) {
  std::string text(sql);
  const char* tail = text.c_str();
  std::string out;
  while (*tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, tail, -1, &stmt, &tail) != SQLITE_OK) {
      return out + "error: " + sqlite3_errmsg(db_);
    }
    if (stmt == nullptr) continue;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) out += '|';
        const auto* value = sqlite3_column_text(stmt, i);
        if (value != nullptr) out += reinterpret_cast<const char*>(value);
      }
      out += '\n';
    }
    if (rc != SQLITE_DONE) {
      std::string message = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      return out + "error: " + message;
    }
    sqlite3_finalize(stmt);
  }
  return out;
}

int Db::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(db_);
}

void Db::run(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << text << ": " << (message ? message : "?");
  }
  sqlite3_free(message);
}

std::string Db::error_message() const { return sqlite3_errmsg(db_); }

bool oracle_available() { return ::access(kOraclePath, X_OK) == 0; }

ProgramResult run_oracle(const fs::path& database, const std::string& script) {
  Child child({kOraclePath, "-batch", database.string()});
  child.send(script);
  child.close_input();
  ProgramResult result;
  result.status = child.wait();
  result.out = child.output();
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(std::move(entry));
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> env_pointers;
  for (auto& entry : environment) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + args[0] + ": " + std::strerror(rc));
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      out_(std::move(other.out_)) {}

Child::~Child() {
  if (pid_ > 0) {
    kill_hard();
    wait();
  }
  close_input();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Child::send(std::string_view text) { write_all(in_, text); }

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::wait_for(std::string_view marker, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{out_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void Child::kill_hard() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  close_input();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out_.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return decode_status(status);
}

Child start_helper(const std::string& mode, const std::vector<std::string>& args) {
  std::map<std::string, std::string> env{{kHelperModeEnv, mode}};
  for (std::size_t i = 0; i < args.size(); ++i) env[kHelperArgEnv + std::to_string(i)] = args[i];
  // Sanitizer reports of a killed child are noise; the child ends with _Exit anyway.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return Child({fs::read_symlink("/proc/self/exe").string()}, env);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool file_contains(const fs::path& path, std::string_view needle) {
  return read_file(path).find(needle) != std::string::npos;
}

void copy_file_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

void flip_byte(const fs::path& path, std::uintmax_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x01);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
}

fs::path fixtures_folder() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  fs::path root = source != nullptr ? fs::path(source) : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  return root / "tests" / "database" / "fixtures";
}

std::string vec0_library() {
  std::vector<fs::path> candidates;
  if (const char* binary = std::getenv("TAVRIN_BINARY_DIR")) candidates.push_back(fs::path(binary) / "bin" / "vec0.so");
  candidates.push_back(fs::read_symlink("/proc/self/exe").parent_path() / "vec0.so");
  for (const auto& candidate : candidates) {
    if (fs::exists(candidate)) return candidate.string();
  }
  return {};
}

}  // namespace tavrin::database::engine::testing
