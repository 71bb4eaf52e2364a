#include "models/routing/strategy.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/policy_test_support.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;

std::vector<std::string> ids(const std::vector<ComplexityStrategy>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

ComplexityStrategy user_strategy(std::string id, TargetRef fast, TargetRef strong, int threshold = 3) {
  return ComplexityStrategy{std::move(id), "Mine", std::move(fast), std::move(strong), threshold, false};
}

TEST(RoutingTarget, ParsesTargetTexts) {
  struct Case {
    std::string text;
    RoutingTarget expected;
  };
  const Case cases[] = {
      {"strategy:", StrategyTarget{""}},
      {"strategy:mine", StrategyTarget{"mine"}},
      {"local:org/model:q4", ModelTarget{"local", "org/model:q4"}},
      {":", ModelTarget{"", ""}},
      {"auto-eco", StrategyTarget{"economy"}},
      {"AUTO-ECO", StrategyTarget{"auto"}},
      {"auto-perf", StrategyTarget{"performance"}},
      {"auto", StrategyTarget{"auto"}},
      {"", StrategyTarget{"auto"}},
      {"strategy", StrategyTarget{"auto"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_routing_target(c.text), c.expected) << c.text;
}

TEST(RoutingTarget, SelectsByIdElseFirstElseAuto) {
  EXPECT_EQ(select_strategy({}, "x"), auto_preset_strategy());
  auto list = builtin_strategies();
  EXPECT_EQ(select_strategy(list, "economy").id, "economy");
  EXPECT_EQ(select_strategy(list, "").id, "auto");
  EXPECT_EQ(select_strategy({list[2], list[1]}, "missing").id, "performance");
}

TEST(StrategyFile, ReadsStrictly) {
  const char* good =
      R"({"strategies":[{"id":"a","display_name":"A","fast":{"provider_id":"p","model_id":"m","x":1},)"
      R"("strong":{"provider_id":"p","model_id":"n"},"threshold":-2,"extra":true}]} )";
  auto parsed = parse_strategies_file(good);
  ASSERT_TRUE(parsed) << parsed.error().what();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].threshold, -2);
  EXPECT_FALSE((*parsed)[0].preset);
  EXPECT_TRUE(parse_strategies_file("{}")->empty());

  const char* bad[] = {
      R"({"strategies":[{"id":"a","display_name":"A","fast":{"provider_id":"p","model_id":"m"},"strong":{"provider_id":"p","model_id":"n"},"threshold":3.0}]})",
      R"({"strategies":[{"id":"a","display_name":"A","fast":{"provider_id":"p","model_id":"m"},"strong":{"provider_id":"p","model_id":"n"},"threshold":2147483648}]})",
      R"({"strategies":[{"id":"a","display_name":"A","fast":{"provider_id":"p"},"strong":{"provider_id":"p","model_id":"n"},"threshold":3}]})",
      R"({"strategies":[]} x)",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_strategies_file(text)) << text;
}

TEST(StrategyFile, TargetsReadFromAnObjectOrAPair) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"model_id":"m","provider_id":"p","x":3})", "p/m"},
      {R"(["p","m"])", "p/m"},
      {R"({"provider_id":"","model_id":""})", "/"},
      {R"(["p"])", "invalid length 1, expected struct TargetRef with 2 elements"},
      {R"(["p","m","x"])", "invalid length 3, expected struct TargetRef with 2 elements"},
      {R"({})", "missing field `provider_id`"},
      {R"({"provider_id":"p"})", "missing field `model_id`"},
      {R"({"model_id":"m","provider_id":7})", "invalid type for `provider_id`: expected a string"},
      {R"("p/m")", "invalid type: expected struct TargetRef"},
  };
  for (const auto& [text, expected] : cases) {
    auto target = target_ref_from_json(nlohmann::json::parse(text));
    EXPECT_EQ(target ? target->provider_id + "/" + target->model_id : target.error().what(), expected) << text;
  }
  const char* duplicated =
      R"({"strategies":[{"id":"a","display_name":"A","fast":{"provider_id":"p","provider_id":"q","model_id":"m"},)"
      R"("strong":["p","n"],"threshold":1}]})";
  EXPECT_FALSE(parse_strategies_file(duplicated)) << "a key given twice in the file";
  // A key that is not read may stand twice at any level, in another version's or the user's own members.
  const char* repeated_unknown[] = {
      R"({"note":1,"note":2,"strategies":[{"id":"a","display_name":"A","fast":["p","m"],"strong":["p","n"],"threshold":1}]})",
      R"({"strategies":[{"id":"a","x":1,"x":{"y":1,"y":2},"display_name":"A","fast":["p","m"],"strong":["p","n"],"threshold":1}]})",
      R"({"strategies":[{"id":"a","display_name":"A","fast":{"provider_id":"p","model_id":"m","x":1,"x":2},"strong":["p","n"],"threshold":1}]})",
      R"({"other":{"id":1,"id":2},"strategies":[{"id":"a","display_name":"A","fast":["p","m"],"strong":["p","n"],"threshold":1}]})",
  };
  for (const char* text : repeated_unknown) {
    auto read = parse_strategies_file(text);
    ASSERT_TRUE(read) << text << ": " << read.error().what();
    EXPECT_EQ(ids(*read), std::vector<std::string>{"a"}) << text;
  }
  const char* repeated_read[] = {
      R"({"strategies":[],"strategies":[]})",
      R"({"strategies":[{"id":"a","id":"b","display_name":"A","fast":["p","m"],"strong":["p","n"],"threshold":1}]})",
      R"({"strategies":[{"id":"a","display_name":"A","fast":["p","m"],"strong":["p","n"],"threshold":1,"preset":true,"preset":false}]})",
      R"({"strategies":[{"id":"a","display_name":"A","fast":["p","m"],"strong":{"provider_id":"p","model_id":"n","model_id":"o"},"threshold":1}]})",
  };
  for (const char* text : repeated_read) EXPECT_FALSE(parse_strategies_file(text)) << text;
  auto paired = parse_strategies_file(
      R"({"strategies":[{"id":"a","display_name":"A","fast":["p","m"],"strong":["p","n"],"threshold":1}]})");
  ASSERT_TRUE(paired) << paired.error().what();
  EXPECT_EQ((*paired)[0].strong.model_id, "n");
}

class StrategyStore : public PolicyProfile {};

TEST_F(StrategyStore, FreshProfileWritesThePresetsInTheFileFormat) {
  auto loaded = load_strategies();
  EXPECT_EQ(ids(loaded.strategies), (std::vector<std::string>{"auto", "economy", "performance"}));
  EXPECT_EQ(loaded.notice.kind, StrategyNotice::Kind::none);
  const std::string text = read_profile_file("strategies.json");
  EXPECT_TRUE(text.starts_with("{\n  \"strategies\": [\n    {\n      \"id\": \"auto\",\n      \"display_name\": \"Auto\",\n"
                               "      \"fast\": {\n        \"provider_id\": \"tavrin\",\n        \"model_id\": \"auto\"\n      },"))
      << text;
  EXPECT_TRUE(text.ends_with("\"preset\": true\n    }\n  ]\n}")) << text;
}

TEST_F(StrategyStore, RepairsAFileMissingPresetsAndKeepsUserChanges) {
  write_profile_file("strategies.json",
                     R"({"strategies":[)"
                     R"({"id":"mine","display_name":"Mine","fast":{"provider_id":"tavrin","model_id":"gpt"},)"
                     R"("strong":{"provider_id":"p","model_id":"m"},"threshold":4},)"
                     R"({"id":"economy","display_name":"Cheap","fast":{"provider_id":"p","model_id":"f"},)"
                     R"("strong":{"provider_id":"p","model_id":"s"},"threshold":9}]})");
  auto loaded = load_strategies();
  EXPECT_EQ(ids(loaded.strategies), (std::vector<std::string>{"mine", "economy", "auto", "performance"}));
  EXPECT_EQ(loaded.strategies[0].fast, (TargetRef{"tavrin", "auto"}));
  EXPECT_TRUE(loaded.strategies[1].preset);
  EXPECT_EQ(loaded.strategies[1].threshold, 9);
  EXPECT_EQ(loaded.strategies[1].strong, (TargetRef{"p", "s"}));
  EXPECT_EQ(loaded.notice, (StrategyNotice{StrategyNotice::Kind::presets_restored, {"auto", "performance"}}));
  EXPECT_EQ(ids(*parse_strategies_file(read_profile_file("strategies.json"))), ids(loaded.strategies));
}

TEST_F(StrategyStore, AFileWithARepeatedUnknownKeyKeepsTheUsersStrategies) {
  const std::string text =
      R"({"strategies":[{"id":"mine","display_name":"Mine","fast":{"provider_id":"p","model_id":"m"},)"
      R"("strong":{"provider_id":"p","model_id":"n"},"threshold":4,"note":"a","note":"b"}]})";
  write_profile_file("strategies.json", text);
  auto loaded = load_strategies();
  EXPECT_EQ(ids(loaded.strategies), (std::vector<std::string>{"mine", "auto", "economy", "performance"}));
  EXPECT_EQ(loaded.notice.kind, StrategyNotice::Kind::presets_restored);
  EXPECT_EQ(ids(*parse_strategies_file(read_profile_file("strategies.json"))), ids(loaded.strategies));
}

TEST_F(StrategyStore, UnreadableFileFallsBackUntilEachPresetIsSavedAgain) {
  write_profile_file("strategies.json", "{not json");
  auto loaded = load_strategies();
  EXPECT_EQ(ids(loaded.strategies), (std::vector<std::string>{"auto", "economy", "performance"}));
  EXPECT_EQ(loaded.notice.kind, StrategyNotice::Kind::config_fallback);
  EXPECT_TRUE(parse_strategies_file(read_profile_file("strategies.json")));
  // The user's bytes are set aside, not overwritten.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(profile_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("strategies.json.unreadable-")) aside.push_back(read_profile_file(name));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{not json"});

  ASSERT_TRUE(upsert_strategy_entry(auto_preset_strategy()));
  EXPECT_EQ(strategy_notice(), (StrategyNotice{StrategyNotice::Kind::presets_restored, {"economy", "performance"}}));
  ASSERT_TRUE(upsert_strategy_entry(builtin_strategies()[1]));
  ASSERT_TRUE(upsert_strategy_entry(builtin_strategies()[2]));
  EXPECT_EQ(strategy_notice().kind, StrategyNotice::Kind::none);
}

TEST_F(StrategyStore, UpsertAndDeleteRules) {
  auto created = user_strategy(" mine ", {"tavrin", "x"}, {"p", "m"});
  ASSERT_TRUE(upsert_strategy_entry(created));
  auto stored = find_strategy(" mine ");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->preset);
  EXPECT_EQ(stored->fast, (TargetRef{"tavrin", "auto"}));
  // Nothing the interface creates becomes a preset, whatever flag it sends; so it stays removable.
  auto flagged = user_strategy("flagged", {"p", "m"}, {"p", "n"});
  flagged.preset = true;
  ASSERT_TRUE(upsert_strategy_entry(flagged));
  EXPECT_FALSE(find_strategy("flagged")->preset);
  ASSERT_TRUE(upsert_strategy_entry(flagged));
  EXPECT_FALSE(find_strategy("flagged")->preset);
  EXPECT_TRUE(delete_strategy_entry("flagged"));
  EXPECT_FALSE(find_strategy("flagged"));

  auto economy = user_strategy("economy", {"p", "a"}, {"p", "b"}, 100);
  ASSERT_TRUE(upsert_strategy_entry(economy));
  EXPECT_TRUE(find_strategy("economy")->preset);
  EXPECT_EQ(find_strategy("economy")->threshold, 100);

  EXPECT_EQ(upsert_strategy_entry(user_strategy(" \t", {}, {})).error().message(), "strategy id is required");
  EXPECT_EQ(delete_strategy_entry("economy").error().message(), "preset strategies can't be removed");
  EXPECT_TRUE(delete_strategy_entry("unknown"));
  ASSERT_TRUE(delete_strategy_entry(" mine "));
  EXPECT_FALSE(find_strategy(" mine "));
}

TEST_F(StrategyStore, LocalTargetsNeedOnDeviceAiUnlessAlreadyChosen) {
  set_local_chat(true);
  ASSERT_TRUE(upsert_strategy_entry(user_strategy("mine", {"local", "m"}, {"tavrin", "auto"})));
  set_local_chat(false);
  EXPECT_TRUE(upsert_strategy_entry(user_strategy("mine", {"local", "m"}, {"tavrin", "auto"}, 5)));
  EXPECT_EQ(upsert_strategy_entry(user_strategy("mine", {"local", "n"}, {"tavrin", "auto"})).error().message(),
            "turn on On-device AI before selecting a local model");
  EXPECT_EQ(upsert_strategy_entry(user_strategy("new", {"p", "m"}, {"local", "m"})).error().message(),
            "turn on On-device AI before selecting a local model");
  EXPECT_EQ(find_strategy("mine")->threshold, 5);
}

TEST_F(StrategyStore, ConcurrentEditsAreAllKeptAndLeaveNoTemporaryFiles) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      EXPECT_TRUE(upsert_strategy_entry(user_strategy("s" + std::to_string(i), {"p", "m"}, {"p", "n"})));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_strategies().strategies.size(), 11u);
  for (const auto& entry : std::filesystem::directory_iterator(profile_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(StrategyStore, AFailedWriteNamesTheStepAndLeavesNoTemporaryFile) {
  std::filesystem::create_directories(profile_ / "strategies.json");
  auto loaded = load_strategies();  // unreadable: the presets serve, the repair fails quietly
  EXPECT_EQ(loaded.notice.kind, StrategyNotice::Kind::config_fallback);
  auto saved = upsert_strategy_entry(user_strategy("mine", {"p", "m"}, {"p", "n"}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("replace " + (profile_ / "strategies.json").string() + ": "))
      << saved.error().message();
  EXPECT_EQ(strategy_notice().kind, StrategyNotice::Kind::config_fallback);  // nothing was confirmed
  for (const auto& entry : std::filesystem::directory_iterator(profile_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(StrategyStore, AProfileFolderThatCannotBeMadeFailsAtTheSavesFolderStep) {
  std::filesystem::remove_all(profile_);
  std::ofstream(profile_, std::ios::binary) << "a file where the profile folder belongs";
  const std::string create = "create " + profile_.string() + ": ";
  auto saved = upsert_strategy_entry(user_strategy("mine", {"p", "m"}, {"p", "n"}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with(create)) << saved.error().message();
  // The edit's own checks still come first.
  EXPECT_EQ(delete_strategy_entry("economy").error().message(), "preset strategies can't be removed");
  auto deleted = delete_strategy_entry("mine");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().message().starts_with(create)) << deleted.error().message();

  // A system refusal is given in the system's own words after the folder, not as a second step naming it.
  std::filesystem::remove(profile_);
  std::filesystem::remove_all(profile_.parent_path());
  std::ofstream(profile_.parent_path(), std::ios::binary) << "a file where the profiles folder belongs";
  auto refused = upsert_strategy_entry(user_strategy("mine", {"p", "m"}, {"p", "n"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), create + std::strerror(ENOTDIR));
}

TEST_F(StrategyStore, AProfileFolderThatIsALinkIsEditedWhereTheLinkLeads) {
  const std::filesystem::path elsewhere = root_ / "profile-elsewhere";
  std::filesystem::remove_all(profile_);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, profile_);
  ASSERT_TRUE(upsert_strategy_entry(user_strategy("mine", {"p", "m"}, {"p", "n"})));
  EXPECT_TRUE(find_strategy("mine"));
  EXPECT_TRUE(std::filesystem::is_regular_file(elsewhere / "strategies.json"));
  ASSERT_TRUE(delete_strategy_entry("mine"));
  EXPECT_FALSE(find_strategy("mine"));
  EXPECT_TRUE(std::filesystem::is_symlink(profile_));
}

TEST_F(StrategyStore, CommandsDecodeAndAnswer) {
  auto listed = list_strategies_command();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"auto","display_name":"Auto","fast":{"provider_id":"tavrin","model_id":"auto"},)"
            R"("strong":{"provider_id":"tavrin","model_id":"auto"},"threshold":3,"preset":true})");
  auto upserted = upsert_strategy_command(json::parse(
      R"({"id":"x","display_name":"","fast":{"provider_id":"p","model_id":""},"strong":{"provider_id":"p","model_id":"m"},"threshold":0})"));
  ASSERT_TRUE(upserted);
  EXPECT_TRUE(upserted->is_null());
  EXPECT_TRUE(delete_strategy_command("x")->is_null());
}

TEST_F(StrategyStore, EffectiveTargetIsTheFirstUsableCloudTargetWhileOnDeviceAiIsOff) {
  auto effective = [this](std::string id) {
    Task<nlohmann::ordered_json> answer = effective_strategy_target_command(provider_store_.registry(), std::move(id));
    return run_current_thread(std::move(answer)).dump();
  };
  const std::string maker = R"({"provider_id":"tavrin","model_id":"auto"})";
  // The first entry must not stand in for an unknown id, as it would in routing.
  ASSERT_TRUE(save_strategies({user_strategy("first", {"ghost", "a"}, {"local", "b"}),
                               user_strategy("mixed", {"ghost", "a"}, {"tavrin", "big"}), auto_preset_strategy()}));

  EXPECT_EQ(effective("mixed"), maker);  // the maker cloud always gets its automatic model
  EXPECT_EQ(effective("first"), maker);  // nothing usable of its own: the Auto strategy's target
  EXPECT_EQ(effective("auto"), maker);
  EXPECT_EQ(effective("nothing"), "null");

  // The user's own providers, as the registry keeps them.
  provider_store_.put(R"({"version":1,"providers":[
      {"id":"oc","kind":"open_ai_compatible","display_name":"Other","base_url":"https://oc.example/v1","models":[]},
      {"id":"blank","kind":"open_ai_compatible","display_name":"No address","base_url":"  ","models":[]},
      {"id":"gpt","kind":"open_ai_codex","display_name":"ChatGPT","models":[]}]})");
  ASSERT_TRUE(save_strategies({user_strategy("own", {"oc", "small"}, {"blank", "big"}),
                               user_strategy("chatgpt", {"local", "a"}, {"gpt", "gpt-5"}), auto_preset_strategy()}));
  EXPECT_EQ(effective("own"), R"({"provider_id":"oc","model_id":"small"})");
  EXPECT_EQ(effective("chatgpt"), R"({"provider_id":"gpt","model_id":"gpt-5"})");

  set_local_chat(true);
  EXPECT_EQ(effective("auto"), "null");
  EXPECT_EQ(effective("own"), "null");
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
