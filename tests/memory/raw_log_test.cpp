#include "memory/vault/raw_log.hpp"

#include <ctime>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "support/odd_files.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory {
namespace raw_log_test {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t k20250601 = 1748736000 * kSecond;  // 2025-06-01T00:00:00Z

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LogEvent event(std::int64_t ts_ns, std::string text) {
  return LogEvent{.ts_ns = ts_ns, .source = "agent", .kind = "note", .text = std::move(text)};
}

TEST(RawLog, EventsGoToTheFileOfTheirUtcDateAsOneCompactLine) {
  test::TempDir temp("tavrin-raw-log");
  test::ScopedEnv zone("TZ", "Pacific/Kiritimati");  // UTC+14: a local date would differ
  ::tzset();
  const fs::path folder = temp.path() / "raw" / "logs";
  struct Case {
    std::int64_t ts_ns;
    std::string file;
    std::string ts;
  };
  const std::vector<Case> cases = {
      {k20250601 + 86399 * kSecond + 999'000'000, "2025-06-01.jsonl", "2025-06-01T23:59:59.999Z"},
      {k20250601 + 86400 * kSecond, "2025-06-02.jsonl", "2025-06-02T00:00:00Z"},
      {k20250601 + 43201 * kSecond + 500'000'000, "2025-06-01.jsonl", "2025-06-01T12:00:01.500Z"},
      {k20250601 + 1'000, "2025-06-01.jsonl", "2025-06-01T00:00:00.000001Z"},
      {k20250601 + 1, "2025-06-01.jsonl", "2025-06-01T00:00:00.000000001Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    ASSERT_TRUE(append_log_event(folder, event(c.ts_ns, "line\nbreak")));
    std::vector<std::string> lines = lines_of(folder / c.file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"ts":")" + c.ts + R"(","source":"agent","kind":"note","text":"line\nbreak"})");
  }
  LogEvent full = event(k20250601, "é");
  full.channel = "c";
  full.actor = "a";
  full.ref = "file:///x";
  full.meta_json = "{}";
  ASSERT_TRUE(append_log_event(folder, full));
  EXPECT_EQ(lines_of(folder / "2025-06-01.jsonl").back(),
            R"({"ts":"2025-06-01T00:00:00Z","source":"agent","channel":"c","actor":"a","kind":"note","text":"é",)"
            R"("ref":"file:///x","meta":{}})");

  // A removed folder and an old day's file come back with the next append.
  fs::remove_all(temp.path() / "raw");
  ASSERT_TRUE(append_log_event(folder, event(k20250601 - 3 * 86400 * kSecond, "late")));
  EXPECT_EQ(lines_of(folder / "2025-05-29.jsonl").size(), 1u);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(RawLog, FailuresNameTheirStep) {
  test::TempDir temp("tavrin-raw-log");
  std::ofstream(temp.path() / "file") << "x";
  Status no_folder = append_log_event(temp.path() / "file" / "logs", event(k20250601, "x"));
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().what().starts_with("create dir " + (temp.path() / "file" / "logs").string() + ": "))
      << no_folder.error().what();
  fs::create_directories(temp.path() / "logs" / "2025-06-01.jsonl");
  Status no_file = append_log_event(temp.path() / "logs", event(k20250601, "x"));
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().what().starts_with("open " + (temp.path() / "logs" / "2025-06-01.jsonl").string() + ": "))
      << no_file.error().what();
}

std::vector<std::string> texts_of(const Result<std::vector<LogEvent>>& events) {
  std::vector<std::string> texts;
  if (events) {
    for (const LogEvent& e : *events) texts.push_back(e.text);
  }
  return texts;
}

TEST(RawLog, ACutLineLosesOnlyItself) {
  test::TempDir temp("tavrin-raw-log");
  const fs::path folder = temp.path() / "logs";
  const fs::path file = folder / "2025-06-01.jsonl";
  ASSERT_TRUE(append_log_event(folder, event(k20250601, "before")));
  const std::string cut = log_event_line(event(k20250601, "cut short")).substr(0, 30);
  std::ofstream(file, std::ios::app | std::ios::binary) << cut;
  ASSERT_TRUE(append_log_event(folder, event(k20250601 + kSecond, "after")));
  std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], cut) << "the next event starts a line of its own";
  EXPECT_EQ(texts_of(read_log_events(folder)), (std::vector<std::string>{"before", "after"}));

  // A log an older writer left: the next event straight after the cut, and a cut event whose meta
  // holds an object that reads like an event of its own.
  LogEvent nested = event(k20250601, "outer");
  nested.meta_json = log_event_line(event(k20250601, "inner"));
  const std::string nested_line = log_event_line(nested);
  const std::string old_file = folder / "2025-06-02.jsonl";
  std::ofstream(old_file, std::ios::binary)
      << log_event_line(event(k20250601 + 86400 * kSecond, "first")) << "\n"
      << cut << log_event_line(event(k20250601 + 86401 * kSecond, "glued")) << "\n"
      << nested_line.substr(0, nested_line.size() - 1) << "\n"
      << log_event_line(event(k20250601 + 86402 * kSecond, "last")) << "\n";
  Result<std::vector<LogEvent>> events = read_log_events(folder);
  ASSERT_TRUE(events) << events.error().what();
  EXPECT_EQ(texts_of(events), (std::vector<std::string>{"before", "after", "first", "glued", "last"}));
}

TEST(RawLog, ALineWithAFieldOfTheWrongTypeIsNoEvent) {
  struct Case {
    const char* line;
    std::optional<LogEvent> event;
  };
  const LogEvent plain = event(k20250601, "x");
  LogEvent with_actor = plain;
  with_actor.actor = "me";
  const Case cases[] = {
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","channel":null,"actor":"me","ref":null})",
       with_actor},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","meta":null,"other":5})", plain},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","actor":5})", std::nullopt},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","channel":["c"]})", std::nullopt},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","ref":true})", std::nullopt},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":null,"text":"x"})", std::nullopt},
      {R"({"ts":1748736000,"source":"agent","kind":"note","text":"x"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_log_line(c.line), c.event) << c.line;
}

TEST(RawLog, ALineGivingAFieldOfTheEventTwiceIsNoEvent) {
  LogEvent with_meta = event(k20250601, "x");
  with_meta.meta_json = R"({"a":2})";
  const std::pair<const char*, std::optional<LogEvent>> cases[] = {
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","text":"y"})", std::nullopt},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","actor":null,"actor":"me"})",
       std::nullopt},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","other":1,"other":2})",
       event(k20250601, "x")},
      {R"({"ts":"2025-06-01T00:00:00Z","source":"agent","kind":"note","text":"x","meta":{"a":1,"a":2}})", with_meta},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(read_log_line(line), expected) << line;
}

TEST(RawLog, AFolderItMakesIsOwnerOnly) {
  test::TempDir temp("tavrin-raw-log");
  const fs::path folder = temp.path() / "raw" / "logs";
  ASSERT_TRUE(append_log_event(folder, event(k20250601, "x")));
  for (const fs::path& path : {temp.path() / "raw", folder, folder / "2025-06-01.jsonl"}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, fs::is_directory(path) ? 0700u : 0600u) << path;
  }
}

TEST(RawLog, ReadingSkipsDayFilesThatAreNoRegularFilesArePastTheCapOrCannotBeOpened) {
  // A FIFO would stop the reader on open, a link would pass off another file's lines as ours, a sparse
  // gigabyte would be read whole.
  test::TempDir temp("tavrin-raw-log");
  const fs::path folder = temp.path() / "logs";
  ASSERT_TRUE(append_log_event(folder, event(k20250601, "kept")));
  const std::string foreign = log_event_line(event(k20250601 + 86400 * kSecond, "foreign")) + "\n";
  int day = 2;
  for (test::OddFile kind : test::odd_files()) {
    test::make_odd_file(folder / fmt::format("2025-06-{:02}.jsonl", day++), kind, foreign);
  }
  // A day file that cannot be opened (root opens it anyway).
  const fs::path locked = folder / fmt::format("2025-06-{:02}.jsonl", day++);
  std::ofstream(locked) << foreign;
  if (::geteuid() != 0) fs::permissions(locked, fs::perms::none);
  auto events = read_log_events(folder);
  if (::geteuid() != 0) fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(events) << events.error().what();
  ASSERT_EQ(events->size(), ::geteuid() == 0 ? 2u : 1u);
  EXPECT_EQ(events->front().text, "kept");
}

// A day's file past 64 MiB is not read at all, so an event that would carry it there (a chat answer of
// megabytes) is refused, rather than taking the whole day's events out of reach.
TEST(RawLog, AnEventThatWouldCarryTheDayPastTheCapIsRefusedAndTheDayStaysReadable) {
  test::TempDir temp("tavrin-raw-log");
  const fs::path folder = temp.path() / "logs";
  ASSERT_TRUE(append_log_event(folder, event(k20250601, "kept")));
  const fs::path day = folder / "2025-06-01.jsonl";
  const std::uintmax_t cap = std::uintmax_t{64} << 20;
  {
    // Filled close to the cap with a line no reader takes for an event.
    std::ofstream out(day, std::ios::binary | std::ios::app);
    out << std::string(cap - 4096 - fs::file_size(day), 'x') << '\n';
  }
  const std::uintmax_t before = fs::file_size(day);
  Status refused = append_log_event(folder, event(k20250601 + kSecond, std::string(8192, 'a')));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("would pass 64 MiB"), std::string::npos) << refused.error().what();
  EXPECT_EQ(fs::file_size(day), before) << "nothing of it written";
  ASSERT_TRUE(append_log_event(folder, event(k20250601 + 2 * kSecond, "small"))) << "a line that fits still goes in";
  auto events = read_log_events(folder);
  ASSERT_TRUE(events) << events.error().what();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->front().text, "kept");
  EXPECT_EQ(events->back().text, "small");
}

constexpr const char* kAppenderEnv = "TAVRIN_TEST_RAW_LOG_FOLDER";
constexpr int kAppends = 60;

// Large lines, so that an unlocked writer would have to split them.
void append_many(const fs::path& folder, char mark) {
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_TRUE(append_log_event(folder, event(k20250601, std::string(16 * 1024, mark) + std::to_string(i))));
  }
}

// Run as a child by the test below.
TEST(RawLogAppenderChild, AppendsItsLines) {
  const char* folder = std::getenv(kAppenderEnv);
  if (folder == nullptr) return;  // only the child of a raw log test: alone it has nothing to do
  append_many(folder, 'p');
}

TEST(RawLog, ConcurrentAppendsFromThreadsAndProcessesLandAsWholeLines) {
  test::TempDir temp("tavrin-raw-log");
  const fs::path folder = temp.path() / "logs";
  memory::testing::TestChild child = memory::testing::spawn_test_child("RawLogAppenderChild.*", kAppenderEnv,
                                                                       folder.string());
  ASSERT_GT(child.pid, 0);
  std::thread first([&] { append_many(folder, 'a'); });
  std::thread second([&] { append_many(folder, 'b'); });
  first.join();
  second.join();
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::map<char, int> counts;
  for (const std::string& line : lines_of(folder / "2025-06-01.jsonl")) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    const std::string text = parsed.at("text").get<std::string>();
    const char mark = text.front();
    ASSERT_EQ(text.find_first_not_of(mark), 16u * 1024) << "lines mixed";
    ++counts[mark];
  }
  EXPECT_EQ(counts, (std::map<char, int>{{'a', kAppends}, {'b', kAppends}, {'p', kAppends}}));
}


// The source of an ingested event.
TEST(IngestEvent, SourceDefaultsToTheAgentOnlyWhenAbsent) {
  EXPECT_EQ(*ingest_event_source(nlohmann::json{{"text", "t"}}), "agent");
  EXPECT_EQ(*ingest_event_source(nlohmann::json{{"text", "t"}, {"source", "gmail"}}), "gmail");
  EXPECT_EQ(*ingest_event_source(nlohmann::json{{"source", ""}}), "") << "a given source is taken unchanged";
  EXPECT_FALSE(ingest_event_source(nlohmann::json{{"source", nullptr}}));
}

}  // namespace raw_log_test
}  // namespace tavrin::memory
