#include "core/log.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin {
namespace {
namespace log_test {

namespace fs = std::filesystem;

TEST(Redact, ReplacesEverySecretLongestFirst) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> secrets;
    std::string_view expected;
  };
  const Case cases[] = {
      {"token abc and abc again", {"abc"}, "token [redacted] and [redacted] again"},
      {"key=abcdef;", {"abc", "abcdef"}, "key=[redacted];"},
      {"key=abcdef;", {"abcdef", "abc"}, "key=[redacted];"},
      {"act act", {"act"}, "[redacted] [redacted]"},  // never re-matched inside the marker
      {"nothing here", {"", "zzz"}, "nothing here"},
      {"aaaa", {"aa"}, "[redacted][redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.expected) << c.text;
  const std::vector<std::string> owned{"s3cr3t"};
  EXPECT_EQ(redact("pw=s3cr3t", owned), "pw=[redacted]");
}

TEST(Redact, KnownPatterns) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Authorization: Bearer eyJhbGciOi.J9x-y_z\nnext", "Authorization: [redacted]\nnext"},
      {"sent bearer abc.DEF/+= to host", "sent bearer [redacted] to host"},
      {R"({"authorization":"Bearer abc","x":1})", R"({"authorization":"[redacted]","x":1})"},
      {"x-api-key: k-123\r\nAccept: */*", "x-api-key: [redacted]\r\nAccept: */*"},
      {"API-KEY:abc", "API-KEY:[redacted]"},
      {"Set-Cookie: sid=1; HttpOnly", "Set-Cookie: [redacted]"},
      {"key sk-proj-AbCdEf0123456789xyz, done", "key [redacted], done"},
      {"sk-short stays", "sk-short stays"},
      {"ask-abcdefghijklmnopqrstuv", "ask-abcdefghijklmnopqrstuv"},
      {"GET /cb?code=abc123&state=xyz HTTP/1.1", "GET /cb?code=[redacted]&state=xyz HTTP/1.1"},
      {"u?access_token=t1&api_key=k2&client-secret=s3#f", "u?access_token=[redacted]&api_key=[redacted]&client-secret=[redacted]#f"},
      {"u?Password=p&keyboard=1&monkey=2&token=", "u?Password=[redacted]&keyboard=1&monkey=2&token="},
      {"cache key=abc", "cache key=abc"},
      {"plain line with {braces}", "plain line with {braces}"},
  };
  for (auto [in, expected] : cases) EXPECT_EQ(redact_known_patterns(in), expected) << in;
}

class Logging : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrin-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    shutdown_logging();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(Logging, BeforeInitLinesGoToStandardError) {
  testing::internal::CaptureStderr();
  log_info("routing", "picked {} with {{json}}", "local");
  Logger::path("codex::bootstrap").warn("token {}", "Bearer abc");
  flush_log();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[info] [routing] picked local with {json}\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[warning] codex::bootstrap: token Bearer [redacted]\n"), std::string::npos) << err;
}

TEST_F(Logging, FileSinkIsPrivateRedactedAndInitOnce) {
  const fs::path file = root_ / "logs" / "tavrin.log";
  ASSERT_TRUE(init_logging({.console = false, .file = file, .level = LogLevel::info, .writers = {}}));
  // A second call changes nothing: these lines still go to the first file only.
  ASSERT_TRUE(init_logging({.console = true, .file = root_ / "other.log", .level = LogLevel::error, .writers = {}}));
  EXPECT_FALSE(fs::exists(root_ / "other.log"));

  const Logger log("secrets");
  log.debug("hidden below the level");
  log.info("unlocked with {}", SecretBytes::from_string("hunter2"));
  log_error("channels", "callback ?code=xyz failed");
  set_log_level(LogLevel::debug);
  log.debug("now visible");
  flush_log();

  auto text = read_file(file);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(text->find("hidden"), std::string::npos);
  EXPECT_NE(text->find("[secrets] unlocked with [redacted]\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("[error] [channels] callback ?code=[redacted] failed\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("[debug] [secrets] now visible\n"), std::string::npos) << *text;

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Everything a log line quotes stays on its line and reaches no terminal as a control: ESC, line breaks,
// DEL and C1 (as a character or a stray byte) are escaped in every output; other text is kept as it is.
TEST_F(Logging, ControlCharactersAreEscapedInEveryOutput) {
  struct Collect : LogWriter {
    void write(LogLevel, std::chrono::system_clock::time_point, std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  const std::string name = "page \x1b]0;owned\x07\x1b[31mred\nnext\r\t\xc2\x9b" "csi \x9b stray \x7f" "del é€日本.md";
  const std::string shown =
      "[vault] saw page \\u001b]0;owned\\u0007\\u001b[31mred\\u000anext\\u000d\\u0009\\u009bcsi \\u009b stray "
      "\\u007fdel é€日本.md";
  auto writer = std::make_shared<Collect>();
  const fs::path file = root_ / "tavrin.log";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging({.console = true, .file = file, .level = LogLevel::info, .writers = {writer}}));
  log_info("vault", "saw {}", name);
  print_stderr_line("[vault] saw " + name);
  flush_log();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer->lines, std::vector<std::string>{shown});
  auto text = read_file(file);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_TRUE(text->ends_with("] [info] " + shown + "\n")) << *text;
  EXPECT_NE(err.find("] [info] " + shown + "\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n" + shown + "\n")) << err;
}

// A repeating condition reaches the terminal once per change of state and the log file every time; with
// no file set up the terminal is the log and gets every line.
TEST_F(Logging, StateChangeLogSaysEachChangeOnceOnTheTerminal) {
  struct Collect : LogWriter {
    explicit Collect(bool console) : console(console) {}
    void write(LogLevel, std::chrono::system_clock::time_point, std::string_view line) override { lines.emplace_back(line); }
    bool is_console() const override { return console; }
    bool console;
    std::vector<std::string> lines;
  };
  auto terminal = std::make_shared<Collect>(true);
  auto file = std::make_shared<Collect>(false);
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .writers = {terminal, file}}));
  StateChangeLog changes(Logger::path("recall"));
  const std::pair<const char*, const char*> reports[] = {
      {"no device", "no device 1"}, {"no device", "no device 2"}, {"bad config", "bad config"},
      {"no device", "no device 3"}, {"no device", "no device 4"},
  };
  for (const auto& [state, message] : reports) changes.report(LogLevel::warn, state, message);
  changes.end(LogLevel::info, "recovered");
  changes.end(LogLevel::info, "said only after a condition");
  changes.report(LogLevel::warn, "no device", "no device 5");
  // A heartbeat's state: said when it comes, and not written again while it lasts.
  changes.enter(LogLevel::info, "connected", "connected");
  changes.enter(LogLevel::info, "connected", "connected");
  EXPECT_EQ(terminal->lines, (std::vector<std::string>{"recall: no device 1", "recall: bad config", "recall: no device 3",
                                                       "recall: recovered", "recall: no device 5", "recall: connected"}));
  EXPECT_EQ(file->lines.size(), 8u);
  EXPECT_EQ(file->lines[1], "recall: no device 2");

  shutdown_logging();
  testing::internal::CaptureStderr();
  changes.report(LogLevel::warn, "no device", "no device 6");
  changes.report(LogLevel::warn, "no device", "no device 7");
  flush_log();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("recall: no device 7"), std::string::npos) << err;
}

// Until the program's log is set up its records go nowhere; the lines meant for the log alone reach the
// log once it is set up, and never the terminal.
TEST_F(Logging, WithNoOutputALineForTheLogAloneWaitsForTheLogFile) {
  struct Collect : LogWriter {
    void write(LogLevel, std::chrono::system_clock::time_point, std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .writers = {}}));
  testing::internal::CaptureStderr();
  log_line(LogLevel::info, "[setup] ", "a start-up detail", LogReach::log_only);
  log_info("setup", "a record");
  shutdown_logging();
  auto file = std::make_shared<Collect>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .writers = {file}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(file->lines, std::vector<std::string>{"[setup] a start-up detail"});
}

TEST_F(Logging, UnwritableLogFileIsAnError) {
  ASSERT_TRUE(atomic_write_file(root_ / "blocker", std::string_view("x")));
  auto r = init_logging({.console = false, .file = root_ / "blocker" / "tavrin.log", .writers = {}});
  EXPECT_FALSE(r);
}

}  // namespace log_test
}  // namespace
}  // namespace tavrin
