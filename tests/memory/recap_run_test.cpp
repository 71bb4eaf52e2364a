// The daily recap run with its neighbours faked: injected capture hits and meetings, a completion that
// answers or fails as the chat upstream would, and the page landing in a real vault with its index.
#include "memory/vault/jobs/recap_run.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/routing/decision.hpp"
#include "recap_world.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

namespace fs = std::filesystem;
using models::routing::RoutedCompletionError;
using Reply = std::expected<nlohmann::json, RoutedCompletionError>;

constexpr const char* kDate = "2026-03-08";
constexpr const char* kStart = "2026-03-08T03:00:00-05:00";
constexpr const char* kEnd = "2026-03-09T03:00:00-04:00";

TimelineHit hit(const char* source, std::int64_t id, const char* timestamp, const char* app, const char* text) {
  return {id, timestamp, app, "Window", text, source, std::nullopt};
}

Reply status_failure(std::uint16_t status) {
  RoutedCompletionError error{.kind = RoutedCompletionError::Kind::backend, .text = {}, .backend = {}};
  error.backend = {.message = "upstream answered " + std::to_string(status),
                   .elapsed = {},
                   .status = status,
                   .kind = models::providers::BackendError::Kind::http_status};
  return std::unexpected(error);
}
Reply unconfirmed() {
  return std::unexpected(RoutedCompletionError{.kind = RoutedCompletionError::Kind::managed_unconfirmed, .text = {}, .backend = {}});
}
Reply answer(const char* content) { return nlohmann::json{{"role", "assistant"}, {"content", content}}; }

class TimelineRecapRun : public testing::RecapWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_memory());
    // Another suite of this program may have signed in first: the account is set once per process.
    marker_ = temp() / "data/Tavrin/profiles" / platform::current_account_id().value() / "data/pending-timeline-recap.txt";
  }

  // Hits by sub-window (by its start bound); the model answers in turn from `replies`.
  RecapServices services(std::vector<std::vector<TimelineHit>> by_window, std::vector<Reply> replies) {
    auto windows = std::make_shared<std::vector<std::vector<TimelineHit>>>(std::move(by_window));
    auto calls = std::make_shared<std::size_t>(0);
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    RecapServices s;
    s.search_timeline = [windows, calls](std::string, std::string, std::uint32_t limit) -> Task<Result<std::vector<TimelineHit>>> {
      EXPECT_EQ(limit, 4u);
      const std::size_t i = (*calls)++;
      co_return i < windows->size() ? (*windows)[i] : std::vector<TimelineHit>();
    };
    s.complete = [this, shared](std::string operation, nlohmann::json body) -> Task<Reply> {
      EXPECT_EQ(operation, "timeline-recap");
      bodies_.push_back(body);
      if (consent_epoch_) ++*consent_epoch_;
      const std::size_t i = bodies_.size() - 1;
      co_return i < shared->size() ? (*shared)[i] : shared->back();
    };
    // The consent epoch moves on with every request: the result is reported under the one taken before.
    s.consent_snapshot = [this] { return consent_epoch_; };
    s.report_unattended = [this](std::uint64_t epoch, std::string kind, bool sign_in) {
      reports_.push_back(kind + (sign_in ? ":sign-in" : ":other") + "@" + std::to_string(epoch));
    };
    s.retry_pause = [this]() -> Task<void> {
      ++pauses_;
      co_return;
    };
    return s;
  }

  Status run(std::optional<std::string> target, RecapServices s) {
    ::testing::internal::CaptureStderr();
    Status ran = run_current_thread(run_timeline_recap(std::move(target), vault(), kDate, kStart, kEnd, std::move(s)));
    log_ = ::testing::internal::GetCapturedStderr();
    return ran;
  }
  std::optional<std::string> page() { return read_file(root() / "daily-recap-2026-03-08.md").value_or(""); }

  fs::path marker_;
  std::vector<nlohmann::json> bodies_;
  std::vector<std::string> reports_;
  std::optional<std::uint64_t> consent_epoch_ = 7;
  int pauses_ = 0;
  std::string log_;
};

const std::vector<std::vector<TimelineHit>> kDay = {
    // A frame's accessibility and screen text are one sample; two samples per sub-window at most, so
    // the oldest hit here is left out.
    {hit("a11y", 1, "2026-03-08T09:00:02Z", "Editor", "plan the launch"), hit("ocr", 1, "2026-03-08T09:00:02Z", "Editor", "x"),
     hit("audio", 2, "2026-03-08T09:00:01Z", "Zoom", "hello"), hit("audio", 3, "2026-03-08T09:00:00Z", "Zoom", "later")},
    // A hit on the shared bound comes back from the next sub-window too.
    {hit("audio", 2, "2026-03-08T09:00:01Z", "Zoom", "hello"), hit("ui_event", 4, "2026-03-08T08:00:00Z", "Browser", "click")},
};

TEST_F(TimelineRecapRun, ADayWithoutActivityWritesNothing) {
  ASSERT_TRUE(run(std::nullopt, services({}, {answer("unused")})));
  EXPECT_EQ(log_, "memory::recap no activity for 2026-03-08; no page written\n");
  EXPECT_TRUE(bodies_.empty());
  EXPECT_FALSE(fs::exists(root() / "daily-recap-2026-03-08.md"));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(TimelineRecapRun, TheAnswerBecomesThePageInTheVault) {
  ASSERT_TRUE(run("local:gemma-4-e4b", services(kDay, {answer("  ## Monday\n\n- shipped the plan  ")}))) << log_;
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(bodies_[0]["model"], "local:gemma-4-e4b");
  EXPECT_EQ(bodies_[0]["max_tokens"], 1200);
  const std::string evidence = bodies_[0]["messages"][1]["content"];
  EXPECT_NE(evidence.find("Time machine day: 2026-03-08\nBounds: " + std::string(kStart) + " to " + kEnd + "\n\nMeetings:\n\n"
                          "Representative screen/activity samples (chronological across the day):\n"
                          "- [2026-03-08T08:00:00Z] ui_event / Browser / Window: click\n"
                          "- [2026-03-08T09:00:01Z] audio / Zoom / Window: hello\n"
                          "- [2026-03-08T09:00:02Z] a11y / Editor / Window: plan the launch\n"),
            std::string::npos)
      << evidence;
  EXPECT_EQ(page(), "---\nkind: daily-recap\ntags:\n  - timeline\n  - daily-recap\ntitle: Daily recap 2026-03-08\n---\n"
                    "## Monday\n\n- shipped the plan\n");
  EXPECT_EQ(text("SELECT title FROM pages WHERE slug = 'daily-recap-2026-03-08'"), "Daily recap 2026-03-08");
  EXPECT_NE(log_.find("memory::recap wrote daily-recap-2026-03-08\n"), std::string::npos) << log_;
  EXPECT_FALSE(fs::exists(marker_)) << "a local target never touches the marker";
  EXPECT_TRUE(reports_.empty());

  // A second run replaces the page; a blank answer gives the fallback body.
  ASSERT_TRUE(run("local:gemma-4-e4b", services(kDay, {answer(" \n ")})));
  EXPECT_NE(page()->find("but the local model did not return a usable summary.\n\n- Captured activity samples: 3\n"
                         "- Meetings: 0\n- Apps seen: Browser, Editor, Zoom\n"),
            std::string::npos)
      << *page();
}

TEST_F(TimelineRecapRun, TransientFailuresAreRetriedElevenTimesThenTheRunFails) {
  ASSERT_FALSE(fs::exists(marker_));
  Status ran = run(std::nullopt, services(kDay, {status_failure(503)}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().what(), "generate Time machine recap: upstream answered 503");
  EXPECT_EQ(bodies_.size(), 12u);
  EXPECT_EQ(pauses_, 11);
  EXPECT_EQ(bodies_[0]["model"], "strategy:auto");
  EXPECT_NE(log_.find("memory::recap generation failed, retrying (11/12): upstream answered 503\n"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("(12/12)"), std::string::npos) << log_;
  EXPECT_FALSE(fs::exists(marker_)) << "a definite failure clears the marker";
  EXPECT_FALSE(fs::exists(root() / "daily-recap-2026-03-08.md"));
  EXPECT_TRUE(reports_.empty()) << "only maker-cloud targets report";

  bodies_.clear();
  pauses_ = 0;
  ran = run("acme:up-model", services(kDay, {status_failure(404)}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(pauses_, 0);

  // A retry that then succeeds writes the answer.
  bodies_.clear();
  ASSERT_TRUE(run("acme:up-model", services(kDay, {status_failure(429), answer("Recovered.")})));
  EXPECT_EQ(bodies_.size(), 2u);
  EXPECT_NE(page()->find("Recovered."), std::string::npos);
}

TEST_F(TimelineRecapRun, AMakerCloudRecapIsAskedForAtMostOnceADay) {
  // The request's fate is unknown: no retry, the fallback page, and the day's marker stays.
  ASSERT_TRUE(run("tavrin:auto", services(kDay, {unconfirmed()}))) << log_;
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(read_file(marker_).value_or(""), kDate);
  EXPECT_NE(page()->find("did not return a usable summary"), std::string::npos);
  EXPECT_EQ(reports_, (std::vector<std::string>{"timeline_recap:other@7"}));

  // The same day again: no model call, the fallback page again, nothing reported.
  ASSERT_TRUE(run("tavrin:auto", services(kDay, {answer("never asked")})));
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_NE(page()->find("did not return a usable summary"), std::string::npos);
  EXPECT_EQ(reports_.size(), 1u);

  // A refusal that asks to sign in is definite: reported as such, and the marker goes.
  ASSERT_TRUE(atomic_write_file(marker_, std::string_view("2026-03-07")));
  auto refused = std::unexpected(RoutedCompletionError{.kind = RoutedCompletionError::Kind::routing,
                                                       .text = "personal_sign_in_required: Sign in to use Tavrin cloud",
                                                       .backend = {}});
  ASSERT_FALSE(run("tavrin:auto", services(kDay, {Reply(refused)})));
  EXPECT_EQ(reports_.back(), "timeline_recap:sign-in@8");
  EXPECT_FALSE(fs::exists(marker_));

  // Without a snapshot (analytics off, or not full consent, as the recap began) nothing is reported.
  consent_epoch_.reset();
  ASSERT_TRUE(atomic_write_file(marker_, std::string_view("2026-03-07")));
  ASSERT_TRUE(run("tavrin:auto", services(kDay, {answer("Fine.")})));
  EXPECT_EQ(reports_.size(), 2u);
}

// The routed completion itself against a chat upstream on loopback: two busy answers, then the recap.
TEST_F(TimelineRecapRun, ThroughAChatUpstreamBusyAnswersAreRetried) {
  auto upstream = std::make_shared<tavrin::test::FakeHttpServer>();
  auto served = std::make_shared<std::atomic<int>>(0);
  upstream->on("POST", "/v1/chat/completions", [served](const tavrin::test::RecordedRequest&) {
    if (++*served <= 2) return tavrin::test::FakeReply{.status = 503, .body = R"({"error":{"message":"busy"}})"};
    return tavrin::test::FakeReply{
        .headers = {{"Content-Type", "text/event-stream"}},
        .chunks = {"data: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{\"content\":\"## Sunday\\n- wrote the plan\"}}]}\n\n"
                   "data: [DONE]\n\n"}};
  });
  RecapServices s = services(kDay, {});
  s.complete = [upstream](std::string operation, nlohmann::json body) -> Task<Reply> {
    models::routing::RoutedRequest decision;
    decision.backend = models::routing::ProviderBackend{upstream->url("/v1"), "up-model", "sk-up", std::nullopt, false};
    decision.provider_id = "acme";
    decision.model = "up-model";
    decision.requested_model = body["model"];
    decision.routing_method = "explicit";
    decision.operation = operation;
    decision.messages = body["messages"];
    decision.settings = {{"temperature", body["temperature"]}, {"max_tokens", body["max_tokens"]}};
    auto outcome = co_await models::routing::run_main_app_completion(std::move(decision), std::nullopt);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return outcome->first;
  };
  ASSERT_TRUE(run("acme:up-model", std::move(s))) << log_;
  EXPECT_EQ(served->load(), 3);
  EXPECT_EQ(pauses_, 2);
  EXPECT_NE(log_.find("memory::recap generation failed, retrying (2/12): cloud_error_503: busy\n"), std::string::npos) << log_;
  const auto sent = nlohmann::json::parse(upstream->requests().at(2).body);
  EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("a11y / Editor / Window: plan the launch"),
            std::string::npos);
  EXPECT_TRUE(page()->ends_with("---\n## Sunday\n- wrote the plan\n")) << *page();
}

TEST(RecapEvidence, SubWindowsShareTheirBoundsAndRefuseBadWindows) {
  auto windows = split_recap_window("2026-03-08T03:00:00-05:00", "2026-03-08T03:00:00.007-05:00", 3);
  ASSERT_TRUE(windows) << windows.error().what();
  EXPECT_EQ(*windows, (std::vector<std::pair<std::string, std::string>>{
                          {"2026-03-08T08:00:00+00:00", "2026-03-08T08:00:00.002+00:00"},
                          {"2026-03-08T08:00:00.002+00:00", "2026-03-08T08:00:00.004+00:00"},
                          {"2026-03-08T08:00:00.004+00:00", "2026-03-08T08:00:00.007+00:00"}}));
  struct Case {
    const char* start;
    const char* end;
    std::size_t count;
    const char* error;
  } cases[] = {
      {kStart, kEnd, 0, "Time machine recap bucket count must be positive"},
      {"yesterday", kEnd, 24, "parse Time machine recap start: "},
      {kStart, "", 24, "parse Time machine recap end: "},
      {kEnd, kStart, 24, "Time machine recap window must end after it starts"},
      {kStart, kStart, 24, "Time machine recap window must end after it starts"},
  };
  for (const auto& c : cases) {
    auto refused = split_recap_window(c.start, c.end, c.count);
    ASSERT_FALSE(refused) << c.start;
    EXPECT_TRUE(refused.error().what().starts_with(c.error)) << refused.error().what();
  }
}

TEST(RecapEvidence, MeetingsShowTwentySpreadSegmentsAndBlocksAreCutOnCharacters) {
  MeetingTranscripts transcripts;
  for (int i = 0; i < 100; ++i) transcripts[7].push_back({"t" + std::to_string(i), "mic", "word"});
  const std::string block =
      format_meeting_block({7, "Zoom", std::nullopt, "2026-03-08T10:00:00Z", std::nullopt}, transcripts);
  std::string expected = "- Zoom: Untitled meeting (2026-03-08T10:00:00Z to unknown end)\n";
  for (int i : {0, 5, 10, 15, 20, 26, 31, 36, 41, 46, 52, 57, 62, 67, 72, 78, 83, 88, 93, 99}) {
    expected += "  - [t" + std::to_string(i) + "] mic: word\n";
  }
  EXPECT_EQ(block, expected);

  struct Case {
    std::vector<std::string> blocks;
    std::size_t budget;
    const char* out;
  } cases[] = {
      {{"abc", "de"}, 5, "abcde"},
      // Share 5: cut without the marker, never inside "é".
      {{"abcdé", "xyzxyzxyz"}, 10, "abcdxyzxy"},
      // Share 10: cut at byte 4 and the marker.
      {{"0123456789ABCDEFGHIJ", "short"}, 20, "0123  ...\nshort"},
      {{"a", "b", "c"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    fit_blocks_to_budget(text, c.blocks, c.budget);
    EXPECT_EQ(text, c.out);
  }
  EXPECT_EQ(format_capture_line({1, "t", std::nullopt, std::nullopt, std::nullopt, "ocr", std::nullopt}),
            "- [t] ocr / unknown app / unknown window: \n");
  // Bytes that are no UTF-8 never reach the JSON request.
  EXPECT_EQ(format_capture_line({1, "t", "A\xff", "W", "caf\xc3", "ocr", std::nullopt}),
            "- [t] ocr / A\xef\xbf\xbd / W: caf\xef\xbf\xbd\n");
  std::string many;
  for (int i = 0; i < 90; ++i) many += " w" + std::to_string(i) + "\t";
  const std::string line = format_capture_line({1, "t", "A", "W", many, "audio", std::nullopt});
  EXPECT_TRUE(line.ends_with(" w78 w79\n")) << line;
}

TEST(RecapEvidence, TheFallbackNamesTwelveAppsInByteOrder) {
  std::vector<TimelineHit> samples;
  for (char c = 'N'; c >= 'A'; --c) samples.push_back({0, "t", std::string(1, c), std::nullopt, std::nullopt, "ocr", std::nullopt});
  samples.push_back({0, "t", std::nullopt, std::nullopt, std::nullopt, "ocr", std::nullopt});
  EXPECT_TRUE(fallback_recap_body(kDate, samples, 2).ends_with(
      "- Captured activity samples: 15\n- Meetings: 2\n- Apps seen: A, B, C, D, E, F, G, H, I, J, K, L\n"));
  EXPECT_TRUE(fallback_recap_body(kDate, {}, 1).ends_with("- Apps seen: No app activity was captured.\n"));
}

}  // namespace
}  // namespace tavrin::memory::vault::jobs
