// The running program's account start-up and interface language, driven with tavrin-bridge as the
// interface would: a fresh start with no account, the language chosen and kept across a restart with
// the tray following it, the single-user layout's data moved into the first profile (or kept when a
// file is in the way), the start-ups that sign out or fail, and the helper modes' account.
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string file_text(const fs::path& path) { return read_file(path).value_or("<missing>"); }

class AccountLocaleDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = make_private_root("account-locale");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
  }
  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << file_text(root_ / "desktop.err") << "\n";
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void start(std::map<std::string, std::string> extra = {}) {
    auto env = desktop_environment(root_, std::nullopt);
    for (auto& [name, value] : extra) env[name] = value;
    auto child = start_desktop_program(root_, env, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  void restart() {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    start();
  }
  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  std::string tray() { return bridge({"--ui", "inspect"}).dump(); }
  fs::path app_root() const { return root_ / "data" / "Tavrin"; }
  fs::path home_product() const { return root_ / "home" / ".tavrin"; }

  fs::path root_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(AccountLocaleDrive, AFreshStartChoosesItsLanguageAndKeepsItAcrossARestart) {
  fs::remove_all(app_root());  // the first run on this user: no data root yet
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(file_text(app_root() / "current-user.json"), R"({"user_id":null})");
  struct stat st {};
  ASSERT_EQ(::stat((app_root() / "current-user.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(app_root() / "profiles"));
  EXPECT_EQ(file_text(root_ / "desktop.err").find("interface language catalogues"), std::string::npos);

  EXPECT_EQ(bridge({"get_ui_locale_environment"})["result"].dump(), R"({"effectiveLocale":"en","freshInstall":true})");
  EXPECT_NE(tray().find("Open Tavrin"), std::string::npos);

  const json chosen = bridge({"set_ui_locale", R"({"locale":"ja"})"});
  EXPECT_EQ(chosen.value("ok", false), true) << chosen.dump();
  EXPECT_TRUE(chosen["result"].is_null()) << chosen.dump();
  EXPECT_EQ(file_text(app_root() / "ui-locale.json"), R"({"effectiveLocale":"ja","freshInstall":true})");
  EXPECT_FALSE(fs::exists(app_root() / "ui-locale.tmp"));
  EXPECT_NE(tray().find("Tavrinを開く"), std::string::npos) << tray();

  ASSERT_EQ(bridge({"set_ui_locale", R"({"locale":"zh-HK"})"}).value("ok", false), true);
  EXPECT_NE(tray().find("打開 Tavrin"), std::string::npos) << tray();
  for (const char* refused : {"zh", "fr-FR"}) {
    const json answer = bridge({"set_ui_locale", json{{"locale", refused}}.dump()});
    EXPECT_EQ(answer["error"], "Unsupported UI locale") << refused << " " << answer.dump();
  }
  EXPECT_EQ(bridge({"get_ui_locale_environment"})["result"].dump(), R"({"effectiveLocale":"zh-HK","freshInstall":true})");

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(bridge({"get_ui_locale_environment"})["result"].dump(), R"({"effectiveLocale":"zh-HK","freshInstall":false})");
  EXPECT_NE(tray().find("打開 Tavrin"), std::string::npos) << tray();
}

TEST_F(AccountLocaleDrive, TheSystemLanguagesComeFromTheLocaleVariables) {
  ASSERT_NO_FATAL_FAILURE(start({{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "fr_CA.UTF-8"}, {"LANGUAGE", "de_DE:en"}}));
  EXPECT_EQ(bridge({"get_system_languages"})["result"], json({"de-DE", "en", "fr-CA"}));
  ASSERT_NO_FATAL_FAILURE(restart());
}

TEST_F(AccountLocaleDrive, TheSingleUserLayoutMovesIntoTheFirstProfile) {
  ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "abc"));
  const fs::path P = app_root() / "profiles" / "abc";
  write_text(app_root() / "strategies.json", R"({"v":"old"})");
  for (const char* kept : {"webchannel.json", "nmhost.log"}) write_text(home_product() / kept, kept);
  write_text(home_product() / "secrets" / "asr.json", "{}");
  write_text(home_product() / "secrets" / "other.json", "{}");
  write_text(home_product() / "data.deleting-x" / "f", "f");
  write_text(home_product() / "notes.txt", "notes");
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(file_text(app_root() / "control" / "data-owner.json"), R"({"user_id":"abc","complete":true})");
  for (const fs::path& moved : {P / "strategies.json", P / "asr.json", P / "secrets" / "other.json", P / "notes.txt"}) {
    EXPECT_TRUE(fs::exists(moved)) << moved;
  }
  // A Time machine folder under deletion went to the profile's timeline, where the start-up finished
  // deleting it.
  EXPECT_FALSE(fs::exists(home_product() / "data.deleting-x"));
  EXPECT_FALSE(fs::exists(P / "data.deleting-x"));
  // The browser channel's files stay (the hub writes its rendezvous file anew).
  for (const char* kept : {"webchannel.json", "nmhost.log"}) {
    EXPECT_TRUE(fs::exists(home_product() / kept)) << kept;
    EXPECT_FALSE(fs::exists(P / kept)) << kept;
  }
  EXPECT_EQ(file_text(home_product() / "nmhost.log"), "nmhost.log");
  EXPECT_EQ(file_text(root_ / "desktop.err").find("[accounts] profile unavailable"), std::string::npos);
  EXPECT_EQ(bridge({"get_auth_session"}).value("ok", false), true);
}

TEST_F(AccountLocaleDrive, AFileInTheWayKeepsTheDataWhereItIs) {
  ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "abc"));
  const fs::path P = app_root() / "profiles" / "abc";
  write_text(app_root() / "strategies.json", R"({"v":"old"})");
  write_text(P / "strategies.json", R"({"v":"new"})");
  ASSERT_NO_FATAL_FAILURE(start());

  const std::string expected = "[accounts] profile unavailable: Cannot move " + (app_root() / "strategies.json").string() +
                               ": " + (P / "strategies.json").string() + " already exists";
  EXPECT_NE(file_text(root_ / "desktop.err").find(expected), std::string::npos);
  EXPECT_EQ(file_text(app_root() / "control" / "data-owner.json"), R"({"user_id":"abc","complete":false})");
  EXPECT_EQ(file_text(app_root() / "strategies.json"), R"({"v":"old"})");
}

TEST_F(AccountLocaleDrive, StartUpsThatSignOutOrFail) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    std::string current_user_after;
    std::optional<std::string> logged;  // the start-up's failure on standard error
  };
  const std::vector<Case> cases = {
      {"sign-out pending",
       [](const fs::path& root) {
         test::sign_in_saved_account(root, "abc");
         write_text(root / "data" / "Tavrin" / "pending-personal-clear" / "abc", "");
       },
       R"({"user_id":null})", std::nullopt},
      {"invalid id", [](const fs::path& root) { write_text(root / "data" / "Tavrin" / "current-user.json", R"({"user_id":"a b"})"); },
       R"({"user_id":"a b"})", "[accounts] profile unavailable: The account service returned an invalid user ID"},
      {"session of another user",
       [](const fs::path& root) {
         test::sign_in_saved_account(root, "abc");
         const std::map<std::string, std::string> env{{"HOME", (root / "home").string()},
                                                      {"XDG_DATA_HOME", (root / "data").string()},
                                                      {"XDG_CONFIG_HOME", (root / "config").string()}};
         ASSERT_TRUE(test::store_session_record(env, "abc", test::verified_session_record("xyz")));
       },
       R"({"user_id":"abc"})", "[accounts] profile unavailable: The saved session belongs to a different user directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(c.arrange(root_));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(file_text(app_root() / "current-user.json"), c.current_user_after);
    const std::string err = file_text(root_ / "desktop.err");
    if (c.logged) {
      EXPECT_NE(err.find(*c.logged), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("[accounts] profile unavailable"), std::string::npos) << err;
    }
  }
}

TEST(HelperAccount, AHelperTakesItsAccountFromTheEnvironmentOnly) {
  auto root = make_private_root("helper-account");
  ASSERT_TRUE(root) << root.error().what();
  const std::map<std::string, std::string> base = desktop_environment(*root, std::nullopt);
  struct Case {
    std::optional<std::string> key;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Account context unavailable: Missing account context for child process"},
      {std::string("\xff\xfe"), "Account context unavailable: Missing account context for child process"},
      {"a b", "Account context unavailable: The account service returned an invalid user ID"},
      {std::string(129, 'a'), "Account context unavailable: The account service returned an invalid user ID"},
      {"abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value_or("<unset>"));
    std::map<std::string, std::optional<std::string>> env(base.begin(), base.end());
    env["TAVRIN_PROFILE_KEY"] = c.key;
    const test::ProgramRun run = test::run_program(test::built_program("Tavrin"), {"custom-mcp", "absent"}, env);
    EXPECT_NE(run.status, 0u);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.err.find("Account context unavailable"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    }
  }
  std::error_code ec;
  fs::remove_all(*root, ec);
}

}  // namespace
}  // namespace tavrin::e2e
