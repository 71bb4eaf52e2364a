// The parts every status item passes through: cell judgement, items and their JSON, error confirmation,
// text redaction and the feature groups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/groups.hpp"
#include "status/items.hpp"
#include "status/redaction.hpp"
#include "status_cells/cells.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::status {
namespace {

using namespace std::chrono_literals;
using Health = CellHealth::Kind;
using test::ManualClock;

TEST(StatusCells, JudgementTakesErrorsThenHeartbeatAge) {
  const std::uint64_t now = 100'000'000'000;
  const auto window = std::chrono::milliseconds(kCellErrorWindow);
  struct Case {
    const char* name;
    StatusCell cell;
    std::optional<std::chrono::milliseconds> max_age;
    Health expected;
  };
  const std::vector<Case> cases = {
      {"never recorded", {}, 120s, Health::never_started},
      {"error then a later success", {StatusCellError{now - 10, "x"}, now - 5, now - 5}, std::nullopt, Health::healthy},
      {"error and success in one millisecond", {StatusCellError{now - 5, "x"}, now - 5, now - 5}, std::nullopt, Health::error},
      {"error exactly as old as the window", {StatusCellError{now - 86'400'000, "x"}, now - 86'400'000, 0}, std::nullopt,
       Health::error},
      {"error one millisecond older", {StatusCellError{now - 86'400'001, "x"}, now - 86'400'001, 0}, std::nullopt,
       Health::healthy},
      {"old error, stale by its heartbeat", {StatusCellError{now - 86'400'001, "x"}, now - 86'400'001, 0}, 120s, Health::stale},
      {"heartbeat exactly the max age", {std::nullopt, now - 120'000, 0}, 120s, Health::healthy},
      {"heartbeat a millisecond older", {std::nullopt, now - 120'001, 0}, 120s, Health::stale},
      {"clock set back", {StatusCellError{now + 5'000, "later"}, now + 5'000, 0}, 1s, Health::error},
      {"empty error text still counts", {StatusCellError{now, ""}, now, 0}, std::nullopt, Health::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_status_cell(c.cell, now, c.max_age, window).kind, c.expected);
  }
  EXPECT_EQ(judge_status_cell({std::nullopt, now - 120'001, 0}, now, 120s, window).stale_age, 120'001ms);
}

TEST(StatusCells, RecordsKeepTheirFieldsAndCutErrorsAtACharacterBoundary) {
  auto clock = std::make_shared<ManualClock>(ManualClock::at_unix_millis(1'000'000'000));
  StatusCells cells(clock);
  cells.record_error("cells-test", std::string(999, 'a') + "\xC3\xA9");  // 1001 bytes
  EXPECT_EQ(cells.snapshot("cells-test").last_error->message, std::string(999, 'a'));
  EXPECT_EQ(cells.snapshot("cells-test").heartbeat_ms, 1'000'000'000u);
  cells.record_error("cells-test", std::string(1000, 'b') + "c");
  EXPECT_EQ(cells.snapshot("cells-test").last_error->message, std::string(1000, 'b'));
  clock->advance(1ms);
  cells.record_ok("cells-test");
  EXPECT_EQ(cells.health("cells-test", std::nullopt, kCellErrorWindow).kind, Health::healthy)
      << "a later success outweighs the error";
  EXPECT_TRUE(cells.snapshot("cells-test").last_error) << "the error stays stored";
  cells.record_error("cells-test", "again");
  EXPECT_EQ(cells.health("cells-test", std::nullopt, kCellErrorWindow).error, "again");
  EXPECT_FALSE(cells.cell("never-recorded"));
}

TEST(StatusItems, SerialiseAllTwelveMembersInOrder) {
  StatusItem item = status_item("chat-server", "Chat model server", ItemStatus::ok, "The server is responding.",
                                "server_ok", std::nullopt, std::nullopt);
  EXPECT_EQ(to_json(item).dump(),
            R"({"id":"chat-server","label":"Chat model server","status":"ok","detail":"The server is responding.",)"
            R"("detail_code":"server_ok","detail_args":null,"error":null,"fix":null,"version":null,)"
            R"("visibility":"primary","attention":false,"required":false})");
  item.fix = FixAction::open_settings("on-device-ai");
  EXPECT_EQ(to_json(item)["fix"].dump(), R"({"type":"open_settings","value":"on-device-ai"})");
  EXPECT_EQ(to_json(FixAction::open_logs()).dump(), R"({"type":"open_logs"})");

  item.version = "v1";
  const StatusItem issue = set_status_issue(item, "Defaults in use.", "config_default");
  EXPECT_EQ(issue.status, ItemStatus::warning);
  EXPECT_EQ(issue.fix, item.fix);
  EXPECT_EQ(issue.version, "v1");
  EXPECT_EQ(add_expected_path_detail(item, "/m/model.gguf").error, std::nullopt) << "ok items stay as they are";
  EXPECT_EQ(add_expected_path_detail(issue, "/m/model.gguf").error, "expected at /m/model.gguf");
  StatusItem failed = issue;
  failed.error = "boom";
  EXPECT_EQ(add_expected_path_detail(failed, "/m/x").error, "boom | expected at /m/x");
}

// Where a model file was expected is shown as the path it is, the home folder and user name included, so
// that the file can be put there by hand.
TEST(StatusItems, TheExpectedPathIsShownAsItIs) {
  const test::ScopedEnv profile("USERPROFILE", std::nullopt);
  const test::ScopedEnv home("HOME", std::string("/home/tester"));
  const test::ScopedEnv user("USERNAME", std::nullopt);
  const test::ScopedEnv login("USER", std::string("tester"));
  StatusItem item = status_item("chat-model", "Chat model", ItemStatus::missing, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt);
  EXPECT_EQ(add_expected_path_detail(item, "/home/tester/.local/share/Tavrin/models/chat.gguf").error,
            "expected at /home/tester/.local/share/Tavrin/models/chat.gguf");
  EXPECT_EQ(add_expected_path_detail(item, "/srv/tester/models/chat.gguf").error,
            "expected at /srv/tester/models/chat.gguf");
  item.error = "read failed";
  EXPECT_EQ(add_expected_path_detail(item, "/home/tester/m.gguf").error, "read failed | expected at /home/tester/m.gguf");
}

TEST(StatusItems, AnErrorIsConfirmedOnlyBySightingsAMinuteApart) {
  IssueConfirmations confirmations;
  std::uint64_t now_ms = 1'000'000'000;
  auto report = [&](ItemStatus status) {
    std::vector<StatusItem> items{status_item("router", "Local router", status, std::nullopt, "x", std::nullopt, std::nullopt)};
    debounce_status_errors(confirmations, items, now_ms);
    return items[0].status;
  };
  EXPECT_EQ(report(ItemStatus::error), ItemStatus::warning);
  now_ms += 30'000;
  EXPECT_EQ(report(ItemStatus::error), ItemStatus::warning) << "30 s later: still unconfirmed";
  now_ms += 30'000;
  EXPECT_EQ(report(ItemStatus::error), ItemStatus::error) << "60 s after the first sighting";
  EXPECT_EQ(report(ItemStatus::ok), ItemStatus::ok);
  now_ms += 60'000;
  EXPECT_EQ(report(ItemStatus::error), ItemStatus::warning) << "a healthy report in between starts over";
}

TEST(StatusRedaction, DropsSecretsReplacesHomeAndUserAndCuts) {
  const test::ScopedEnv profile("USERPROFILE", std::string("C:\\Users\\tester"));
  const test::ScopedEnv home("HOME", std::string("/home/tester"));
  const test::ScopedEnv user("USERNAME", std::string("tester"));
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  GET /x\nAuthorization: Bearer abc", std::nullopt},
      {"AUTHORIZATION: x", std::nullopt},
      {R"({"api_key": "sk"})", std::nullopt},
      {"password = hunter2", std::nullopt},
      {"curl --token=abc", std::nullopt},
      {"   ", std::nullopt},
      {"C:\\Users\\tester\\AppData\\x", "~\\AppData\\x"},
      {"C:/Users/tester/AppData/x", "~/AppData/x"},
      {"C:\\\\Users\\\\tester\\\\AppData\\\\x", "~\\\\AppData\\\\x"},
      {"/home/tester/logs failed", "~/logs failed"},
      {"the testers group", "the <user>s group"},
      {"bearer abc", std::nullopt},
      {R"({"Token": "x"})", std::nullopt},
      {R"({"password": 1})", std::nullopt},
      {R"({"token": 42})", R"({"token": 42})"},
      {"context token limit reached", "context token limit reached"},
      {" \t\n kept \r\n", "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_home_paths(c.text), c.expected) << c.text;
  {
    // Without USERNAME, the Linux login name stands only as a word of its own.
    const test::ScopedEnv no_username("USERNAME", std::nullopt);
    const test::ScopedEnv login("USER", std::string("ai"));
    EXPECT_EQ(redact_home_paths("open /srv/ai/x.db failed: ai-owned, said ai"), "open /srv/<user>/x.db failed: <user>-owned, said <user>");
    EXPECT_EQ(redact_home_paths("the chain failed"), "the chain failed");
  }

  const std::string long_text(1000, 'x');
  const std::string cut = *redact_home_paths(long_text);
  EXPECT_EQ(cut, std::string(299, 'x') + "\u2026");
  EXPECT_EQ(*redact_home_paths(std::string(300, 'y')), std::string(300, 'y'));
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026") << "characters, not bytes";
  EXPECT_EQ(truncate_with_ellipsis("abc", 0), "\u2026");

  EXPECT_EQ(*redact_home_paths(std::string(301, 'z')), std::string(299, 'z') + "\u2026");
  std::string accents;
  for (int i = 0; i < 301; ++i) accents += "\u00e9";
  EXPECT_EQ(*redact_home_paths(accents), accents.substr(0, 299 * 2) + "\u2026") << "one character each";

  EXPECT_EQ(join_status_details({std::nullopt, std::string_view("  "), std::nullopt}), std::nullopt);
  EXPECT_EQ(join_status_details({std::string_view("first"), std::nullopt, std::string_view("second")}), "first | second");
  EXPECT_EQ(channel_display_name("telegram"), "Telegram");
  EXPECT_EQ(channel_display_name("imessage"), "iMessage");
  // The full Unicode mapping, whatever the process's locale.
  EXPECT_EQ(capitalize_first("\u00e9lan"), "\u00c9lan");
  EXPECT_EQ(capitalize_first("\u00dfa"), "SSa");
  EXPECT_EQ(capitalize_first("\u03b1\u03b2"), "\u0391\u03b2");
  EXPECT_EQ(capitalize_first(""), "");
}

// Every credential name and marker, as it turns up in real log lines, drops the whole line.
TEST(StatusRedaction, EveryCredentialFormInALogLineDropsIt) {
  const test::ScopedEnv user("USERNAME", std::nullopt);
  const test::ScopedEnv login("USER", std::nullopt);
  const char* dropped[] = {
      // JSON members whose value is a string
      R"(request failed: {"access_token":"ya29.a0AfH6"})",
      R"(body {"Refresh_Token" : "1//0gX"})",
      R"(reply {"token":"abc"})",
      R"({"apikey": "sk-1"})",
      R"({"api-key":"sk-1"})",
      R"(headers {"Authorization": "Basic dXNlcg=="})",
      R"({"bridge_key":"bk"})",
      R"({"client_secret":"cs"})",
      R"({"private_key":"-----BEGIN"})",
      R"({"PASSWORD":""})",
      // names followed by ":" or "="
      "secret_key=abc",
      "SECRET-KEY: abc",
      "client secret: x",
      "passwd=hunter2",
      "mcp server started with api key: sk-live",
      "config api_key = 'sk'",
      "bridge-key=1",
      "private key: /k",
      "access token:xyz",
      "refresh_token\"=x",
      "auth token = t",
      "auth_token: t",
      // plain markers
      "GET /v1 Authorization:Basic x",
      "header Bearer eyJhbGciOi",
      "url https://x.test/?apikey=1",
      "https://x.test/cb?access_token=1",
      "https://x.test/cb?code=1&refresh_token=2",
      "spawn llama-server --api-key sk",
      "spawn bot --token abc",
      "spawn bot --token=abc",
      "url password=x",
      "https://x.test/?Token=1",
  };
  for (const char* text : dropped) EXPECT_EQ(redact_home_paths(text), std::nullopt) << text;
  const char* kept[] = {
      R"({"token": 42, "tokens": "many"})",
      "context token limit of 8192 reached",
      "secret store unlocked",
      "password prompt dismissed",
      "api key missing",
  };
  for (const char* text : kept) EXPECT_EQ(redact_home_paths(text), std::string(text)) << text;
}

TEST(StatusRedaction, UserNameAloneIsReplacedInOtherPaths) {
  const test::ScopedEnv profile("USERPROFILE", std::nullopt);
  const test::ScopedEnv home("HOME", std::nullopt);
  const test::ScopedEnv user("USERNAME", std::string("tester"));
  EXPECT_EQ(redact_home_paths("D:\\data\\tester\\x failed"), "D:\\data\\<user>\\x failed");
}

TEST(StatusRedaction, HomeThatIsNotUtf8IsSkipped) {
  const test::ScopedEnv profile("USERPROFILE", std::nullopt);
  const test::ScopedEnv home("HOME", std::string("\xA9"));
  const test::ScopedEnv user("USERNAME", std::nullopt);
  const test::ScopedEnv login("USER", std::nullopt);
  EXPECT_EQ(redact_home_paths("caf\u00e9 failed"), "caf\u00e9 failed");
}

StatusItem item(std::string id, std::string label, ItemStatus status, std::string code = "x") {
  return status_item(id, label, status, std::nullopt, code, std::nullopt, std::nullopt);
}

const StatusGroup& group(const std::vector<StatusGroup>& groups, std::string_view id) {
  for (const auto& g : groups) {
    if (g.id == id) return g;
  }
  throw std::runtime_error("no group " + std::string(id));
}

TEST(StatusGroups, TheFirstMatchingRuleDecidesEachGroup) {
  struct Case {
    const char* name;
    std::vector<StatusItem> items;
    std::string group;
    GroupLevel level;
    std::string summary;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"optional error, required ok",
       {item("router", "Local router", ItemStatus::ok), item("chat-server", "Chat model server", ItemStatus::error)},
       "chat", GroupLevel::degraded, "Degraded \u2014 Chat model server unavailable", "degraded_error:chat-server"},
      {"required error wins",
       {item("router", "Local router", ItemStatus::error), item("chat-server", "Chat model server", ItemStatus::warning)},
       "chat", GroupLevel::broken, "Broken \u2014 Local router not responding", "broken:router"},
      {"speech model optional",
       {item("asr-model", "Speech recognition model", ItemStatus::not_applicable, "asr_optional")}, "voice",
       GroupLevel::off, "Off \u2014 Speech recognition model not installed", "off_missing:asr-model"},
      {"speech server idle",
       {item("asr-server", "Speech recognition server", ItemStatus::not_applicable, "asr_server_idle")}, "voice",
       GroupLevel::off, "Off \u2014 ready to enable", "off_ready"},
      {"still loading",
       {item("chat-server", "Chat model server", ItemStatus::not_applicable, "server_loading")}, "chat",
       GroupLevel::starting, "Starting \u2014 Chat model server is still loading", "starting:chat-server"},
      {"a warning wins over starting",
       {item("chat-server", "Chat model server", ItemStatus::not_applicable, "server_loading"),
        item("artifact-store", "Artifact blob store", ItemStatus::warning)},
       "chat", GroupLevel::degraded, "Degraded \u2014 Artifact blob store needs attention",
       "degraded_warning:artifact-store"},
      {"required missing", {item("local-runtime", "Local AI runtime", ItemStatus::missing)}, "core",
       GroupLevel::not_installed, "Not installed \u2014 Local AI runtime", "not_installed:local-runtime"},
      {"advisory warning", {item("autostart", "Launch at login", ItemStatus::warning)}, "core", GroupLevel::full,
       "Full capability", "full"},
      {"three connected, one failing",
       {item("channel-telegram", "Telegram", ItemStatus::ok), item("channel-slack", "Slack", ItemStatus::ok),
        item("google-gmail", "Google Gmail", ItemStatus::ok), item("google-drive", "Google Drive", ItemStatus::error)},
       "integrations", GroupLevel::info, "3 connected", "connected:3"},
      {"off comes before a required warning",
       {item("asr-server", "Speech recognition server", ItemStatus::warning),
        item("asr-model", "Speech recognition model", ItemStatus::not_applicable, "asr_optional")},
       "voice", GroupLevel::off, "Off \u2014 Speech recognition model not installed", "off_missing:asr-model"},
      {"capture off", {item("timeline-audio", "Time machine audio", ItemStatus::not_applicable, "timeline_off")},
       "timeline", GroupLevel::off, "Off \u2014 ready to enable", "off_ready"},
      {"optional missing", {item("embedding-model", "Embedding model", ItemStatus::missing)}, "memory",
       GroupLevel::degraded, "Degraded \u2014 Embedding model missing", "degraded_missing:embedding-model"},
      {"the table's order names the item, not the report's",
       {item("chat-server", "Chat model server", ItemStatus::error),
        item("provider-registry", "Provider registry", ItemStatus::error)},
       "chat", GroupLevel::degraded, "Degraded \u2014 Provider registry unavailable",
       "degraded_error:provider-registry"},
      {"no items", {}, "integrations", GroupLevel::info, "0 connected", "connected:0"},
      {"empty group", {}, "voice", GroupLevel::full, "Full capability", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = build_status_groups(c.items);
    ASSERT_TRUE(groups) << groups.error().what();
    ASSERT_EQ(groups->size(), 7u);
    const StatusGroup& g = group(*groups, c.group);
    EXPECT_EQ(g.level, c.level);
    EXPECT_EQ(g.summary, c.summary);
    EXPECT_EQ(g.summary_code, c.code);
  }
}

TEST(StatusGroups, FlagsItemsAndRefusesDuplicatesAndStrangers) {
  auto groups = build_status_groups({item("autostart", "Launch at login", ItemStatus::warning),
                                    item("router", "Local router", ItemStatus::warning),
                                    item("provider-registry", "Provider registry", ItemStatus::missing)});
  ASSERT_TRUE(groups);
  const auto& autostart = group(*groups, "core").items.at(0);
  EXPECT_FALSE(autostart.attention);
  EXPECT_FALSE(autostart.required);
  const auto& chat = group(*groups, "chat").items;
  EXPECT_TRUE(chat.at(0).required && chat.at(0).attention);
  EXPECT_TRUE(!chat.at(1).required && chat.at(1).attention);
  EXPECT_EQ(to_json((*groups)[0]).begin().key(), "id");
  // Within a group the items come in the table's order, whatever order the report made them in.
  auto reordered = build_status_groups({item("artifact-store", "Artifact blob store", ItemStatus::ok),
                                       item("tavrin-mcp", "Tavrin MCP toolkit", ItemStatus::ok),
                                       item("router", "Local router", ItemStatus::ok)});
  ASSERT_TRUE(reordered);
  std::vector<std::string> ids;
  for (const StatusItem& placed : group(*reordered, "chat").items) ids.push_back(placed.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tavrin-mcp", "router", "artifact-store"}));

  auto twice = build_status_groups({item("router", "a", ItemStatus::ok), item("router", "b", ItemStatus::ok)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().what(), "Duplicate status item id: router");
  auto unknown = build_status_groups({item("example-x", "x", ItemStatus::ok), item("another", "y", ItemStatus::ok)});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "Status items are missing from the feature group table: another, example-x");
}

}  // namespace
}  // namespace tavrin::status
