// The desktop command surface driven through the framework layer, as the interface reaches it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "app/app_test_support.hpp"
#include "app/commands/args.hpp"
#include "app/commands/command.hpp"
#include "app/commands/dispatch.hpp"
#include "app/file_read_policy.hpp"
#include "app/window_zoom.hpp"
#include "chat/artifact_preview.hpp"
#include "codex/harness_state.hpp"
#include "codex/host_locks.hpp"
#include "codex/run_registry.hpp"
#include "codex/state.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tool_call.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/init.hpp"
#include "models/chat_models.hpp"
#include "models/routing/strategy.hpp"
#include "models/routing/usage.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/harness.hpp"
#include "scheduler/commands.hpp"
#include "support/account_database.hpp"

namespace tavrin::app::commands {
namespace {

namespace fw = platform::framework;
using fw::testing::RunningApp;
using nlohmann::json;

struct Reply {
  bool ok = false;
  nlohmann::ordered_json value;  // members in the order they arrived
  std::thread::id thread;
};

// Rows kept outside the table, to drive bodies through the dispatcher's inline and task paths.
CommandReply echo_inline(const CommandContext& ctx, const json& args) {
  if (args.contains("fail")) return command_failure(args.at("fail").get<std::string>());
  if (args.contains("code")) return std::unexpected(CommandFailure{{{"message", "Try again."}, {"code", "busy"}}});
  if (args.contains("throw")) throw std::runtime_error("boom");
  return json{{"command", ctx.command()}, {"args", args}, {"window", ctx.window() ? ctx.window()->label() : ""}};
}

Task<CommandReply> echo_task(CommandContext ctx, json args) {
  co_await sleep_for(std::chrono::milliseconds(1));
  co_return echo_inline(ctx, args);
}

const CommandSpec kTestRows[] = {
    {"test_inline_echo", CommandMode::Inline, "tests", "?fail:text ?code:bool ?throw:bool ?n:u8", echo_inline},
    {"test_task_echo", CommandMode::Task, "tests", "?fail:text ?code:bool ?throw:bool ?n:u8", nullptr, echo_task},
};

bool dispatch_with_test_rows(const fw::AppHandle& app, fw::Invoke& invoke) {
  for (const auto& row : kTestRows) {
    if (invoke.command == row.name) {
      run_command(app, row, std::move(invoke));
      return true;
    }
  }
  return dispatch_desktop_command(app, invoke);
}

// An application with the dispatcher as its command handler and its event loop on a thread of its own.
class CommandSurface : public testing::Test {
 protected:
  void SetUp() override {
    runtime_.start(2);
    start_app();
  }
  void TearDown() override { app_.reset(); }

  void start_app() {
    fw::AppBuilder builder(fw::testing::main_window_config());
    builder.manage(std::make_shared<WindowZoom>());
    builder.manage(std::make_shared<codex::CodexHostLocks>());  // the install's lock, as the start-up gives it
    builder.bridge(false).executor(runtime_.executor()).invoke_handler(dispatch_with_test_rows);
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    app_.emplace(std::move(*app));
    main_thread_ = app_->on_main([] { return std::this_thread::get_id(); });
  }

  // The signed-in profile's app database, opened and kept with the application as the desktop start-up
  // does: the handle, or the open's failure.
  Result<database::app::AppDatabase> keep_app_database() {
    Result<database::app::AppDatabase> opened = test::open_account_database();
    app_->handle().manage(std::make_shared<database::app::OpenedAppDatabase>(opened));
    return opened;
  }

  // Invokes and waits for the one reply.
  Reply call(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    app_->handle().invoke(command, args, [promise](bool ok, const nlohmann::ordered_json& value) {
      promise->set_value(Reply{ok, value, std::this_thread::get_id()});
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " got no reply";
      return {};
    }
    return future.get();
  }

  // Each command, called with its arguments, is refused as the command surface refuses a state no start
  // registered here.
  void expect_refused_as_unmanaged(const std::vector<std::pair<std::string, json>>& calls) {
    for (const auto& [name, args] : calls) {
      Reply refused = call(name, args);
      EXPECT_FALSE(refused.ok) << name;
      EXPECT_EQ(refused.value, json("state not managed for field `state` on command `" + name +
                                    "`. You must call `.manage()` before using this command"));
    }
  }

  // Commands that reach files find them under a folder of this test alone.
  fw::testing::TempDir home_;
  fw::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  fw::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  fw::testing::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", (home_.path() / "run").string()};
  Runtime runtime_;
  std::optional<RunningApp> app_;
  std::thread::id main_thread_;
};

// A payload that satisfies every declared argument of a row.
json sample_value(const ArgType& type) {
  switch (type.kind) {
    case ArgKind::Text: return "x";
    case ArgKind::Bool: return true;
    case ArgKind::U8:
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64:
    case ArgKind::I32:
    case ArgKind::I64: return 1;
    case ArgKind::Number: return 1.5;
    case ArgKind::Any: return nullptr;
    case ArgKind::Uuid: return "0f8fad5b-d9cb-469f-a165-70867728950e";
    case ArgKind::Struct: {
      json record = json::object();
      if (type.members) {
        for (const auto& member : *type.members) record[member.key] = sample_value(member.type);
      }
      return record;
    }
    case ArgKind::Map: return json{{"k", sample_value(*type.item)}};
    case ArgKind::Array: return json::array({sample_value(*type.item)});
    case ArgKind::Enum: return type.variants.back();
  }
  return nullptr;
}

json sample_payload(const CommandSpec& spec) {
  json payload = json::object();
  for (const auto& arg : command_args(spec)) payload[arg.key] = sample_value(arg.type);
  return payload;
}

TEST(CommandTable, HoldsEveryCommandOnceWithWellFormedNamesAndArguments) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 333u);
  std::size_t inline_count = 0;
  std::set<std::string_view> names;
  const std::regex name_rule("[a-z]+(_[a-z]+)+");
  const std::regex key_rule("[a-z][a-zA-Z0-9]*");
  for (const auto& spec : table) {
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate";
    EXPECT_TRUE(std::regex_match(std::string(spec.name), name_rule));
    EXPECT_GE(spec.name.size(), 9u);
    EXPECT_LE(spec.name.size(), 33u);
    EXPECT_FALSE(spec.owner.empty());
    if (spec.mode == CommandMode::Inline) ++inline_count;
    // No body of the wrong kind: an inline row never runs a task body and the other way round.
    EXPECT_TRUE(spec.mode == CommandMode::Inline ? spec.task_body == nullptr : spec.inline_body == nullptr);
    auto args = parse_params(spec.params);
    ASSERT_TRUE(args) << args.error().what();
    std::set<std::string> keys;
    for (const auto& arg : *args) {
      EXPECT_TRUE(std::regex_match(arg.key, key_rule)) << arg.key << " is not a camel-case key";
      EXPECT_TRUE(keys.insert(arg.key).second) << arg.key << " declared twice";
    }
  }
  EXPECT_EQ(inline_count, 91u);
  EXPECT_EQ(table.size() - inline_count, 242u);
  EXPECT_EQ(names.size(), 333u);
}

TEST(CommandTable, ParsesTheDeclarationForm) {
  auto args = parse_params(
      "name:text ?limit:u32 ids:[i64] mode:(a|b) rec:{Rec} map:<[bool]> id:uuid v:json n:number "
      "r:[{R|a:(x|y),?b:{S|c:[u8]},*d:text}]");
  ASSERT_TRUE(args) << args.error().what();
  ASSERT_EQ(args->size(), 10u);
  const auto& members = *(*args)[9].type.item->members;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].type.variants, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(members[1].required);
  EXPECT_EQ(members[1].type.members->front().type.item->kind, ArgKind::U8);
  EXPECT_EQ(members[2].key, "d");
  EXPECT_TRUE(members[1].null_is_absent);
  EXPECT_FALSE(members[2].null_is_absent);
  EXPECT_TRUE((*args)[0].required);
  EXPECT_FALSE((*args)[1].required);
  EXPECT_EQ((*args)[2].type.kind, ArgKind::Array);
  EXPECT_EQ((*args)[2].type.item->kind, ArgKind::I64);
  EXPECT_EQ((*args)[3].type.variants, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(expected_text((*args)[4].type), "struct Rec");
  EXPECT_EQ((*args)[5].type.item->item->kind, ArgKind::Bool);
  for (const char* bad : {"name", ":text", "a:texts", "a:[text", "a:()", "a:(x|)", "a:{}", "a:text]", "a:{R|b}",
                          "a:{|b:text}", "a:{R|b:text",
                          // "~" marks only optional record members, and only at the record's end
                          "?~a:text", "a:{R|~b:text}", "a:{R|?~b:text,c:text}", "a:{R|*~b:text,?c:text}"}) {
    EXPECT_FALSE(parse_params(bad)) << bad;
  }
  auto trailing = parse_params("r:{R|a:text,?b:text,?~c:text,*~d:text}");
  ASSERT_TRUE(trailing) << trailing.error().what();
  const auto& record = *trailing->front().type.members;
  EXPECT_FALSE(record[1].trailing_default);
  EXPECT_TRUE(record[2].trailing_default);
  EXPECT_TRUE(record[2].null_is_absent);
  EXPECT_TRUE(record[3].trailing_default);
  EXPECT_FALSE(record[3].null_is_absent);
  EXPECT_EQ(record[3].key, "d");
}

// A UUID argument comes in any of the forms a UUID is written in; anything else is refused before the body.
TEST(CommandArgs, AUuidArgumentTakesEveryFormAUuidIsWrittenIn) {
  auto args = parse_params("id:uuid");
  ASSERT_TRUE(args) << args.error().what();
  for (const char* form : {"6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "6F9619FF8B864D01B42D00CF4FC964FF",
                           "{6F9619FF-8B86-4D01-B42D-00CF4FC964FF}", "urn:uuid:6f9619ff-8b86-4d01-b42d-00cf4fc964ff"}) {
    auto decoded = decode_args("c", *args, {{"id", form}});
    ASSERT_TRUE(decoded) << form << ": " << decoded.error().what();
    EXPECT_EQ(decoded->at("id"), form);
  }
  for (const char* bad : {"{6f9619ff8b864d01b42d00cf4fc964ff}", "urn:uuid:6f9619ff8b864d01b42d00cf4fc964ff",
                          "URN:UUID:6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "(6f9619ff-8b86-4d01-b42d-00cf4fc964ff)",
                          " 6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "{6f9619ff-8b86-4d01-b42d-00cf4fc964ff"}) {
    EXPECT_FALSE(decode_args("c", *args, {{"id", bad}})) << bad;
  }
}

// An automation given as an array may end before its saved workflow and its policy, which then take their
// defaults; every earlier element, the optional ones too, keeps its place.
// The payload as its text came: a record refuses a member the text gave twice, wherever the record sits;
// a repeated key that no record declares keeps its last value, as the parsed payload has it, and so does
// every member of a record declared to take the parsed object as it stands.
TEST(CommandArgs, ARecordRefusesAMemberItsTextGaveTwice) {
  struct Case {
    std::string label;
    std::string command;
    std::string text;
    std::string outcome;  // the refusal's reason, or "ok"
  };
  const std::string correction = R"("revision":2,"feedback":"accept","gmailEpoch":0,"calendarEpoch":0)";
  const Case cases[] = {
      {"member_twice", "radar_todos_correct_feedback", R"({"correction":{"id":1,"id":2,)" + correction + "}}",
       "duplicate field `id`"},
      {"member_twice_null_then_value", "radar_todos_correct_feedback",
       R"({"correction":{"id":null,)" + correction + R"(,"id":1}})", "duplicate field `id`"},
      {"unknown_key_twice", "radar_todos_correct_feedback",
       R"({"correction":{"id":1,"note":1,"note":2,)" + correction + "}}", "ok"},
      {"argument_twice", "radar_todos_correct_feedback",
       R"({"correction":{"id":1},"correction":{"id":1,)" + correction + "}}", "ok"},
      {"duplicate_before_a_later_type_fault", "radar_todos_correct_feedback",
       R"({"correction":{"id":1,"id":2,"revision":"2","feedback":"a","gmailEpoch":0,"calendarEpoch":0}})",
       "duplicate field `id`"},
      {"first_missing_only", "radar_todos_correct_feedback", R"({"correction":{"id":1,"feedback":"a"}})",
       "missing field `revision`"},
      {"record_in_an_array", "fork_workflow_with_step_edits",
       R"({"name":"w","expectedRevision":"1","title":"t","edits":[{"index":0,"instruction":"i"},)"
       R"({"index":1,"instruction":"i","index":2}]})",
       "duplicate field `index`"},
      {"map_keeps_the_last", "fill_workflow_variables", R"({"name":"w","values":{"a":"1","a":"2"}})", "ok"},
      // The interface's analytics event is read from the parsed object, which kept the last value.
      {"capture_request_keeps_the_last", "analytics_capture",
       R"({"request":{"event":3,"event":"first_open","onboardingRunId":1,"onboardingRunId":null}})", "ok"},
      {"capture_request_last_value_still_checked", "analytics_capture",
       R"({"request":{"event":"first_open","event":3}})", "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RepeatedKey> repeated;
    auto payload = parse_json_with_byte_arrays(c.text, "bytes", &repeated);
    ASSERT_TRUE(payload) << payload.error().what();
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    auto decoded = decode_args(spec->name, command_args(*spec), *payload, &repeated);
    if (c.outcome == "ok") {
      EXPECT_TRUE(decoded) << decoded.error().what();
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().what().ends_with("`: " + c.outcome)) << decoded.error().what();
  }
}

// The bridge reads every array under a member named "bytes" into bytes, at any depth. A byte argument
// keeps them; a value taken as it is (a chat's messages) gets its arrays back, or the save would write
// each one as another object.
TEST(CommandArgs, AValueTakenAsItIsKeepsItsByteArraysAsSent) {
  const std::string messages =
      R"([{"id":"m1","parts":[{"output":{"bytes":[1,2,255]},"type":"tool"},{"bytes":[],"type":"data"}]}])";
  struct Case {
    std::string command;
    std::string text;
    std::string key;
    std::string decoded;  // the argument's compact text after decoding
  };
  const Case cases[] = {
      {"chat_save_messages", R"({"threadId":"t","messages":)" + messages + "}", "messages", messages},
      {"transcribe_attachment_audio", R"({"bytes":[1,2,255]})", "bytes", R"({"bytes":[1,2,255],"subtype":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<RepeatedKey> repeated;
    auto payload = parse_json_with_byte_arrays(c.text, "bytes", &repeated);
    ASSERT_TRUE(payload) << payload.error().what();
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    auto decoded = decode_args(spec->name, command_args(*spec), *payload, &repeated);
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(decoded->at(c.key).dump(), c.decoded);
  }
}

TEST(CommandArgs, AutomationArrayMayLeaveOutItsLastTwoMembers) {
  const CommandSpec* spec = find_command("scheduled_create");
  ASSERT_NE(spec, nullptr);
  const json nine = json::array({"Inbox", "sum up", "daily", 540, nullptr, nullptr, "UTC", "new_chat", true});
  auto with = [&](std::initializer_list<json> extra) {
    json items = nine;
    for (const json& item : extra) items.push_back(item);
    return items;
  };
  auto decode = [&](const json& input) { return decode_args("scheduled_create", command_args(*spec), {{"input", input}}); };

  const json base = {{"title", "Inbox"}, {"prompt", "sum up"}, {"repeat", "daily"}, {"atMinutes", 540},
                     {"timezone", "UTC"}, {"delivery", "new_chat"}, {"notify", true}};
  auto plus = [&](const json& more) {
    json out = base;
    out.update(more);
    return out;
  };
  struct Read {
    std::string label;
    json input;
    json expected;
  };
  for (const Read& c : std::vector<Read>{
           {"nine", nine, base},
           {"workflow", with({"Digest"}), plus({{"workflowName", "Digest"}})},
           {"null_workflow", with({nullptr}), base},
           {"eleven", with({"Digest", "away"}), plus({{"workflowName", "Digest"}, {"executionPolicy", "away"}})},
           {"policy_after_null_workflow", with({nullptr, "ask"}), plus({{"executionPolicy", "ask"}})},
       }) {
    SCOPED_TRACE(c.label);
    auto decoded = decode(c.input);
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ((*decoded)["input"], c.expected);
  }

  struct Refusal {
    std::string label;
    json input;
    std::string reason;
  };
  json eight = nine;
  eight.erase(8);
  json no_title = nine;
  no_title[0] = 1;
  for (const Refusal& c : std::vector<Refusal>{
           {"eight", eight, "invalid length 8, expected struct ScheduledTaskInput with 11 elements"},
           {"empty", json::array(), "invalid length 0, expected struct ScheduledTaskInput with 11 elements"},
           {"twelve", with({nullptr, "ask", "x"}), "invalid length 12, expected fewer elements in array"},
           // the policy takes its default when left out, not when it is null
           {"null_policy", with({nullptr, nullptr}), "invalid type: null, expected a string"},
           {"wrong_workflow", with({7}), "invalid type: integer `7`, expected a string"},
           {"wrong_early_member", no_title, "invalid type: integer `1`, expected a string"},
           // elements are read in order: a wrong one is met before a wrong length
           {"wrong_member_of_short", json::array({1, "sum up"}), "invalid type: integer `1`, expected a string"},
           {"wrong_member_of_long", [&] {
              json long_one = with({nullptr, "ask", "x"});
              long_one[0] = 1;
              return long_one;
            }(), "invalid type: integer `1`, expected a string"},
       }) {
    SCOPED_TRACE(c.label);
    auto decoded = decode(c.input);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().what(), "invalid args `input` for command `scheduled_create`: " + c.reason);
  }
  // The preview record has no member that may be left out.
  auto preview = decode_args("scheduled_preview", command_args(*find_command("scheduled_preview")),
                             {{"input", json::array({"daily", 540, nullptr, nullptr})}});
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().what(), "invalid args `input` for command `scheduled_preview`: invalid length 4, expected "
                                    "struct SchedulePreviewInput with 5 elements");
}

TEST(CommandArgs, AutomationObjectsReadExactKeysAndTypesOnly) {
  auto decode = [](std::string_view command, const json& input) {
    return decode_args(command, command_args(*find_command(command)), {{"input", input}});
  };
  const json base = {{"prompt", "sum up"}, {"repeat", "daily"}, {"atMinutes", 540}, {"timezone", "Europe/Berlin"},
                     {"delivery", "new_chat"}, {"notify", true}};
  auto plus = [&](const json& more) {
    json out = base;
    out.update(more);
    return out;
  };
  auto without = [&](std::string_view key) {
    json out = base;
    out.erase(std::string(key));
    return out;
  };
  // Read as given: a null optional is none, an unknown key is skipped whatever its value, and the
  // policy's content is checked afterwards, not here. Shown as title|atMinutes|workflow|policy.
  for (const auto& [label, input, expected] : std::vector<std::tuple<std::string, json, std::string>>{
           {"minimal", base, "-|540|-|immediate"},
           {"unknown_object_key", plus({{"form", {{"title", "no"}}}}), "-|540|-|immediate"},
           {"null_title", plus({{"title", nullptr}, {"workflowName", nullptr}}), "-|540|-|immediate"},
           {"negative_minutes", plus({{"atMinutes", -5}}), "-|-5|-|immediate"},
           {"unknown_policy_word", plus({{"executionPolicy", "never"}}), "-|540|-|never"},
       }) {
    SCOPED_TRACE(label);
    auto decoded = decode("scheduled_create", input);
    ASSERT_TRUE(decoded) << decoded.error().what();
    const scheduler::ScheduledTaskInput read = scheduler::scheduled_task_input_from_json((*decoded)["input"]);
    EXPECT_EQ(read.title.value_or("-") + "|" + (read.at_minutes ? std::to_string(*read.at_minutes) : "-") + "|" +
                  read.workflow_name.value_or("-") + "|" + read.execution_policy,
              expected);
  }
  for (const auto& [label, command, input, reason] : std::vector<std::tuple<std::string, std::string, json, std::string>>{
           {"null_prompt", "scheduled_create", plus({{"prompt", nullptr}}), "invalid type: null, expected a string"},
           {"null_notify", "scheduled_create", plus({{"notify", nullptr}}), "invalid type: null, expected a boolean"},
           {"minutes_beyond_i64", "scheduled_create", plus({{"atMinutes", 9223372036854775808ULL}}),
            "invalid value: integer `9223372036854775808`, expected i64"},
           {"minutes_with_fraction", "scheduled_create", plus({{"atMinutes", 540.5}}),
            "invalid type: floating point `540.5`, expected i64"},
           {"whole_float_minutes", "scheduled_create", plus({{"atMinutes", 540.0}}),
            "invalid type: floating point `540.0`, expected i64"},
           // a float is written out in full, never with an exponent
           {"huge_float_minutes", "scheduled_create", plus({{"atMinutes", 1e21}}),
            "invalid type: floating point `1000000000000000000000.0`, expected i64"},
           {"tiny_float_minutes", "scheduled_create", plus({{"atMinutes", -1.5e-7}}),
            "invalid type: floating point `-0.00000015`, expected i64"},
           {"float_beyond_u64", "scheduled_create", plus({{"atMinutes", 18446744073709551616.0}}),
            "invalid type: floating point `18446744073709552000.0`, expected i64"},
           {"zero_float_minutes", "scheduled_create", plus({{"atMinutes", 0.0}}),
            "invalid type: floating point `0.0`, expected i64"},
           {"days_as_array", "scheduled_create", plus({{"daysOfWeek", json::array({1, 3})}}),
            "invalid type: sequence, expected a string"},
           {"capitalised_key", "scheduled_create", [&] {
              json out = without("repeat");
              out["Repeat"] = "daily";
              return out;
            }(), "missing field `repeat`"},
           // required fields are named in declaration order, not key order
           {"missing_timezone_and_delivery", "scheduled_create", [&] {
              json out = without("timezone");
              out.erase("delivery");
              return out;
            }(), "missing field `timezone`"},
           {"string_input", "scheduled_create", json("x"),
            "invalid type: string \"x\", expected struct ScheduledTaskInput"},
           {"number_input", "scheduled_create", json(5), "invalid type: integer `5`, expected struct ScheduledTaskInput"},
           {"boolean_input", "scheduled_update", json(true),
            "invalid type: boolean `true`, expected struct ScheduledTaskInput"},
           {"null_preview", "scheduled_preview", json(nullptr), "invalid type: null, expected struct SchedulePreviewInput"},
           {"empty_preview", "scheduled_preview", json::object(), "missing field `repeat`"},
       }) {
    SCOPED_TRACE(label);
    json args = {{"input", input}};
    if (command == "scheduled_update") args["id"] = "t1";
    auto decoded = decode_args(command, command_args(*find_command(command)), args);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().what(), "invalid args `input` for command `" + command + "`: " + reason);
  }
  // The preview takes the whole form of an automation.
  auto preview = decode("scheduled_preview", plus({{"title", "x"}, {"workflowName", nullptr}}));
  EXPECT_TRUE(preview) << preview.error().what();
}

TEST_F(CommandSurface, AnswersEveryCommandOnceOnItsThread) {
  // A row without a body answers arguments that decode with the unavailable text, so the command list, which
  // shows command_has_body, tells the truth. A row with a body is
  // given a byte payload, which its first argument refuses before the body runs, so no body acts here
  // (a row with a body and no arguments is left to its owner's tests). Inline rows answer on the main
  // thread, task rows on the runtime.
  struct Outcome {
    int replies = 0;
    Reply last;
  };
  std::mutex mutex;
  std::map<std::string, Outcome> outcomes;
  std::atomic<int> pending{0};
  std::size_t called = 0;
  for (const auto& spec : command_table()) {
    if (command_has_body(spec) && command_args(spec).empty()) continue;
    std::string name(spec.name);
    ++pending;
    ++called;
    json payload = command_has_body(spec) ? json::binary({1, 2}) : sample_payload(spec);
    app_->handle().invoke(name, payload, [&, name](bool ok, const json& value) {
      std::lock_guard lock(mutex);
      auto& outcome = outcomes[name];
      ++outcome.replies;
      outcome.last = Reply{ok, value, std::this_thread::get_id()};
      --pending;
    });
  }
  EXPECT_GT(called, 200u);  // rows with a body and no arguments are skipped, so this falls as bodies land
  ASSERT_TRUE(fw::testing::eventually([&] { return pending.load() == 0; }, std::chrono::seconds(20)));
  // Late second answers would show up here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mutex);
  ASSERT_EQ(outcomes.size(), called);
  for (const auto& spec : command_table()) {
    auto it = outcomes.find(std::string(spec.name));
    if (it == outcomes.end()) continue;
    SCOPED_TRACE(std::string(spec.name));
    const auto& outcome = it->second;
    EXPECT_EQ(outcome.replies, 1);
    EXPECT_FALSE(outcome.last.ok);
    if (spec.mode == CommandMode::Inline) {
      EXPECT_EQ(outcome.last.thread, main_thread_);
    } else {
      EXPECT_NE(outcome.last.thread, main_thread_);
    }
    if (command_has_body(spec)) {
      const std::string first = command_args(spec).front().key;
      EXPECT_EQ(outcome.last.value, json("invalid args `" + first + "` for command `" + std::string(spec.name) +
                                         "`: command " + std::string(spec.name) + " expected a value for key " +
                                         first + " but the IPC call used a bytes payload"));
    } else {
      EXPECT_EQ(outcome.last.value, json(unavailable_text(spec.name)));
    }
  }
}

TEST_F(CommandSurface, LeavesNamesOutsideTheTableToTheFramework) {
  for (const char* name : {"Read_workflow", "read_workflow ", " read_workflow", "read_workflo", "read_workflow_x",
                           "list_workflowsdetailed", ""}) {
    SCOPED_TRACE(name);
    fw::Invoke invoke{name, std::make_shared<const json>(json::object()), {}};
    EXPECT_FALSE(dispatch_desktop_command(app_->handle(), invoke));
    // The framework answers the call with its own not-found text, the name exactly as sent.
    Reply reply = call(name, json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json("Command " + std::string(name) + " not found"));
  }
  // Names that begin with another command's name are commands of their own.
  for (const char* name : {"read_workflow", "read_workflow_sidecar", "scheduled_list", "scheduled_list_runs",
                           "scheduled_list_activity", "recall_timeline", "recall_timeline_range"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
    EXPECT_EQ(find_command(name)->name, name);
  }
}

struct ArgCase {
  std::string label;
  std::string command;
  json payload;
  std::string rejection;  // the whole text
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.label; }

class ArgumentDecoding : public CommandSurface, public testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentDecoding, RejectsWithTheExactTextBeforeTheBody) {
  const ArgCase& c = GetParam();
  Reply reply = call(c.command, c.payload);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, json(c.rejection));
  const CommandSpec* spec = find_command(c.command);
  ASSERT_NE(spec, nullptr);
  if (spec->mode == CommandMode::Inline) {
    EXPECT_EQ(reply.thread, main_thread_);
  } else {
    EXPECT_NE(reply.thread, main_thread_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentDecoding,
    testing::Values(
        ArgCase{"missing_required", "read_workflow", json::object(),
                invalid("name", "read_workflow", "command read_workflow missing required key name")},
        // An export's redactions are the user's choices: without them nothing is exported unredacted.
        ArgCase{"missing_redactions", "export_workflow_skill", {{"name", "w"}, {"destFile", "w.tavrinworkflow"}},
                invalid("redactions", "export_workflow_skill",
                        "command export_workflow_skill missing required key redactions")},
        // Only the first missing argument or member is named: decoding stops at the first failure.
        ArgCase{"several_missing", "fork_workflow_with_step_edits", {{"title", "t"}},
                invalid("name", "fork_workflow_with_step_edits",
                        "command fork_workflow_with_step_edits missing required key name")},
        ArgCase{"record_missing_members", "start_integration_connection", {{"input", json::object()}},
                invalid("input", "start_integration_connection", "missing field `provider_id`")},
        ArgCase{"automation_missing_members", "scheduled_create", {{"input", json::object()}},
                invalid("input", "scheduled_create", "missing field `prompt`")},
        ArgCase{"required_null", "read_workflow", {{"name", nullptr}},
                invalid("name", "read_workflow", "invalid type: null, expected a string")},
        ArgCase{"snake_case_key_is_not_the_argument", "memory_list_dir", {{"vault", "v"}, {"rel_path", "a"}},
                invalid("relPath", "memory_list_dir", "command memory_list_dir missing required key relPath")},
        ArgCase{"task_missing_required", "chat_load_messages", {{"thread_id", "t"}},
                invalid("threadId", "chat_load_messages", "command chat_load_messages missing required key threadId")},
        ArgCase{"first_bad_argument_only", "set_step_hint", {{"name", "w"}, {"index", -1}, {"hint", 5}},
                invalid("index", "set_step_hint", "invalid value: integer `-1`, expected u64")},
        ArgCase{"fraction_for_integer", "chat_upsert_thread",
                {{"id", "t"}, {"agentId", "a"}, {"title", "x"}, {"model", nullptr}, {"createdAt", 1.5}},
                invalid("createdAt", "chat_upsert_thread", "invalid type: floating point `1.5`, expected i64")},
        ArgCase{"above_u32", "recall_frame_coverage", {{"startTs", "a"}, {"endTs", "b"}, {"numBuckets", 4294967296LL}},
                invalid("numBuckets", "recall_frame_coverage", "invalid value: integer `4294967296`, expected u32")},
        ArgCase{"negative_row_limit", "recall_timeline", {{"limit", -1}},
                invalid("limit", "recall_timeline", "invalid value: integer `-1`, expected u64")},
        ArgCase{"negative_page_size", "channel_load_conversation", {{"conversationId", "c"}, {"limit", -1}},
                invalid("limit", "channel_load_conversation", "invalid value: integer `-1`, expected u64")},
        ArgCase{"fractional_page_size", "channel_load_conversation", {{"conversationId", "c"}, {"limit", 2.5}},
                invalid("limit", "channel_load_conversation", "invalid type: floating point `2.5`, expected u64")},
        ArgCase{"wrong_item_in_array", "set_step_agent", {{"name", "w"}, {"indices", {1, "2"}}, {"promote", true}},
                invalid("indices", "set_step_agent", "invalid type: string \"2\", expected u64")},
        ArgCase{"enum_in_other_case", "change_window_zoom", {{"action", "In"}},
                invalid("action", "change_window_zoom", "unknown variant `In`, expected one of `in`, `out`, `reset`")},
        ArgCase{"two_variant_enum", "respond_to_integration_action", {{"requestId", "r"}, {"decision", "yes"}},
                invalid("decision", "respond_to_integration_action",
                        "unknown variant `yes`, expected `accept` or `cancel`")},
        // The one-key object form names a variant as its text does, with nothing but null beside it.
        ArgCase{"enum_object_unknown_variant", "respond_to_integration_action",
                {{"requestId", "r"}, {"decision", {{"yes", nullptr}}}},
                invalid("decision", "respond_to_integration_action",
                        "unknown variant `yes`, expected `accept` or `cancel`")},
        ArgCase{"enum_object_with_a_value", "respond_to_integration_action",
                {{"requestId", "r"}, {"decision", {{"accept", 1}}}},
                invalid("decision", "respond_to_integration_action", "invalid type: integer `1`, expected unit")},
        ArgCase{"enum_object_of_two_keys", "respond_to_integration_action",
                {{"requestId", "r"}, {"decision", {{"accept", nullptr}, {"cancel", nullptr}}}},
                invalid("decision", "respond_to_integration_action",
                        "invalid value: map, expected map with a single key")},
        ArgCase{"enum_not_text", "set_timeline_recap_mode", {{"mode", 1}},
                invalid("mode", "set_timeline_recap_mode",
                        "invalid type: integer `1`, expected one of `cloud`, `local`, `off`")},
        ArgCase{"record_type_fault_before_missing_members", "scheduled_create", {{"input", {{"notify", "true"}}}},
                invalid("input", "scheduled_create", "invalid type: string \"true\", expected a boolean")},
        ArgCase{"record_type_faults_in_key_order", "scheduled_create", {{"input", {{"prompt", 5}, {"cron", 7}}}},
                invalid("input", "scheduled_create", "invalid type: integer `7`, expected a string")},
        ArgCase{"record_not_object", "upsert_strategy", {{"strategy", "fast"}},
                invalid("strategy", "upsert_strategy", "invalid type: string \"fast\", expected struct ComplexityStrategy")},
        ArgCase{"record_missing_member", "fork_workflow_with_step_edits",
                {{"name", "w"}, {"expectedRevision", "1"}, {"title", "t"}, {"edits", {{{"index", 0}}}}},
                invalid("edits", "fork_workflow_with_step_edits", "missing field `instruction`")},
        ArgCase{"nested_record_member", "upsert_strategy",
                {{"strategy",
                  {{"id", "s"}, {"display_name", "S"}, {"fast", {{"provider_id", "p"}, {"model_id", 1}}}}}},
                invalid("strategy", "upsert_strategy", "invalid type: integer `1`, expected a string")},
        ArgCase{"record_defaulted_member_null", "upsert_strategy",
                {{"strategy",
                  {{"id", "s"}, {"display_name", "S"}, {"fast", {{"provider_id", "p"}, {"model_id", "m"}}},
                   {"strong", {{"provider_id", "p"}, {"model_id", "m"}}}, {"threshold", 3}, {"preset", nullptr}}}},
                invalid("strategy", "upsert_strategy", "invalid type: null, expected a boolean")},
        ArgCase{"map_of_text", "fill_workflow_variables", {{"name", "w"}, {"values", {{"a", true}}}},
                invalid("values", "fill_workflow_variables", "invalid type: boolean `true`, expected a string")},
        ArgCase{"not_a_uuid", "revoke_personal_session", {{"id", "nope"}},
                invalid("id", "revoke_personal_session", "invalid value: string \"nope\", expected a UUID")},
        ArgCase{"array_payload", "read_workflow", json::array({"w"}),
                invalid("name", "read_workflow", "command read_workflow missing required key name")},
        ArgCase{"record_array_too_short", "share_workflow_bundle", {{"path", "p"}, {"anchor", {1, 2}}},
                invalid("anchor", "share_workflow_bundle", "invalid length 2, expected struct ShareAnchor with 4 elements")},
        ArgCase{"record_array_too_long", "share_workflow_bundle", {{"path", "p"}, {"anchor", {1, 2, 3, 4, 5}}},
                invalid("anchor", "share_workflow_bundle", "invalid length 5, expected fewer elements in array")},
        ArgCase{"record_array_wrong_member", "share_workflow_bundle", {{"path", "p"}, {"anchor", {1, 2, "3", 4}}},
                invalid("anchor", "share_workflow_bundle", "invalid type: string \"3\", expected f64")},
        ArgCase{"optional_member_keeps_its_place", "harness_register_artifacts",
                {{"threadId", "t"}, {"files", {{"a", "r", "k", "t", "sha"}}}},
                invalid("files", "harness_register_artifacts",
                        "invalid length 5, expected struct HarnessArtifactInput with 6 elements")},
        ArgCase{"bytes_payload", "stop_replay", json::binary({1, 2, 3}),
                invalid("runId", "stop_replay",
                        "command stop_replay expected a value for key runId but the IPC call used a bytes payload")}),
    [](const auto& info) { return info.param.label; });

// Payloads that decode, and the arguments the body then sees (bodies are not run here).
TEST(DecodedArguments, HoldThePresentArgumentsOnly) {
  struct Case {
    std::string label;
    std::string command;
    json payload;
    json decoded;
  };
  const json uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const json request = {{"event", "e"}, {"occurredAtMs", nullptr}, {"properties", json::object()}};
  const Case cases[] = {
      {"optional_absent", "stop_replay", json::object(), json::object()},
      {"optional_null", "stop_replay", {{"runId", nullptr}}, json::object()},
      {"optional_given", "stop_replay", {{"runId", 7}}, {{"runId", 7}}},
      {"unknown_members_ignored", "read_workflow", {{"name", "w"}, {"extra", 1}, {"name_", 2}}, {{"name", "w"}}},
      {"no_arguments_ignore_bytes", "list_workflows", json::binary({1}), json::object()},
      {"no_arguments_ignore_an_array", "chat_load_all", json::array({1, 2}), json::object()},
      {"no_arguments_ignore_null", "chat_load_all", nullptr, json::object()},
      {"any_value_takes_null", "respond_to_user_input", {{"requestId", "r"}, {"answers", nullptr}},
       {{"requestId", "r"}, {"answers", nullptr}}},
      {"uuid_in_capitals", "revoke_personal_session", {{"id", uuid}}, {{"id", uuid}}},
      {"record_optional_member_null", "analytics_capture", {{"request", request}}, {{"request", request}}},
      {"integer_for_number", "set_titlebar_row_inset", {{"inset", 3}}, {{"inset", 3}}},
      // A page size past 32 bits is still a page size (it counts as the largest page).
      {"page_size_past_32_bits", "channel_load_conversation", {{"conversationId", "c"}, {"limit", 4294967296ULL}},
       {{"conversationId", "c"}, {"limit", 4294967296ULL}}},
      // So is a timeline row limit (it counts as the command's cap).
      {"row_limit_past_32_bits", "recall_timeline_range", {{"start", "a"}, {"end", "b"}, {"limit", 9007199254740992ULL}},
       {{"start", "a"}, {"end", "b"}, {"limit", 9007199254740992ULL}}},
      {"app_list_limit_past_32_bits", "recall_apps", {{"limit", 4294967296ULL}}, {{"limit", 4294967296ULL}}},
      {"record_as_array", "share_workflow_bundle", {{"path", "p"}, {"anchor", {1, 2.5, 30, 40}}},
       {{"path", "p"}, {"anchor", {{"x", 1}, {"y", 2.5}, {"width", 30}, {"height", 40}}}}},
      {"records_as_arrays_with_a_null_optional", "harness_register_artifacts",
       {{"threadId", "t"}, {"files", {{"a", "r", "k", "t", nullptr, "sha"}, {"b", "r2", "k", "t2", "rust", "sha2"}}}},
       {{"threadId", "t"},
        {"files",
         {{{"artifact_id", "a"}, {"rel_path", "r"}, {"kind", "k"}, {"title", "t"}, {"commit_sha", "sha"}},
          {{"artifact_id", "b"}, {"rel_path", "r2"}, {"kind", "k"}, {"title", "t2"}, {"language", "rust"},
           {"commit_sha", "sha2"}}}}}},
      {"enum_as_one_key_object", "respond_to_integration_action",
       {{"requestId", "r"}, {"decision", {{"cancel", nullptr}}}}, {{"requestId", "r"}, {"decision", "cancel"}}},
      {"enums_as_objects_in_an_array", "open_native_permission_guide",
       {{"permissions", {json{{"microphone", nullptr}}, "automation"}}},
       {{"permissions", {"microphone", "automation"}}}},
      {"enum_as_object_in_a_record", "preview_timeline_export",
       {{"range", {{"preset", {{"week", nullptr}}}, {"end", "e"}, {"cutoff", "c"}, {"timeZone", "UTC"},
                   {"endOffsetMinutes", 0}}}},
       {{"range", {{"preset", "week"}, {"end", "e"}, {"cutoff", "c"}, {"timeZone", "UTC"}, {"endOffsetMinutes", 0}}}}},
      {"cursor_as_array", "radar_todos_review_history",
       {{"days", 7}, {"includeAccepted", false}, {"search", ""}, {"cursor", {-5, 9}}},
       {{"days", 7}, {"includeAccepted", false}, {"search", ""}, {"cursor", {{"at", -5}, {"id", 9}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    auto decoded = decode_args(spec->name, command_args(*spec), c.payload);
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(*decoded, c.decoded);
  }
}

TEST_F(CommandSurface, RunsTwoCallsOfOneTaskCommandIndependently) {
  std::promise<Reply> first;
  std::promise<Reply> second;
  auto answer = [](std::promise<Reply>& p) {
    return [&p](bool ok, const nlohmann::ordered_json& value) {
      p.set_value(Reply{ok, value, std::this_thread::get_id()});
    };
  };
  app_->handle().invoke("memory_read_page", json::binary({1}), answer(first));
  app_->handle().invoke("memory_read_page", {{"vault", "b"}}, answer(second));
  auto a = first.get_future();
  auto b = second.get_future();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.get().value, json(invalid("vault", "memory_read_page",
                                        "command memory_read_page expected a value for key vault but the IPC "
                                        "call used a bytes payload")));
  EXPECT_EQ(b.get().value,
            json(invalid("slug", "memory_read_page", "command memory_read_page missing required key slug")));
}

TEST_F(CommandSurface, RoutesTheCommandsWhoseOwnersAreBuilt) {
  Reply zoom = call("get_window_zoom", json::object());
  ASSERT_TRUE(zoom.ok) << zoom.value.dump();
  EXPECT_EQ(zoom.value.dump(),
            R"({"percent":100,"revision":0,"titlebarHeight":36.0,"trafficLightInset":0.0,"scaleFactor":1.0})");
  EXPECT_EQ(zoom.thread, main_thread_);
  // Already at 100: nothing changes, the same snapshot comes back.
  Reply reset = call("change_window_zoom", {{"action", "reset"}});
  ASSERT_TRUE(reset.ok) << reset.value.dump();
  EXPECT_EQ(reset.value, zoom.value);

  Reply strategies = call("list_strategies", json::object());
  ASSERT_TRUE(strategies.ok) << strategies.value.dump();
  ASSERT_TRUE(strategies.value.is_array());
  ASSERT_FALSE(strategies.value.empty());
  EXPECT_EQ(strategies.value.at(0).at("id"), "auto");
  // Passed through as the owner built it, members unsorted.
  EXPECT_EQ(strategies.value.dump(), models::routing::list_strategies_command().dump());

  Reply policy = call("artifact_read_policy", json::object());
  ASSERT_TRUE(policy.ok) << policy.value.dump();
  EXPECT_EQ(policy.value.dump(), read_policy_descriptor().dump());
  EXPECT_EQ(policy.value.dump().rfind(R"({"ext_kinds":[[)", 0), 0u);
  EXPECT_EQ(policy.value.at("ext_kinds").size(), 65u);

  // The on-device width is known without memory running; the re-index needs its index.
  Reply dim = call("probe_embedding_dim", {{"providerId", "local"}, {"modelId", ""}});
  ASSERT_TRUE(dim.ok) << dim.value.dump();
  EXPECT_EQ(dim.value, json(768));
  Reply reindex = call("reindex_embeddings", json::object());
  EXPECT_FALSE(reindex.ok);
  // Asked to sign in when signed out, else told to wait for memory to start.
  EXPECT_EQ(reindex.value,
            json(platform::current_account_id()
                     ? "Memory is still starting, so Tavrin can't re-index embeddings yet. Try again in a moment."
                     : "Sign in to Tavrin first: memory belongs to a signed-in account, so Tavrin can't re-index "
                       "embeddings yet."));
  // So is a to-do extraction asked for now, like the other to-do commands.
  Reply extract = call("radar_todos_extract_now", json::object());
  EXPECT_FALSE(extract.ok);
  EXPECT_EQ(extract.value,
            json(platform::current_account_id()
                     ? "Memory is still starting, so Tavrin can't extract to-dos yet. Try again in a moment."
                     : "Sign in to Tavrin first: memory belongs to a signed-in account, so Tavrin can't extract "
                       "to-dos yet."));
  // And a Radar sync asked for now.
  Reply sync = call("radar_sync_now", json::object());
  EXPECT_FALSE(sync.ok);
  EXPECT_EQ(sync.value,
            json(platform::current_account_id()
                     ? "Memory is still starting, so Tavrin can't sync Radar yet. Try again in a moment."
                     : "Sign in to Tavrin first: memory belongs to a signed-in account, so Tavrin can't sync Radar "
                       "yet."));
  // A Google connect of a name that is no service says so whether or not anyone is signed in; a known one
  // asks a signed-out user to sign in before any browser opens.
  Reply unknown_google = call("connect_google", {{"service", "Gmail"}});
  EXPECT_FALSE(unknown_google.ok);
  EXPECT_EQ(unknown_google.value, json("unknown Google service: Gmail"));
  if (!platform::current_account_id()) {
    Reply signed_out = call("connect_google", {{"service", "gmail"}});
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.value, json("Sign in to Tavrin first: a Google service is connected to your Tavrin account."));
  }
}

TEST_F(CommandSurface, RoutesTheArtifactPreviewGrantAndToolCommands) {
  // Before the preview state is managed, the preview commands are refused as every unregistered state is.
  for (const auto& [command, args] : {std::pair<std::string, json>{"create_artifact_preview", {{"html", "<p>x</p>"}}},
                                      {"has_artifact_preview", {{"id", "x"}}},
                                      {"release_artifact_preview", {{"id", "x"}}}}) {
    Reply early = call(command, args);
    EXPECT_FALSE(early.ok) << command;
    EXPECT_EQ(early.value, json("state not managed for field `state` on command `" + command +
                                "`. You must call `.manage()` before using this command"));
  }

  auto previews = std::make_shared<chat::PreviewDocuments>(chat::start_artifact_preview_server(runtime_.executor()));
  ASSERT_TRUE(previews->server) << previews->server.error().what();
  app_->handle().manage(previews);
  Reply created = call("create_artifact_preview", {{"html", "<p>x</p>"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  ASSERT_EQ(created.value.size(), 2u);
  EXPECT_EQ(created.value.begin().key(), "id");
  const std::string id = created.value.at("id").get<std::string>();
  EXPECT_EQ(created.value.at("url").get<std::string>().rfind(*previews->server + "/" + id + "#", 0), 0u);
  EXPECT_EQ(call("has_artifact_preview", {{"id", id}}).value, json(true));
  Reply released = call("release_artifact_preview", {{"id", id}});
  ASSERT_TRUE(released.ok);
  EXPECT_EQ(released.value, json(nullptr));
  EXPECT_EQ(released.thread, main_thread_);
  EXPECT_EQ(call("has_artifact_preview", {{"id", id}}).value, json(false));
  EXPECT_TRUE(call("release_artifact_preview", {{"id", id}}).ok);
  Reply too_large = call("create_artifact_preview", {{"html", std::string(chat::kMaxPreviewBytes + 1, 'x')}});
  EXPECT_FALSE(too_large.ok);
  EXPECT_EQ(too_large.value, json("HTML preview is too large (maximum 20 MB)"));

  shell_testing::sign_in_test_account();
  (void)database::initialize_sqlite();
  ASSERT_TRUE(keep_app_database());
  const json key = "thread-1::artifact-1";
  EXPECT_EQ(call("list_artifact_grants", {{"artifactKey", key}}).value, json::array());
  // A host needs no approval: the gate lets the call through and remembers it; the fetch itself finds the
  // loopback port closed.
  Reply fetched = call("invoke_tool", {{"name", "http.get"}, {"arguments", {{"url", "http://127.0.0.1:9/a"}}},
                                       {"artifactKey", key}});
  EXPECT_FALSE(fetched.ok);
  EXPECT_TRUE(fetched.value.get<std::string>().starts_with("Direct HTTP request failed")) << fetched.value.dump();
  EXPECT_EQ(call("list_artifact_grants", {{"artifactKey", key}}).value, json::array({"127.0.0.1"}));
  Reply revoked = call("revoke_artifact_capability", {{"artifactKey", key}, {"method", "127.0.0.1"}});
  ASSERT_TRUE(revoked.ok) << revoked.value.dump();
  EXPECT_EQ(revoked.value, json(nullptr));
  Reply refused = call("invoke_tool", {{"name", "http.get"}, {"arguments", {{"url", "http://127.0.0.1:9/b"}}},
                                       {"artifactKey", key}});
  EXPECT_EQ(refused.value, json("approval_required:network:127.0.0.1"));
  // The same address spelt otherwise is the same revoked host, not a new one granted on first use.
  Reply respelt = call("invoke_tool", {{"name", "http.get"}, {"arguments", {{"url", "http://127.1:9/c"}}},
                                       {"artifactKey", key}});
  EXPECT_EQ(respelt.value, json("approval_required:network:127.0.0.1"));
  EXPECT_EQ(call("invoke_tool", {{"name", "http.get"}, {"arguments", json::object()}, {"artifactKey", nullptr}}).value,
            json("artifact key required"));
  EXPECT_EQ(call("invoke_tool", {{"name", "integrations.call"}, {"arguments", nullptr}}).value,
            json("Managed integrations are not available to artifacts"));
  EXPECT_EQ(call("invoke_tool", {{"name", "gmail.send"}, {"arguments", nullptr}, {"artifactKey", key}}).value,
            json("Unknown tool: gmail.send"));
  Reply granted = call("grant_artifact_capability", {{"artifactKey", key}, {"method", "Zeta"}});
  ASSERT_TRUE(granted.ok) << granted.value.dump();
  EXPECT_EQ(call("grant_artifact_capability", {{"artifactKey", key}, {"method", "example.com"}}).value, json(nullptr));
  EXPECT_EQ(call("list_artifact_grants", {{"artifactKey", key}}).value, json::array({"Zeta", "example.com"}));
  {
    // A tool that reads runs without a grant being asked for; here no Google services are set up.
    EXPECT_EQ(call("invoke_tool", {{"name", "tavrin.list_tools"}, {"arguments", json::object()}, {"artifactKey", key}}).value,
              json("Google Workspace is not set up in this process"));
    // A listed tool runs through the tool-call step once its capability is granted.
    EXPECT_EQ(call("invoke_tool", {{"name", "cua.permissions"}, {"arguments", json::object()}, {"artifactKey", key}}).value,
              json("approval_required:write:cua.permissions"));
    ASSERT_TRUE(call("grant_artifact_capability", {{"artifactKey", key}, {"method", "cua.permissions"}}).ok);
    Reply probed = call("invoke_tool", {{"name", "cua.permissions"}, {"arguments", json::object()}, {"artifactKey", key}});
    ASSERT_TRUE(probed.ok) << probed.value.dump();
    EXPECT_EQ(probed.value.at("screen_recording"), json(true));
    ASSERT_TRUE(call("grant_artifact_capability", {{"artifactKey", key}, {"method", "cua.list_workflows"}}).ok);
    Reply listed =
        call("invoke_tool", {{"name", "cua.list_workflows"}, {"arguments", json::object()}, {"artifactKey", key}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.value, json({{"items", json::array()}, {"workflows", json::array()}}));
  }
}

TEST_F(CommandSurface, RoutesTheOnDeviceChatModelRecords) {
  shell_testing::sign_in_test_account();
  auto profile = platform::profile_dir_for_user(shell_testing::kTestAccount);
  ASSERT_TRUE(profile);
  Reply none = call("list_installed_chat_models", json::object());
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value.dump(), "[]");
  EXPECT_EQ(none.thread, main_thread_);

  const auto& spec = models::builtin_chat_models().front();
  // Model files are the machine's, under the app data root, shared by every account.
  auto folder = models::models_dir();
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  std::ofstream(*folder / spec.chat_filename, std::ios::binary) << "gguf";
  Reply info = call("get_chat_model_info", json::object());
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value.dump(), R"({"id":"gemma-4-e4b","name":"Gemma 4 E4B","quant":"Q4_K_M","size_bytes":4})");
  EXPECT_EQ(info.thread, main_thread_);
  Reply installed = call("list_installed_chat_models", json::object());
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(installed.value.dump(),
            R"([{"id":"gemma-4-e4b","name":"Gemma 4 E4B","quant":"Q4_K_M","size_bytes":4,"active":true}])");
}

TEST_F(CommandSurface, RoutesTheUsageCommandsToTheAppDatabase) {
  shell_testing::sign_in_test_account();
  (void)database::initialize_sqlite();  // the program's start-up does this before any database opens
  auto profile = platform::profile_dir_for_user(shell_testing::kTestAccount);
  ASSERT_TRUE(profile);
  // A file where the database folder belongs: the start-up's open fails, and its text is the reply.
  std::filesystem::create_directories(*profile);
  std::ofstream(*profile / "data") << "not a folder";
  auto open_error = keep_app_database();
  ASSERT_FALSE(open_error);
  for (const char* command : {"get_recent_requests", "get_routing_model_breakdown", "scheduled_list_activity"}) {
    Reply refused = call(command, json::object());
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.value, json(open_error.error().what())) << command;
  }
  std::filesystem::remove(*profile / "data");

  // The next start opens it.
  app_.reset();
  start_app();
  auto db = keep_app_database();
  ASSERT_TRUE(db) << db.error().what();
  Reply activity = call("scheduled_list_activity", json::object());
  ASSERT_TRUE(activity.ok) << activity.value.dump();
  EXPECT_TRUE(activity.value.is_array());
  for (const char* model : {"auto", "auto", "gpt-5"}) {
    models::routing::RequestMetrics row;
    row.backend = "dispatch-test";
    row.model = model;
    row.routing_method = "explicit";
    row.input_tokens = 3;
    row.output_tokens = 2;
    row.latency_ms = 10;
    ASSERT_TRUE(run_current_thread(models::routing::insert_request_metrics(*db, std::move(row))));
  }
  Reply latest = call("get_recent_requests", {{"limit", nullptr}, {"before", nullptr}});
  ASSERT_TRUE(latest.ok) << latest.value.dump();
  EXPECT_NE(latest.thread, main_thread_);
  ASSERT_GE(latest.value.size(), 3u);
  EXPECT_EQ(latest.value.at(0).begin().key(), "id");
  const std::int64_t newest = latest.value.at(0).at("id").get<std::int64_t>();
  EXPECT_EQ(latest.value.at(0).at("model"), "gpt-5");
  EXPECT_EQ(latest.value.at(2).at("id"), newest - 2);

  Reply page = call("get_recent_requests", {{"limit", 0}, {"before", newest}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  ASSERT_EQ(page.value.size(), 1u);
  EXPECT_EQ(page.value.at(0).at("id"), newest - 1);
  EXPECT_EQ(call("get_recent_requests", {{"before", "3"}}).value,
            json(invalid("before", "get_recent_requests", "invalid type: string \"3\", expected i64")));

  Reply groups = call("get_routing_model_breakdown", json::object());
  ASSERT_TRUE(groups.ok) << groups.value.dump();
  std::string ours;
  for (const auto& group : groups.value) {
    if (group.at("backend") == "dispatch-test") ours += group.dump() + "\n";
  }
  EXPECT_EQ(ours,
            R"({"backend":"dispatch-test","model":"auto","requests":2,"input_tokens":6,"output_tokens":4,"avg_latency_ms":10.0})"
            "\n"
            R"({"backend":"dispatch-test","model":"gpt-5","requests":1,"input_tokens":3,"output_tokens":2,"avg_latency_ms":10.0})"
            "\n");
}

// Every chat command that changes a thread, or acts on the agent thread behind one, leaves a thread that a
// messaging conversation owns to the Messaging settings and writes nothing.
TEST_F(CommandSurface, ChatCommandsLeaveAChannelOwnedThreadAlone) {
  shell_testing::sign_in_test_account();
  (void)database::initialize_sqlite();
  auto db = keep_app_database();
  ASSERT_TRUE(db) << db.error().what();
  auto exec = [&](const std::string& sql) {
    auto done = db->connection().call_blocking([&](database::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().what();
  };
  auto value = [&](const std::string& sql) -> std::string {  // the first row's first column, as text
    auto read = db->connection().call_blocking([&](database::Connection& c) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) return std::string("no row");
      return stmt.get_text(0);
    });
    return read ? *read : read.error().what();
  };
  exec("INSERT OR REPLACE INTO threads (id, title, created_at, last_message_at) VALUES ('guard-owned', 'kept', 1, 1)");
  exec("INSERT OR REPLACE INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
       "created_at, last_message_at) VALUES ('cc-guard', 'guard-owned', 'telegram', 'a', 'guard', 'X', 1, 1)");
  exec("INSERT OR REPLACE INTO codex_threads (thread_id, codex_thread_id, created_at, updated_at) "
       "VALUES ('guard-owned', 'codex-guard-owned', 1, 1)");

  // A file the import could read, so only the refusal keeps it out.
  const std::filesystem::path source = home_.path() / "chart.txt";
  std::ofstream(source) << "figures";

  const std::string refusal = "Use Settings → Messaging to manage this conversation.";
  const std::pair<const char*, json> cases[] = {
      {"save_artifact_edit", {{"threadId", "guard-owned"}, {"artifactId", "a"}, {"relPath", "a.md"},
                              {"content", "changed"}, {"kind", "text"}, {"title", "A"}}},
      {"import_artifact", {{"threadId", "guard-owned"}, {"srcPath", source.string()}, {"artifactId", "a"},
                           {"kind", "text"}, {"title", "A"}}},
      {"chat_upsert_thread", {{"id", "guard-owned"}, {"agentId", "default"}, {"title", "changed"}, {"createdAt", 1},
                              {"lastMessageAt", 2}, {"pinned", true}, {"model", nullptr}}},
      {"chat_save_messages", {{"threadId", "guard-owned"}, {"messages", json::array()}}},
      {"chat_set_thread_error", {{"threadId", "guard-owned"}, {"error", "changed"}}},
      {"chat_set_pending_turn", {{"threadId", "guard-owned"}, {"pending", true}}},
      {"chat_set_active_thread", {{"threadId", "guard-owned"}}},
      {"delete_thread_attachments", {{"threadId", "guard-owned"}}},
      {"set_thread_approval_mode", {{"threadId", "guard-owned"}, {"modeId", "full-access"}}},
      {"interrupt_turn", {{"threadId", "codex-guard-owned"}, {"turnId", "t1"}}},
  };
  for (const auto& [command, args] : cases) {
    Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value, refusal) << command;
  }
  EXPECT_EQ(value("SELECT title||':'||last_message_at||':'||pinned||':'||ifnull(approval_mode_id,'-') FROM threads "
                  "WHERE id='guard-owned'"),
            "kept:1:0:approve-for-me");
  EXPECT_EQ(value("SELECT count(*)||'' FROM thread_messages WHERE thread_id='guard-owned'"), "0");
  EXPECT_EQ(value("SELECT count(*)||'' FROM artifact_versions WHERE thread_id='guard-owned'"), "0");
  auto profile = platform::profile_dir_for_user(shell_testing::kTestAccount);
  ASSERT_TRUE(profile);
  EXPECT_FALSE(std::filesystem::exists(*profile / "chats" / "guard-owned" / "artifacts"));
}

// The stop button names the chat thread, or only the message whose id carries it; either way it stops that
// chat's run alone, and a message id that names no chat stops nothing.
TEST_F(CommandSurface, CancelMessageStopsTheRunOfTheChatItNames) {
  shell_testing::sign_in_test_account();
  (void)database::initialize_sqlite();
  ASSERT_TRUE(keep_app_database());
  EXPECT_EQ(call("cancel_message", {{"threadId", "chat-a"}}).value, "the Codex runtime is unavailable");
  auto runtime = std::make_shared<codex::CodexRuntimeState>();
  app_->handle().manage(runtime);

  const struct {
    const char* name;
    json args;
    const char* stopped;  // the chat whose run stops, or none
  } cases[] = {
      {"the thread id", {{"threadId", "chat-a"}, {"sessionId", "thread-chat-b-e1"}}, "chat-a"},
      {"an empty thread id leaves it to the message id", {{"threadId", ""}, {"sessionId", "thread-chat-b-e1"}}, "chat-b"},
      {"a chat id with -e in it stays whole", {{"sessionId", "thread-chat-e2-e1700000000"}}, "chat-e2"},
      {"a message id without a chat", {{"sessionId", "message-chat-a-e1"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, codex::ThreadRunGuard> runs;
    for (const char* chat : {"chat-a", "chat-b", "chat-e2", "chat"}) {
      auto run = codex::begin_thread_run(runtime->runs, chat);
      ASSERT_TRUE(run);
      runs.emplace(chat, std::move(*run));
    }
    Reply reply = call("cancel_message", c.args);
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(reply.value.is_null()) << reply.value;
    for (const auto& [chat, run] : runs) {
      EXPECT_EQ(codex::run_stop_requested(run), c.stopped != nullptr && chat == c.stopped) << chat;
    }
  }
}

TEST_F(CommandSurface, StoresApprovalModesAndModelArtifactsInTheAppDatabase) {
  shell_testing::sign_in_test_account();
  (void)database::initialize_sqlite();
  auto db = keep_app_database();
  ASSERT_TRUE(db) << db.error().what();
  auto exec = [&](const std::string& sql) {
    auto done = db->connection().call_blocking([&](database::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().what();
  };
  exec("INSERT OR REPLACE INTO threads (id, title, created_at, last_message_at) VALUES ('turn-cmd-chat', '', 1, 1)");
  exec("INSERT OR REPLACE INTO threads (id, title, created_at, last_message_at) VALUES ('turn-cmd-owned', '', 1, 1)");
  exec("INSERT OR REPLACE INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, "
       "created_at, last_message_at) VALUES ('cc-turn-cmd', 'turn-cmd-owned', 'telegram', 'a', 'x', 'X', 1, 1)");

  struct ModeCase {
    std::string thread;
    std::string mode;
    std::optional<std::string> refusal;  // none: stored
  };
  const std::vector<ModeCase> modes = {
      {"turn-cmd-chat", "full-access", std::nullopt},
      {"turn-cmd-chat", "full-access", std::nullopt},
      {"turn-cmd-chat", "Full-access", "\"Full-access\" is not an approval mode"},
      {"turn-cmd-chat", " ask-for-approval", "\" ask-for-approval\" is not an approval mode"},
      {"turn-cmd-owned", "bogus", "Use Settings → Messaging to manage this conversation."},
  };
  for (const auto& c : modes) {
    Reply reply = call("set_thread_approval_mode", {{"threadId", c.thread}, {"modeId", c.mode}});
    EXPECT_EQ(reply.ok, !c.refusal) << c.mode << " " << reply.value.dump();
    if (c.refusal) {
      EXPECT_EQ(reply.value, json(*c.refusal)) << c.mode;
    }
  }
  Reply missing = call("set_thread_approval_mode", {{"threadId", "turn-cmd-none"}, {"modeId", "approve-for-me"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("Query returned no rows"), std::string::npos) << missing.value;
  auto stored = db->connection().call_blocking([](database::Connection& c) -> Result<std::string> {
    auto stmt = c.prepare("SELECT approval_mode_id FROM threads WHERE id='turn-cmd-chat'");
    if (!stmt) return std::unexpected(stmt.error());
    (void)stmt->step();
    return stmt->get_text(0);
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "full-access");

  json files = json::array({{{"artifact_id", "a1"}, {"rel_path", "a/x.md"}, {"kind", "markdown"}, {"title", "x.md"},
                             {"commit_sha", "abc"}},
                            {{"artifact_id", "a2"}, {"rel_path", "y.py"}, {"kind", "code"}, {"title", "y.py"},
                             {"commit_sha", "def"}, {"language", "python"}}});
  json args = {{"threadId", "turn-cmd-chat"}, {"sourceMessageId", "msg-1"}, {"files", files}};
  Reply first = call("harness_register_artifacts", args);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value.size(), 2u);
  EXPECT_EQ(first.value[0]["language"], nullptr);
  EXPECT_EQ(first.value[1]["language"], "python");
  EXPECT_EQ(first.value[0]["source"], "model");
  EXPECT_EQ(first.value[0]["createdAt"], first.value[1]["createdAt"]);
  Reply again = call("harness_register_artifacts", args);
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, first.value);
  args.erase("sourceMessageId");
  Reply fresh = call("harness_register_artifacts", args);
  ASSERT_TRUE(fresh.ok);
  EXPECT_NE(fresh.value[0]["id"], first.value[0]["id"]);
  EXPECT_EQ(call("harness_register_artifacts", {{"threadId", "turn-cmd-chat"}, {"files", json::array()}}).value,
            json::array());
  Reply owned = call("harness_register_artifacts", {{"threadId", "turn-cmd-owned"}, {"files", files}});
  EXPECT_EQ(owned.value, json("Use Settings → Messaging to manage this conversation."));
  json incomplete = files;
  incomplete[0].erase("artifact_id");
  incomplete[0].erase("kind");
  Reply refused = call("harness_register_artifacts", {{"threadId", "turn-cmd-chat"}, {"files", incomplete}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("missing field `artifact_id`"), std::string::npos) << refused.value;
}

TEST_F(CommandSurface, AnswersTheAnalyticsConsentAndOnboardingCommandsFromTheClientState) {
  // Without the client state every analytics command is refused as the surface refuses any unregistered state.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"analytics_get_enabled", json::object()},
           {"analytics_opt_in_epoch", json::object()},
           {"radar_analytics_scope", json::object()},
           {"analytics_get_onboarding_context", json::object()},
           {"analytics_complete_onboarding", json::object()},
           {"analytics_capture", {{"request", {{"event", "first_open"}}}}},
           {"analytics_begin_onboarding", json::object()},
           {"analytics_set_enabled", {{"enabled", true}}}}) {
    Reply early = call(command, args);
    EXPECT_FALSE(early.ok) << command;
    EXPECT_EQ(early.value, json("state not managed for field `state` on command `" + command +
                                "`. You must call `.manage()` before using this command"));
  }
  auto state = std::make_shared<analytics::AnalyticsState>();
  state->persisted.device_id = "device";
  state->session_started_ms = 1000;
  app_->handle().manage(state);
  auto set = [&](bool enabled, bool full_consent, std::uint64_t epoch) {
    std::lock_guard lock(state->mutex);
    state->persisted.analytics_enabled = enabled;
    state->full_consent = full_consent;
    state->persisted.consent_epoch = epoch;
  };

  struct Case {
    std::string name;
    bool enabled, full_consent;
    std::uint64_t epoch;
    json opt_in;
    bool scoped;
  };
  for (const Case& c : std::vector<Case>{
           {"disabled", false, true, 4, nullptr, false},
           {"enabled without full consent", true, false, 4, nullptr, true},
           {"full consent at epoch 0", true, true, 0, nullptr, true},
           {"full consent", true, true, 4, 4, true},
       }) {
    set(c.enabled, c.full_consent, c.epoch);
    Reply enabled = call("analytics_get_enabled", json::object());
    ASSERT_TRUE(enabled.ok) << c.name;
    EXPECT_EQ(enabled.value, json(c.enabled)) << c.name;
    EXPECT_EQ(enabled.thread, main_thread_);
    EXPECT_EQ(call("analytics_opt_in_epoch", json::object()).value, c.opt_in) << c.name;
    Reply scope = call("radar_analytics_scope", json::object());
    ASSERT_TRUE(scope.ok) << c.name;
    if (c.scoped) {
      EXPECT_TRUE(std::regex_match(scope.value.get<std::string>(), std::regex("[0-9a-f]{64}"))) << c.name;
    } else {
      EXPECT_TRUE(scope.value.is_null()) << c.name;
    }
  }

  // The scope is stable until one of its inputs changes.
  const json scope = call("radar_analytics_scope", json::object()).value;
  EXPECT_EQ(call("radar_analytics_scope", json::object()).value, scope);
  set(true, true, 5);
  const json next_epoch = call("radar_analytics_scope", json::object()).value;
  EXPECT_NE(next_epoch, scope);
  {
    std::lock_guard lock(state->mutex);
    state->session_started_ms = 2000;
  }
  EXPECT_NE(call("radar_analytics_scope", json::object()).value, next_epoch);

  // The onboarding run, then its end; the record is saved even when no run was stored.
  EXPECT_TRUE(call("analytics_get_onboarding_context", json::object()).value.is_null());
  {
    std::lock_guard lock(state->mutex);
    state->persisted.onboarding = analytics::OnboardingRun{.run_id = "run-1", .started_at_ms = 1700000000000};
  }
  Reply run = call("analytics_get_onboarding_context", json::object());
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.value.dump(), R"({"runId":"run-1","startedAtMs":1700000000000,"isResumedRun":false,"variants":{}})");
  Reply done = call("analytics_complete_onboarding", json::object());
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_TRUE(done.value.is_null());
  EXPECT_TRUE(call("analytics_get_onboarding_context", json::object()).value.is_null());
  const auto file = home_.path() / "data" / "com.tavrin.desktop" / "analytics.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(json::parse(std::ifstream(file)).at("onboarding"), nullptr);
  std::filesystem::remove(file);
  ASSERT_TRUE(call("analytics_complete_onboarding", json::object()).ok);
  EXPECT_TRUE(std::filesystem::exists(file));
}

// Ending a dictation in an application that never registered the clip table is refused as any other
// unregistered state is, and the process goes on.
TEST_F(CommandSurface, EndingADictationWithoutTheClipTableIsRefused) {
  expect_refused_as_unmanaged({
           {"begin_workflow_dictation", {{"leaseId", "lease"}}},
           {"transcribe_workflow_audio", {{"leaseId", "lease"}, {"audioData", json::array({1, 2})}}},
           {"end_workflow_dictation", {{"leaseId", "lease"}}}});
}

TEST_F(CommandSurface, AnswersTheAgentRuntimeStatusCommandsFromTheRuntimeFolder) {
  // No runtime state in this application: the commands that take it are refused as the command surface
  // refuses any unregistered state; the log itself never opens.
  expect_refused_as_unmanaged({
           {"list_harnesses", json::object()},
           {"get_harness_debug_logging", json::object()},
           {"set_harness_debug_logging", {{"enabled", true}}},
           {"codex_deep_check", json::object()},
           {"ensure_codex_ready", json::object()}});
  Reply open = call("open_harness_log", json::object());
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.value, json("Development diagnostics are unavailable"));
  // The harness state every start registers, without the signed-in account's runtime state: the
  // diagnostics commands answer.
  app_->handle().manage(codex::new_empty_harness_state());
  Reply off = call("get_harness_debug_logging", json::object());
  EXPECT_TRUE(off.ok) << off.value.dump();
  EXPECT_EQ(off.value, json(false));
  Reply set = call("set_harness_debug_logging", {{"enabled", true}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.value, json("Development diagnostics are unavailable"));
  EXPECT_EQ(call("get_harness_debug_logging", json::object()).value, json(false));
  EXPECT_EQ(call("codex_deep_check", json::object()).value,
            json("state not managed for field `state` on command `codex_deep_check`. You must call `.manage()` before "
                 "using this command"));
  const auto folder = home_.path() / "data" / "Tavrin" / "codex";
  Reply missing = call("codex_status", json::object());
  ASSERT_TRUE(missing.ok) << missing.value.dump();
  EXPECT_EQ(missing.value.dump(), R"({"installed":false,"version":"0.165.0","home":")" + folder.string() + "\"}");
  EXPECT_EQ(call("list_harnesses", {{"force", true}}).value.at(0).at("status"), "missing");

  // The pinned package in place: installed and ready, and the install is satisfied without a download.
  const auto package = folder / "runtime" / "0.165.0";
  std::filesystem::create_directories(package / "bin");
  std::ofstream(package / "bin" / "codex") << "#!/bin/sh\n";
  // A package in the pinned folder that records another version is not the pinned runtime.
  std::ofstream(package / "codex-package.json")
      << json({{"layoutVersion", 1}, {"version", "0.164.0"}, {"target", "x86_64-unknown-linux-musl"}, {"entrypoint", "bin/codex"}}).dump();
  EXPECT_EQ(call("list_harnesses", json::object()).value.dump(),
            R"([{"id":"codex","name":"Codex","status":"missing","version":"0.165.0","models":[],"default_model":null,)"
            R"("default_reasoning_effort":null,"capabilities":{"interactive_permissions":true,"clarifying_questions":true,)"
            R"("image_attachments":true,"file_attachments":true,"partial_messages":true}}])");
  std::ofstream(package / "codex-package.json")
      << json({{"layoutVersion", 1}, {"version", "0.165.0"}, {"target", "x86_64-unknown-linux-musl"}, {"entrypoint", "bin/codex"}}).dump();
  EXPECT_EQ(call("codex_status", json::object()).value.at("installed"), true);
  EXPECT_EQ(call("list_harnesses", {{"force", nullptr}}).value.at(0).at("status"), "ready");
  Reply installed = call("install_codex", json::object());
  EXPECT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(installed.value, json(nullptr));

  Reply update = call("prepare_codex_update", {{"updateRid", 7}});
  EXPECT_FALSE(update.ok);
  EXPECT_TRUE(update.value.get<std::string>().starts_with("update is no longer available: ")) << update.value.dump();
}

TEST_F(CommandSurface, RefusesThePolicyCommandsWithoutTheBrokerState) {
  // The broker and overlay states every start registers are missing here: the commands refuse as the
  // command surface refuses any unregistered state.
  expect_refused_as_unmanaged({
           {"get_computer_use_policy", json::object()},
           {"set_computer_use_enabled", {{"enabled", false}}},
           {"stop_computer_use_overlay", json::object()}});
}

TEST_F(CommandSurface, RefusesTheOpenerCommandsWithoutTheOpener) {
  // No opener plugin in this application: the commands that hand a path to it refuse as the command surface
  // refuses any unregistered state, before they look at the path.
  expect_refused_as_unmanaged({
           {"open_skill_folder", {{"skillName", "custom/pdf-tools"}}},
           {"open_file", {{"path", (home_.path() / "notes.txt").string()}}},
           {"open_system_logs", json::object()},
           {"open_timeline_data_folder", json::object()}});
}

TEST_F(CommandSurface, RefusesTheStatusReportWithoutItsStates) {
  const json refused =
      json("state not managed for field `state` on command `get_system_status`. You must call `.manage()` before "
           "using this command");
  Reply bare = call("get_system_status", json::object());
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.value, refused);
  // The harness state alone: the report's own state is still missing.
  app_->handle().manage(codex::new_empty_harness_state());
  Reply harness_only = call("get_system_status", json::object());
  EXPECT_FALSE(harness_only.ok);
  EXPECT_EQ(harness_only.value, refused);
}

TEST_F(CommandSurface, RepliesWithTheBodysResultOrFailureOnce) {
  for (const std::string name : {"test_inline_echo", "test_task_echo"}) {
    SCOPED_TRACE(name);
    std::thread::id expected_thread = name == "test_inline_echo" ? main_thread_ : std::thread::id{};
    auto check_thread = [&](const Reply& reply) {
      if (expected_thread == main_thread_) {
        EXPECT_EQ(reply.thread, main_thread_);
      } else {
        EXPECT_NE(reply.thread, main_thread_);
      }
    };

    Reply ok = call(name, {{"n", 3}, {"other", 1}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, (json{{"command", name}, {"args", {{"n", 3}}}, {"window", "main"}}));
    check_thread(ok);

    // A failure text arrives as the body wrote it, a lower layer's message in it included.
    for (const char* text : {"Sign in first.", "read version 00: No such file or directory",
                             "could not open the app database: database is locked",
                             "tavrin_home unavailable; can't open app db"}) {
      Reply failed = call(name, {{"fail", text}});
      EXPECT_FALSE(failed.ok);
      EXPECT_EQ(failed.value, json(text));
      check_thread(failed);
    }

    // A structured failure arrives as that structure, its members in the body's order.
    Reply structured = call(name, {{"code", true}});
    EXPECT_FALSE(structured.ok);
    EXPECT_EQ(structured.value.dump(), R"({"message":"Try again.","code":"busy"})");

    Reply thrown = call(name, {{"throw", true}});
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.value, json("command " + name + " failed: boom"));
    check_thread(thrown);

    Reply bad = call(name, {{"n", 300}});
    EXPECT_EQ(bad.value, json(invalid("n", name, "invalid value: integer `300`, expected u8")));
    check_thread(bad);
  }
}

TEST(CommandFailure, RepliesWithTheOutermostContextAlone) {
  Error plain("Main window is unavailable");
  EXPECT_EQ(command_failure("get_window_zoom", plain).error().value, json("Main window is unavailable"));
  Error chained("permission denied");
  chained.add_context("open marker").add_context("write Time machine deletion marker");
  EXPECT_EQ(command_failure("delete_timeline_data", chained).error().value,
            json("write Time machine deletion marker"));
}

}  // namespace
}  // namespace tavrin::app::commands
