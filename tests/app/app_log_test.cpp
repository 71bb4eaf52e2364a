#include "app/app_log.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "feedback/recent_logs.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AppLog, ALegacyLogFileBecomesAnArchivedFileInTheNewFolder) {
  TempDir temp;
  const fs::path profile = temp.path() / "profile";
  write(profile / "logs", "old log\n");
  ASSERT_TRUE(archive_legacy_logs(profile / "logs"));
  ASSERT_TRUE(fs::is_directory(profile / "logs"));
  auto names = names_in(profile / "logs");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(legacy-\d{4}-\d\d-\d\d-\d{6}Z-[A-Za-z0-9]{6}\.log)")))
      << names[0];
  EXPECT_EQ(*read_file(profile / "logs" / names[0]), "old log\n");
  EXPECT_EQ(names_in(profile), std::vector<std::string>{"logs"}) << "no staging folder is left";
}

TEST(AppLog, RecoversOnlyStagingFoldersHoldingJustTheLogFile) {
  TempDir temp;
  const fs::path profile = temp.path() / "profile";
  write(profile / "legacy-logs-abc123" / "logs", "interrupted\n");
  write(profile / ".legacy-logs-x" / "logs", "dotted\n");
  write(profile / "legacy-logs-two" / "logs", "a");
  write(profile / "legacy-logs-two" / "extra", "b");
  fs::create_directories(profile / "legacy-logs-dir" / "logs");
  write(profile / "legacy-logs-" / "logs", "no suffix");
  ASSERT_TRUE(archive_legacy_logs(profile / "logs"));

  auto archived = names_in(profile / "logs");
  ASSERT_EQ(archived.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& name : archived) contents.push_back(*read_file(profile / "logs" / name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"dotted\n", "interrupted\n"}));
  EXPECT_EQ(names_in(profile),
            (std::vector<std::string>{"legacy-logs-", "legacy-logs-dir", "legacy-logs-two", "logs"}));
}

TEST(AppLog, ALinkedLogFolderIsNeitherStagedNorRecovered) {
  TempDir temp;
  const fs::path profile = temp.path() / "profile";
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directories(profile);
  fs::create_directory_symlink(temp.path() / "elsewhere", profile / "logs");
  write(profile / "legacy-logs-abc123" / "logs", "staged\n");
  ASSERT_TRUE(archive_legacy_logs(profile / "logs"));
  EXPECT_TRUE(fs::is_symlink(profile / "logs"));
  EXPECT_TRUE(fs::exists(profile / "legacy-logs-abc123" / "logs"));
  auto file = AppLogFile::open(profile / "logs" / "tavrin.log");
  ASSERT_TRUE(file) << "logging still goes through the link";
}

TEST(AppLog, AFifoOrFolderInTheLogsPlaceIsRefusedAtOnce) {
  TempDir temp;
  const fs::path logs = temp.path() / "logs";
  fs::create_directories(logs / "folder.log");
  ASSERT_EQ(::mkfifo((logs / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"fifo.log", "folder.log"}) {
    SCOPED_TRACE(name);
    // A write-only open of a FIFO nobody reads would wait for a reader for ever.
    auto file = AppLogFile::open(logs / name);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().what().find("is not a regular file"), std::string::npos) << file.error().what();
  }
}

TEST(AppLog, LoggingSetUpOverAFifoFallsBackToStandardErrorAndSaysSo) {
  shell_testing::Folders folders;
  const fs::path logs = resolve_log_dir();
  fs::create_directories(logs);
  ASSERT_EQ(::mkfifo((logs / kLogFileName).c_str(), 0600), 0);
  // The caller claims "file logging ready" on true alone: over a FIFO that line would contradict the
  // "[log] file logging unavailable" one just printed.
  Result<bool> to_file = setup_file_logging();
  shutdown_logging();
  ASSERT_TRUE(to_file) << to_file.error().what();
  EXPECT_FALSE(*to_file);
  fs::remove(logs / kLogFileName);
  to_file = setup_file_logging();
  shutdown_logging();
  ASSERT_TRUE(to_file);
  EXPECT_TRUE(*to_file);
}

TEST(AppLog, TheFileStartsAnewRatherThanPassTheLimit) {
  TempDir temp;
  const fs::path path = temp.path() / "logs" / "tavrin.log";
  write(path, std::string(39990, 'x'));
  {
    auto file = AppLogFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(std::string(10, 'y')));
    EXPECT_EQ(fs::file_size(path), 40000u) << "exactly at the limit still fits";
    ASSERT_TRUE((*file)->append(std::string(20, 'z')));
    EXPECT_EQ(*read_file(path), std::string(20, 'z'));
    ASSERT_TRUE((*file)->append(std::string(50000, 'w')));
    EXPECT_EQ(fs::file_size(path), 50000u) << "a long line into a fresh file is written whole";
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto reopened = AppLogFile::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(fs::file_size(path), 0u) << "a file at the limit when opened starts anew";
}

TEST(AppLog, LinesCarryUtcDateTimeTargetAndLevel) {
  const auto time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(3) +
                    std::chrono::minutes(52) + std::chrono::seconds(55) + std::chrono::milliseconds(999);
  EXPECT_EQ(format_log_line(LogLevel::info, time, log_target_of("[setup] ready"), "[setup] ready"),
            "[2026-12-16][03:52:55][tavrin::setup][INFO] [setup] ready\n");
  EXPECT_EQ(format_log_line(LogLevel::warn, time, "t", "m"), "[2026-12-16][03:52:55][t][WARN] m\n");
}

TEST(AppLog, TheTargetIsTheLinesModule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[setup] ready", "tavrin::setup"},
      {"codex::bootstrap: starting", "tavrin::codex::bootstrap"},
      {"channels::inbound::whatsapp: paired", "tavrin::channels::inbound::whatsapp"},
      {"tavrin::feedback::asr-startup: ready", "tavrin::feedback::asr-startup"},
      {"no area here", "tavrin"},
      {"[a tag with spaces] x", "tavrin"},
  };
  for (const auto& [line, target] : cases) EXPECT_EQ(log_target_of(line), target) << line;
}

// A warning logged for feedback, as the log file writes it, is what the feedback dialog's log probe reports.
TEST(AppLog, AFeedbackWarningReachesTheFeedbackProbe) {
  TempDir temp;
  const fs::path path = temp.path() / "tavrin.log";
  auto file = AppLogFile::open(path);
  ASSERT_TRUE(file) << file.error().what();
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(3);
  const std::string said = "ASR settings saved, but the speech server could not start: port 8080 busy";
  for (const Logger& logger : {Logger("tavrin::feedback::asr-startup"), Logger::path("feedback::asr-startup")}) {
    (*file)->write(LogLevel::warn, at, logger.prefix() + said);
  }
  std::istringstream lines(read_file(path).value());
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    auto entry = feedback::app_log_feedback_entry(line, at + std::chrono::minutes(10));
    found.push_back(entry ? entry->source + " " + entry->message : "none: " + line);
  }
  EXPECT_EQ(found, std::vector<std::string>(2, "app/asr-startup " + said));
}

TEST(AppLog, WhatsAppMediaDownloadLinesAreSilenced) {
  EXPECT_TRUE(is_silenced_log_line("[whatsapp::download] fetching"));
  EXPECT_TRUE(is_silenced_log_line("whatsapp::download::retry: again"));
  EXPECT_FALSE(is_silenced_log_line("[whatsapp::downloader] other module"));
  EXPECT_FALSE(is_silenced_log_line("[whatsapp] paired"));
  EXPECT_FALSE(is_silenced_log_line("plain text"));
}

}  // namespace
}  // namespace tavrin::app
