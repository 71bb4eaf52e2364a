#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "accounts/locale_catalogs.hpp"
#include "codex/alerts.hpp"
#include "codex/run.hpp"
#include "codex/workspace.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(CancelTarget, ThreadIdOrTheMessageIdsThreadPart) {
  using O = std::optional<std::string>;
  const struct {
    O thread_id, message_id, expected;
  } cases[] = {
      {"t-1", "thread-other-e5", "t-1"},
      {"", "thread-abc-e1700000000", "abc"},
      {std::nullopt, "thread-abc-def-e12", "abc-def"},
      {std::nullopt, "thread-a-eb-e12", "a-eb"},  // an id containing "-e" keeps it
      {std::nullopt, "thread-abc", std::nullopt},
      {std::nullopt, "thread--e12", std::nullopt},
      {std::nullopt, "message-abc-e1", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cancel_target_thread_id(c.thread_id, c.message_id), c.expected) << c.message_id.value_or("-");
  }
}

TEST(ScheduledRuns, ReplyFailureAndNotice) {
  EXPECT_EQ(join_agent_message_texts(json::parse(
                R"([{"type":"text","text":"a"},{"type":"reasoning","text":"r"},{"type":"text","text":""},{"type":"text","text":"b"}])")),
            "a\n\nb");
  EXPECT_EQ(join_agent_message_texts(json::array()), "");
  EXPECT_EQ(join_agent_message_texts(json::parse(R"([{"type":7,"text":"x"},{"type":null},{"type":"text","text":"c"}])")), "c");

  turn::TurnOutcome done{.status = turn::TurnStatus::completed};
  EXPECT_EQ(scheduled_turn_failure(done, std::nullopt), std::nullopt);
  EXPECT_EQ(scheduled_turn_failure(done, std::string("captured")), "captured");
  turn::TurnOutcome interrupted{.status = turn::TurnStatus::interrupted};
  EXPECT_EQ(scheduled_turn_failure(interrupted, std::nullopt), "The scheduled Codex turn did not complete");
  turn::TurnOutcome failed{.failure = "model refused", .status = turn::TurnStatus::failed};
  EXPECT_EQ(scheduled_turn_failure(failed, std::nullopt), "model refused");
  EXPECT_EQ(scheduled_turn_failure(TurnResult(fail("busy")), std::string("captured")), "busy");

  const struct {
    std::string failure, failure_class;
  } classes[] = {
      {"personal_sign_in_required: x", "personal_sign_in_required"}, {"Telegram send failed", "delivery"},
      {"Gateway Unavailable", "gateway"}, {"the turn timed out after 600 seconds", "timeout"},
      {"could not CONNECT", "network"}, {"Permission denied", "permission"}, {"odd", "unknown"}};
  for (const auto& c : classes) EXPECT_EQ(classify_run_failure(c.failure), c.failure_class) << c.failure;
  EXPECT_EQ(scheduled_failure_notice("Digest", "the turn timed out after 600 seconds", "en"),
            "Scheduled task \"Digest\" failed: The operation took too long. Please try again.");
}

struct RecordingSink : turn::RunChunkSink {
  std::vector<std::string> types;
  std::vector<std::string> turns;
  void push_chunk(turn::UiChunk chunk) override { types.push_back(chunk.value("type", "?")); }
  void turn_started(std::string turn_id) override { turns.push_back(turn_id); }
};

TEST(HeldChunks, HoldsInvisibleChunksUntilTheFirstVisibleOne) {
  auto inner = std::make_shared<RecordingSink>();
  HeldChunkSink held(*inner, turn::UiChunk{{"type", "data-history-reseeded"}});
  held.push_chunk({{"type", "start"}});
  held.push_chunk({{"type", "error"}});
  held.turn_started("turn-1");
  EXPECT_TRUE(inner->types.empty());
  EXPECT_EQ(inner->turns, std::vector<std::string>{"turn-1"});
  EXPECT_FALSE(held.holding_ended());
  held.push_chunk({{"type", "text-start"}});
  held.push_chunk({{"type", "start-step"}});
  EXPECT_TRUE(held.holding_ended());
  EXPECT_EQ(inner->types, (std::vector<std::string>{"start", "error", "data-history-reseeded", "text-start", "start-step"}));

  auto flushed = std::make_shared<RecordingSink>();
  HeldChunkSink flush_me(*flushed, turn::UiChunk{{"type", "prefix"}});
  flush_me.push_chunk({{"type", "start"}});
  flush_me.flush();
  flush_me.push_chunk({{"type", "finish"}});
  EXPECT_EQ(flushed->types, (std::vector<std::string>{"start", "finish"})) << "the prefix is dropped by a flush";

  auto discarded = std::make_shared<RecordingSink>();
  HeldChunkSink discard_me(*discarded);
  discard_me.push_chunk({{"type", "error"}});
  discard_me.discard();
  EXPECT_TRUE(discarded->types.empty());
}

TEST(Workspace, GivenFolderOrArtifactsFolder) {
  test::TempDir temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  std::ofstream(work / "bin.dat") << std::string("\xff\xfe", 2);

  EXPECT_EQ(resolve_run_workspace("t", "  " + work.string() + "  "), fs::canonical(work));
  auto file = resolve_run_workspace("t", (work / "bin.dat").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "workspace folder does not exist: " + (work / "bin.dat").string());
  fs::create_directory_symlink(work, temp.path() / "linked");
  EXPECT_FALSE(resolve_run_workspace("t", (temp.path() / "linked").string()));
}

// A blank workspace is no workspace: the run works in the chat's own artifacts folder, made when missing.
TEST(Workspace, NoneOrBlankMeansTheChatsArtifactsFolder) {
  test::TempDir temp;
  test::ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  (void)platform::set_account_context("tester");
  Result<fs::path> profile = platform::current_profile_dir();
  ASSERT_TRUE(profile) << profile.error().what();
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    Result<fs::path> folder = resolve_run_workspace("chat/1", blank);
    ASSERT_TRUE(folder) << folder.error().what();
    EXPECT_EQ(*folder, fs::canonical(*profile / "chats" / "chat_1" / "artifacts"));
  }
}

TEST(FeatureAlerts, ThrottledPerWayOfTelling) {
  using namespace std::chrono_literals;
  struct Seen {
    bool looking = true;
    std::vector<std::string> events;
    std::vector<std::string> notes;
  };
  auto seen = std::make_shared<Seen>();
  const std::string key = "throttle-test-feature";
  const SteadyTime t0 = std::chrono::steady_clock::now();
  FeatureBrokenAlerts alerts;
  alerts.report_at(key, "T", "B", t0);  // before a presenter: nothing, nothing stored
  auto presenter = std::make_shared<FeatureAlertPresenter>();
  presenter->user_is_looking = [seen] { return seen->looking; };
  presenter->emit = [seen](std::string_view event, const nlohmann::ordered_json& payload) {
    seen->events.push_back(std::string(event) + " " + payload.dump());
  };
  presenter->notify = [seen](std::string_view title, std::string_view body) {
    seen->notes.push_back(std::string(title) + "|" + std::string(body));
  };
  alerts.set_presenter(presenter);

  alerts.report_at(key, "T", "B", t0);
  alerts.report_at(key, "T", "B", t0 + 5s);
  ASSERT_EQ(seen->events.size(), 1U);
  EXPECT_EQ(seen->events[0], R"(status:feature-broken {"feature":"throttle-test-feature","title":"T","body":"B"})");
  seen->looking = false;
  alerts.report_at(key, "T", "B", t0 + 20s);
  EXPECT_EQ(seen->notes, std::vector<std::string>{"T|B"});
  seen->looking = true;
  alerts.report_at(key, "T", "B", t0 + 599s);
  EXPECT_EQ(seen->events.size(), 1U);
  alerts.report_at(key, "T", "B", t0 + 601s);
  EXPECT_EQ(seen->events.size(), 2U);
  alerts.report_at(key, "T", "B", t0 + 901s);
  EXPECT_EQ(seen->events.size(), 2U);
  alerts.clear(key);
  alerts.report_at(key, "T", "B", t0 + 902s);
  EXPECT_EQ(seen->events.size(), 3U);
}

// The alert reaches the user as a notification in the interface language: its title and its body both.
TEST(FeatureAlerts, TheChatRuntimeAlertIsTranslatedWhole) {
  for (std::string_view code : accounts::kCatalogLocales) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(accounts::ui_catalog_text(code, kChatRuntimeTitle));
    EXPECT_TRUE(accounts::ui_catalog_text(code, kChatRuntimeBody));
  }
}

}  // namespace
}  // namespace tavrin::codex

#include "codex/thread.hpp"

namespace tavrin::codex {
namespace {

TEST(ThreadSettings, ApprovalModesAndPolicyValues) {
  const struct {
    std::string mode;
    std::string policy;
    bool auto_reviewer;
    SandboxMode sandbox;
  } cases[] = {{"ask-for-approval", "\"on-request\"", false, SandboxMode::workspace_write},
               {"approve-for-me", "\"on-request\"", true, SandboxMode::workspace_write},
               {"full-access", "\"never\"", false, SandboxMode::danger_full_access}};
  for (const auto& c : cases) {
    CodexThreadSettings settings{.sandbox = SandboxMode::read_only};
    ASSERT_TRUE(apply_approval_mode(c.mode, settings)) << c.mode;
    EXPECT_EQ(approval_policy_value(settings.approval_policy).dump(), c.policy);
    EXPECT_EQ(settings.auto_reviewer, c.auto_reviewer);
    EXPECT_EQ(settings.sandbox, c.sandbox);
  }
  CodexThreadSettings settings;
  auto refused = apply_approval_mode("Full-Access", settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Select a supported action approval mode before sending a message.");
  ApprovalPolicy granular{ApprovalPolicy::Kind::granular, GranularApproval{.sandbox_approval = true, .rules = false,
                                                                           .skill_approval = true,
                                                                           .request_permissions = false,
                                                                           .mcp_elicitations = true}};
  EXPECT_EQ(approval_policy_value(granular).dump(),
            R"({"granular":{"sandbox_approval":true,"rules":false,"skill_approval":true,"request_permissions":false,"mcp_elicitations":true}})");
  EXPECT_EQ(sandbox_policy_type(SandboxMode::danger_full_access), "dangerFullAccess");
}

TEST(ThreadSettings, RoutingTargetHeader) {
  const struct {
    const char* choice;
    std::optional<std::string> header;
  } cases[] = {
      {R"({"kind":"model","providerId":"openai","modelId":"gpt-5"})", "openai:gpt-5"},
      {R"({"kind":"strategy","strategyId":"fast","reasoningEffort":"high"})", "strategy:fast"},
      {R"({"kind":"model","providerId":"","modelId":"m"})", std::nullopt},
      {R"({"kind":"Model","providerId":"p","modelId":"m"})", std::nullopt},
      {R"({"kind":"strategy","strategyId":3})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const json choice = json::parse(c.choice);
    EXPECT_EQ(routing_target_header(&choice), c.header) << c.choice;
  }
  EXPECT_EQ(routing_target_header(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavrin::codex

#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

TEST(ThreadSettings, StartParamsModelAndRoutingHeaders) {
  CodexThreadSettings settings{.cwd = "/nowhere", .no_workspace = true, .offer_dynamic_tools = false};
  EXPECT_EQ(thread_start_params(settings, "chat-1").dump(),
            R"({"cwd":"/nowhere","approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":"workspace-write","config":{"project_root_markers":[]}})");
  settings.no_workspace = false;
  settings.offer_dynamic_tools = true;
  settings.routing_target = "openai:gpt-5";
  auto params = thread_start_params(settings, "chat-1");
  EXPECT_EQ(params["model"], "strategy:auto");
  EXPECT_EQ(params["dynamicTools"][0]["name"], "rerod_call");
  std::vector<std::string> members;
  for (const auto& [key, value] : params["dynamicTools"][0].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema"})) << "the tool's three members";
  EXPECT_EQ(params["config"].dump(),
            R"({"model_providers.tavrin.http_headers":{"x-tavrin-routing-target":"openai:gpt-5","x-tavrin-thread-id":"chat-1"}})");
  for (const char* unchanged : {"strategy:", ":x", "plain"}) {
    settings.routing_target = unchanged;
    EXPECT_EQ(requested_model_value(settings), unchanged);
  }
  settings.routing_target.reset();
  EXPECT_EQ(effective_thread_model(settings, json{{"model", "gpt-x"}}), "gpt-x");
  EXPECT_EQ(effective_thread_model(settings, json{{"model", "  "}}), "strategy:auto");
  EXPECT_EQ(effective_thread_model(settings, json{{"model", "\u00a0\u3000"}}), "strategy:auto");
  EXPECT_EQ(effective_thread_model(settings, json{{"model", " gpt-x "}}), " gpt-x ") << "used as reported, not trimmed";
  EXPECT_EQ(started_thread_id(json::parse(R"({"thread":{"id":"t-1"}})")), "t-1");
  EXPECT_EQ(started_thread_id(json::parse(R"({"thread":{"id":""}})")), std::nullopt);
}

TEST(ThreadSettings, ProjectRootMarkersOnlyWhenTheHomeIsTheRepository) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  const auto project = home.path() / "work" / "app";
  std::filesystem::create_directories(project);
  const auto markers = [](const std::filesystem::path& cwd) {
    return thread_start_params(CodexThreadSettings{.cwd = cwd.string(), .offer_dynamic_tools = false}, "c")
        .contains("config");
  };
  EXPECT_FALSE(markers(project)) << "no repository at all";
  std::filesystem::create_directory(home.path() / ".git");
  EXPECT_TRUE(markers(project));
  EXPECT_FALSE(markers(home.path())) << "the home itself";
  std::ofstream(home.path() / "work" / ".git") << "gitdir: elsewhere";
  EXPECT_FALSE(markers(project)) << "a repository below the home";
}

TEST(ThreadSettings, AppliedSettingsCheck) {
  CodexThreadSettings settings;
  const std::string refused = "Codex did not apply the requested action approval settings; the turn was not started.";
  const struct {
    const char* reported;
    bool ok;
  } cases[] = {
      {R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"workspaceWrite","networkAccess":false}})", true},
      {R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"workspaceWrite"}})", false},
      {R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"workspaceWrite","networkAccess":true}})", false},
      {R"({"approvalPolicy":"never","approvalsReviewer":"user","sandbox":{"type":"workspaceWrite","networkAccess":false}})", false},
      {R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review","sandbox":{"type":"workspaceWrite","networkAccess":false}})", false},
      {R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"readOnly"}})", false},
  };
  for (const auto& c : cases) {
    Status checked = check_applied_approval_settings(settings, json::parse(c.reported));
    EXPECT_EQ(checked.has_value(), c.ok) << c.reported;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), refused);
    }
  }
  settings.sandbox = SandboxMode::danger_full_access;
  settings.approval_policy = ApprovalPolicy{ApprovalPolicy::Kind::never};
  EXPECT_TRUE(check_applied_approval_settings(
      settings, json::parse(R"({"approvalPolicy":"never","approvalsReviewer":"user","sandbox":{"type":"dangerFullAccess"}})")));
  EXPECT_EQ(thread_sandbox_policy(SandboxMode::workspace_write).dump(),
            R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})");
}

}  // namespace
}  // namespace tavrin::codex
