#include "core/log.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/secret_bytes.hpp"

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

TEST_F(Logging, UnwritableLogFileIsAnError) {
  ASSERT_TRUE(atomic_write_file(root_ / "blocker", std::string_view("x")));
  auto r = init_logging({.console = false, .file = root_ / "blocker" / "tavrin.log", .writers = {}});
  EXPECT_FALSE(r);
}

}  // namespace log_test
}  // namespace
}  // namespace tavrin
