// Feedback diagnostics: the list limits, the three probes under their limits and their codes, and the
// recent-log probe over real files under the manual clock.
#include "feedback/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "feedback/recent_logs.hpp"
#include "status/groups.hpp"
#include "support/manual_clock.hpp"
#include "support/run_on.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::feedback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FeedbackError entry(std::string source, std::size_t message_bytes = 1) {
  return {.source = std::move(source), .message = std::string(message_bytes, 'm')};
}

TEST(DiagnosticsLimits, ListsKeepTheirBounds) {
  FeedbackDiagnostics exact;
  exact.components.resize(64);
  enforce_diagnostics_limits(exact);
  EXPECT_EQ(exact.components.size(), 64u);
  EXPECT_FALSE(exact.truncated);

  FeedbackDiagnostics many;
  many.components.resize(70);
  for (int i = 0; i < 600; ++i) many.recent_errors.push_back(entry("app/" + std::to_string(i)));
  enforce_diagnostics_limits(many);
  EXPECT_EQ(many.components.size(), 64u);
  ASSERT_EQ(many.recent_errors.size(), 512u);
  EXPECT_EQ(many.recent_errors.front().source, "app/88");  // the newest 512, in their order
  EXPECT_EQ(many.recent_errors.back().source, "app/599");
  EXPECT_TRUE(many.truncated);

  FeedbackDiagnostics chat_first;
  for (int i = 0; i < 513; ++i) chat_first.recent_errors.push_back(entry("chat/" + std::to_string(i)));
  chat_first.recent_errors.insert(chat_first.recent_errors.begin(), entry("app/new"));
  enforce_diagnostics_limits(chat_first);
  ASSERT_EQ(chat_first.recent_errors.size(), 512u);
  EXPECT_EQ(chat_first.recent_errors.front().source, "chat/0");
  EXPECT_EQ(chat_first.recent_errors.back().source, "chat/511");

  // Bytes: a too-large entry goes while a later, smaller one still fits; exactly 131072 bytes stay.
  FeedbackDiagnostics sized;
  sized.recent_errors = {entry("chat/", 131072 - 5 - 10), entry("chat", 200000), entry("app/x", 5)};
  enforce_diagnostics_limits(sized);
  ASSERT_EQ(sized.recent_errors.size(), 2u);
  EXPECT_EQ(sized.recent_errors[0].source, "chat/");
  EXPECT_EQ(sized.recent_errors[1].source, "app/x");
  EXPECT_TRUE(sized.truncated);
}

class FeedbackLogs : public ::testing::Test {
 protected:
  FeedbackLogs() { fs::create_directories(logs()); }
  fs::path profile() const { return temp_.path() / "profile"; }
  fs::path logs() const { return profile() / "logs"; }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // The file's last write, `age` before the manual clock's now.
  void written_ago(const fs::path& path, std::chrono::seconds age) {
    const auto at = std::chrono::duration_cast<std::chrono::seconds>((clock_->system_now() - age).time_since_epoch());
    const timespec times[2] = {{at.count(), 0}, {at.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string line(std::chrono::seconds age, std::string_view level, std::string_view target,
                   std::string_view message) const {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_->system_now() - age);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    return std::string(stamp) + "[" + std::string(target) + "][" + std::string(level) + "] " + std::string(message) + "\n";
  }
  FeedbackDiagnostics collect(Result<fs::path> folder) {
    auto findings = std::make_shared<RecentLogFindings>();
    run_current_thread(collect_recent_log_errors(std::move(folder), findings, {.clock = clock_, .row_limit = 2s}));
    FeedbackDiagnostics out;
    findings->abandon_into(out);
    return out;
  }

  test::TempDir temp_{"tavrin-feedback-logs"};
  test::ScopedEnv home_{"HOME", "/home/ada"};
  test::ScopedEnv user_{"USER", "ada"};
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(1'800'000'000));
};

TEST_F(FeedbackLogs, AppLogEntriesWrittenForFeedback) {
  const std::string area = "tavrin::feedback::asr-startup";
  write(logs() / "tavrin.log",
        line(600s, "WARN", area, "speech server could not start in /home/ada/models") +
            line(600s, "INFO", area, "info is not taken") + line(600s, "warn", area, "lower case is not taken") +
            line(960s, "ERROR", area, "too old") + line(-60s, "ERROR", area, "in the future") +
            line(60s, "ERROR", "tavrin::feedback::", "no area") +
            line(60s, "ERROR", "tavrin::feedback::" + std::string(101, 'a'), "long area") +
            line(60s, "ERROR", "tavrin::feedback::a/b", "slash") +
            line(60s, "ERROR", "tavrin::other", "other target") +
            line(60s, "ERROR", area, "holds {\"json\":1}") + line(60s, "ERROR", area, std::string(4097, 'x')) +
            line(60s, "ERROR", area, std::string(4096, 'y')));
  const FeedbackDiagnostics found = collect(profile());
  ASSERT_EQ(found.recent_errors.size(), 2u);
  EXPECT_EQ(found.recent_errors[0].source, "app/asr-startup");
  EXPECT_EQ(found.recent_errors[0].message, "speech server could not start in ~/models");
  EXPECT_EQ(found.recent_errors[1].message, std::string(299, 'y') + "…");
  EXPECT_TRUE(found.collection_errors.empty());
  EXPECT_FALSE(found.truncated);
}

// The stamp is read as a date and time that exist: a day its month lacks or an hour 24 makes no line.
TEST(AppLogLines, OnlyADateAndTimeThatExistMakeALine) {
  using std::chrono::sys_days, std::chrono::year, std::chrono::hours, std::chrono::seconds;
  struct Case {
    const char* stamp;
    std::optional<SystemTime> time;
  };
  const Case cases[] = {
      {"[2026-02-28][23:59:59]", sys_days{year{2026} / 2 / 28} + hours(23) + seconds(3599)},
      {"[2024-02-29][00:00:00]", sys_days{year{2024} / 2 / 29}},
      {"[2026-12-31][12:00:00]", sys_days{year{2026} / 12 / 31} + hours(12)},
      {"[2026-02-29][00:00:00]", std::nullopt},
      {"[2026-02-30][12:00:00]", std::nullopt},
      {"[2026-04-31][12:00:00]", std::nullopt},
      {"[2026-06-31][12:00:00]", std::nullopt},
      {"[1900-02-29][12:00:00]", std::nullopt},
      {"[2026-01-01][24:00:00]", std::nullopt},
      {"[2026-01-01][12:60:00]", std::nullopt},
      {"[2026-01-01][12:00:61]", std::nullopt},
      {"[2026-13-01][12:00:00]", std::nullopt},
      {"[2026-01-00][12:00:00]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    const std::string text = std::string(c.stamp) + "[tavrin::feedback::x][WARN] said";
    auto parsed = parse_app_log_line(text);
    ASSERT_EQ(parsed.has_value(), c.time.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->time, *c.time);
      EXPECT_EQ(parsed->message, "said");
    }
  }
}

TEST_F(FeedbackLogs, UnreadableLogsAndTheirCodes) {
  // No profile, no folder, a folder that is a link: only the probe's own code.
  EXPECT_EQ(collect(fail("Sign in before accessing personal data")).collection_errors,
            std::vector<std::string>{"recent_logs_unavailable"});
  fs::remove_all(logs());
  EXPECT_EQ(collect(profile()).collection_errors, std::vector<std::string>{"recent_logs_unavailable"});

  // A FIFO in the app log's place is refused at once, a folder too; a model log that is missing adds nothing.
  fs::create_directories(logs());
  ASSERT_EQ(::mkfifo((logs() / "tavrin.log").c_str(), 0600), 0);
  fs::create_directories(logs() / "llama-chat.log");
  const FeedbackDiagnostics found = collect(profile());
  EXPECT_EQ(found.collection_errors, (std::vector<std::string>{"app_logs_unavailable", "model/chat_logs_unavailable"}));
}

TEST_F(FeedbackLogs, TailsAndModelServerRuns) {
  // 40000 bytes: read from byte 7232 on, the cut line dropped; the oldest line read is inside the window.
  std::string app = line(100s, "INFO", "x", std::string(7300, 'a'));
  while (app.size() < 40000) app += line(100s, "INFO", "x", "filler");
  app.resize(40000 - 1);
  app += "\n";
  write(logs() / "tavrin.log", app);
  write(logs() / "llama-chat.log",
        "error: timed out\n=== chat started at a ===\nerror: out of memory\nerror: out of memory\nerror: http 503\n");
  written_ago(logs() / "llama-chat.log", 840s);
  write(logs() / "llama-embed.log", "error: timed out\n");
  written_ago(logs() / "llama-embed.log", 960s);  // not opened at all
  write(logs() / "llama-asr.log", "error: timed out\n");
  written_ago(logs() / "llama-asr.log", -60s);     // in the future
  const FeedbackDiagnostics found = collect(profile());
  EXPECT_TRUE(found.truncated);
  ASSERT_EQ(found.recent_errors.size(), 2u);
  EXPECT_EQ(found.recent_errors[0].source, "model/chat");
  EXPECT_EQ(found.recent_errors[0].message, "http_503");  // ascending byte order, each once
  EXPECT_EQ(found.recent_errors[1].message, "out_of_memory");
  EXPECT_TRUE(found.collection_errors.empty());

  // The same tail whose oldest line is older than the window: nothing before it can matter.
  std::string old_app = line(1000s, "INFO", "x", std::string(7300, 'a'));
  while (old_app.size() < 40000) old_app += line(1000s, "INFO", "x", "filler");
  write(logs() / "tavrin.log", old_app);
  EXPECT_FALSE(collect(profile()).truncated);
}

TEST(FeedbackAppLogLines, OnlyTimesOfTheCalendarParse) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> unix_seconds;  // none: the line is refused
  };
  const Case cases[] = {
      {"[2027-01-04][10:00:00][tavrin::x][WARN] m", 1'799'056'800},
      {"[2028-02-29][00:00:00][tavrin::x][WARN] m", 1'835'395'200},  // a leap year's last day of February
      {"[2027-02-29][00:00:00][tavrin::x][WARN] m", std::nullopt},
      {"[2027-02-30][10:00:00][tavrin::x][WARN] m", std::nullopt},
      {"[2027-04-31][10:00:00][tavrin::x][WARN] m", std::nullopt},
      {"[2027-01-04][24:00:00][tavrin::x][WARN] m", std::nullopt},
      {"[2027-01-04][10:00:00][tavrin::x][WARN]", std::nullopt},
      // The writer's form only: two digits always, no blanks.
      {"[2027-1-4][03:05:07][tavrin::x][WARN] m", std::nullopt},
      {"[2027-01-04][ 3:05:07][tavrin::x][WARN] m", std::nullopt},
      {"[2027-01-04][3:5:7][tavrin::x][WARN] m", std::nullopt},
      {"[ 2027-01-04][03:05:07][tavrin::x][WARN] m", std::nullopt},
      {"[2027-01- 4][03:05:07][tavrin::x][WARN] m", std::nullopt},
      {"[+2027-01-04][03:05:07][tavrin::x][WARN] m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = parse_app_log_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.unix_seconds.has_value());
    if (parsed) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parsed->time.time_since_epoch()).count(), *c.unix_seconds);
      EXPECT_EQ(parsed->target, "tavrin::x");
      EXPECT_EQ(parsed->level, "WARN");
      EXPECT_EQ(parsed->message, "m");
    }
  }
}

status::StatusGroup group_of(std::vector<status::StatusItem> items) { return {.id = "g", .items = std::move(items)}; }

TEST(FeedbackComponents, StatusItemsBecomeEntries) {
  const test::ScopedEnv home("HOME", "/home/ada");
  status::StatusItem db{.id = "app-db", .status = status::ItemStatus::error, .detail_code = "db_locked",
                        .error = "cannot open /home/ada/db", .version = std::string(100, 'v')};
  status::StatusItem chat{.id = "chat-server", .status = status::ItemStatus::warning, .detail_code = "has blank",
                          .error = "HTTP 503 timed out in /home/ada", .version = std::string(101, 'v')};
  status::StatusItem two_lines{.id = "tray", .status = status::ItemStatus::not_applicable, .error = "a\nb"};
  status::StatusItem unwanted{.id = "not-a-component", .status = status::ItemStatus::ok};
  const auto entries = collect_feedback_components({group_of({db, chat, unwanted}), group_of({two_lines, db})});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (FeedbackComponent{.id = "app-db", .status = "error", .version = std::string(100, 'v'),
                                           .detail_code = "db_locked", .error = "cannot open ~/db"}));
  EXPECT_EQ(entries[1], (FeedbackComponent{.id = "chat-server", .status = "warning", .error = "timeout, http_503"}));
  EXPECT_EQ(entries[2], (FeedbackComponent{.id = "tray", .status = "not_applicable"}));
  EXPECT_EQ(entries[3].id, "app-db");
  EXPECT_EQ(status::feature_group_component_ids().size(), 63u);
}

Task<std::optional<std::vector<status::StatusGroup>>> groups_after(AsyncEvent release,
                                                                   std::optional<std::vector<status::StatusGroup>> groups) {
  (void)co_await release.wait();
  co_return groups;
}

TEST(FeedbackDiagnosticsCollection, ProbesAndTheirCodes) {
  test::TempDir temp("tavrin-feedback-diagnostics");
  const fs::path profile = temp.path() / "profile";
  fs::create_directories(profile / "logs");
  std::ofstream(profile / "logs" / "tavrin.log") << "";
  auto services = [&](AsyncEvent status_release, std::optional<std::vector<status::StatusGroup>> groups,
                      std::optional<std::string> version) {
    DiagnosticsServices out;
    out.app_version = "0.2.26";
    out.architecture = "x86_64";
    out.status_report = [status_release, groups] { return groups_after(status_release, groups); };
    out.os_version = [version] { return version; };
    out.profile_folder = [profile] { return Result<fs::path>(profile); };
    out.clock = std::make_shared<test::ManualClock>();
    return out;
  };
  AsyncEvent released;
  released.set();
  const std::vector<status::StatusGroup> groups = {group_of({{.id = "app-db", .status = status::ItemStatus::ok}})};
  FeedbackDiagnostics all = run_current_thread(collect_feedback_diagnostics(services(released, groups, "6.1.0")));
  EXPECT_EQ(write_feedback_diagnostics(all).dump(),
            R"({"app_version":"0.2.26","os":"linux","os_version":"6.1.0","architecture":"x86_64",)"
            R"("components":[{"id":"app-db","status":"ok"}],"recent_errors":[],"collection_errors":[],"truncated":false})");

  AsyncEvent released_again;  // an event wakes one wait
  released_again.set();
  FeedbackDiagnostics none =
      run_current_thread(collect_feedback_diagnostics(services(released_again, std::nullopt, std::nullopt)));
  EXPECT_EQ(none.collection_errors, (std::vector<std::string>{"component_status_unavailable", "os_version_unavailable"}));
  EXPECT_EQ(none.os_version, "unknown");

  // The late probe goes on after the collection on a runtime that outlives it, as the application's does.
  Runtime runtime;
  runtime.start(1);
  AsyncEvent held;
  auto slow = services(held, groups, "6.1.0");
  slow.timings.status_limit = 20ms;
  slow.profile_folder = [] { return Result<fs::path>(fail("Sign in before accessing personal data")); };
  FeedbackDiagnostics late = test::run_on(runtime, collect_feedback_diagnostics(std::move(slow)));
  held.set();
  EXPECT_EQ(late.collection_errors, (std::vector<std::string>{"recent_logs_unavailable", "component_status_timed_out"}));
  EXPECT_TRUE(late.components.empty());
}

Task<std::optional<std::vector<status::StatusGroup>>> groups_at(std::shared_ptr<test::ManualClock> clock,
                                                                std::chrono::seconds after,
                                                                std::optional<std::vector<status::StatusGroup>> groups) {
  clock->advance(after);
  co_return groups;
}

// A probe whose answer came after its own limit is late even when a slower probe kept the collection
// waiting until after the answer was in.
TEST(FeedbackDiagnosticsCollection, AnAnswerAfterItsOwnLimitIsLate) {
  const std::vector<status::StatusGroup> groups = {group_of({{.id = "app-db", .status = status::ItemStatus::ok}})};
  auto services = [&](std::shared_ptr<test::ManualClock> clock) {
    DiagnosticsServices out;
    out.app_version = "0.2.26";
    out.architecture = "x86_64";
    out.status_report = [clock, groups] { return groups_at(clock, 0s, groups); };
    out.os_version = [] { return std::optional<std::string>("6.1.0"); };
    out.profile_folder = [] { return Result<fs::path>(fail("Sign in before accessing personal data")); };
    out.clock = clock;
    return out;
  };

  // The version query takes four seconds of its three.
  auto clock = std::make_shared<test::ManualClock>();
  DiagnosticsServices slow_version = services(clock);
  slow_version.os_version = [clock] {
    clock->advance(4s);
    return std::optional<std::string>("6.1.0");
  };
  FeedbackDiagnostics version_late = run_current_thread(collect_feedback_diagnostics(std::move(slow_version)));
  EXPECT_EQ(version_late.os_version, "unknown");
  EXPECT_EQ(version_late.collection_errors,
            (std::vector<std::string>{"recent_logs_unavailable", "os_version_unavailable"}));
  EXPECT_EQ(version_late.components.size(), 1u);

  // The status report takes sixteen seconds of its fifteen; the other probes have longer limits here.
  auto later_clock = std::make_shared<test::ManualClock>();
  DiagnosticsServices slow_status = services(later_clock);
  slow_status.status_report = [later_clock, groups] { return groups_at(later_clock, 16s, groups); };
  slow_status.timings.recent_logs_limit = 20s;
  slow_status.timings.os_version_limit = 20s;
  FeedbackDiagnostics status_late = run_current_thread(collect_feedback_diagnostics(std::move(slow_status)));
  EXPECT_TRUE(status_late.components.empty());
  EXPECT_EQ(status_late.collection_errors,
            (std::vector<std::string>{"recent_logs_unavailable", "component_status_timed_out"}));
  EXPECT_EQ(status_late.os_version, "6.1.0");
}

// A status report whose builder threw ended without a report: that is no time-out.
TEST(FeedbackDiagnosticsCollection, AStatusReportThatThrowsIsUnavailableNotLate) {
  DiagnosticsServices services;
  services.app_version = "0.2.26";
  services.architecture = "x86_64";
  services.status_report = []() -> Task<std::optional<std::vector<status::StatusGroup>>> {
    throw std::runtime_error("status state is gone");
    co_return std::nullopt;
  };
  services.os_version = [] { return std::optional<std::string>("6.1.0"); };
  services.profile_folder = [] { return Result<fs::path>(fail("Sign in before accessing personal data")); };
  services.clock = std::make_shared<test::ManualClock>();
  FeedbackDiagnostics collected = run_current_thread(collect_feedback_diagnostics(std::move(services)));
  EXPECT_TRUE(collected.components.empty());
  EXPECT_EQ(collected.collection_errors,
            (std::vector<std::string>{"recent_logs_unavailable", "component_status_unavailable"}));
  EXPECT_EQ(collected.os_version, "6.1.0");
}

TEST(FeedbackDiagnosticsCollection, TheSystemsVersionAsThreeNumbers) {
  auto version = system_os_version();
  ASSERT_TRUE(version);
  int dots = 0;
  for (char c : *version) {
    if (c == '.') {
      ++dots;
    } else {
      EXPECT_TRUE(c >= '0' && c <= '9') << *version;
    }
  }
  EXPECT_EQ(dots, 2) << *version;
  EXPECT_FALSE(system_architecture().empty());
}

}  // namespace
}  // namespace tavrin::feedback
