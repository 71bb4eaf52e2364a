// Helpers for the encrypting engine's tests: raw connections that answer like the sqlite shell,
// Debian's sqlcipher program (SQLCipher 3) as the interop oracle, and child processes (the oracle,
// or this test binary in a helper mode) that can be killed mid-transaction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tavrin::database::engine::testing {

namespace fs = std::filesystem;

// The raw key of the SQLCipher 4 fixtures: the bytes 00 01 02 ... 1f.
inline constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr std::string_view kOtherKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e00";
inline constexpr const char* kOraclePath = "/usr/bin/sqlcipher";

// A write-ahead-logged table `w` that checkpoints only when asked, and one transaction of 20 rows into it.
inline constexpr const char* kWalSetup =
    "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
    "CREATE TABLE IF NOT EXISTS w(id INTEGER PRIMARY KEY, v TEXT);";
inline constexpr const char* kWalBatch =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
    "INSERT INTO w(v) SELECT 'plain-marker-' || i FROM n;";

// `PRAGMA key = "x'<hex>'";`
std::string key_statement(std::string_view hex);
// The statements that key a connection in the given parameter set (3 puts cipher_compatibility first).
std::string keying(int compatibility, std::string_view hex = kKeyHex);

// Initialises the engine once for the process; fails the test when that is impossible.
void require_engine();

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// One raw connection through the engine.
class Db {
 public:
  // `name` is a path or a file: URI.
  explicit Db(const std::string& name, int flags = 0);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }
  // Every row of every statement in `sql`, columns joined by '|' and rows ended by '\n', as the sqlite
  // shell prints them; on failure, what came before plus "error: <message>".
  std::string query(std::string_view sql);
  // Runs `sql` and returns the extended result code of the first failure, or SQLITE_OK.
  int exec(std::string_view sql);
  // Runs `sql` and fails the test when it fails.
  void run(std::string_view sql);
  std::string error_message() const;
  void close();

 private:
  sqlite3* db_ = nullptr;
};

struct ProgramResult {
  int status = -1;  // exit code; 128 + signal when killed
  std::string out;
  std::string err;
};

bool oracle_available();
// Runs the oracle on `database` with `script` on standard input.
ProgramResult run_oracle(const fs::path& database, const std::string& script);

// A child process with pipes to its standard input and output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(std::string_view text);
  void close_input();
  // Reads standard output until `marker` has appeared; false on end of output or time-out.
  bool wait_for(std::string_view marker, std::chrono::seconds timeout = std::chrono::seconds(60));
  const std::string& output() const { return out_; }
  // SIGKILL, as a crash or a power cut would stop it.
  void kill_hard();
  // Exit status (128 + signal when killed); reads the rest of the output.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

// This test binary in a helper mode (see engine_test_support.cpp): runs `mode` with `args`.
Child start_helper(const std::string& mode, const std::vector<std::string>& args);

std::string read_file(const fs::path& path);
bool file_contains(const fs::path& path, std::string_view needle);
void copy_file_over(const fs::path& from, const fs::path& to);
// Flips one bit of the byte at `offset`.
void flip_byte(const fs::path& path, std::uintmax_t offset);

// The repository's test fixtures folder, and sqlite-vec's vec0.so ("" when it is missing).
fs::path fixtures_folder();
std::string vec0_library();

}  // namespace tavrin::database::engine::testing
