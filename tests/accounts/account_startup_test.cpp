// The account start-up's outcome from the files it finds: current-user.json settled, pending sign-outs,
// the single-user data moved once, and the saved session checked against the account.
#include "accounts/account_startup.hpp"

#include <gtest/gtest.h>

#include "accounts/account_data_tree.hpp"
#include "accounts/account_folders.hpp"
#include "accounts/credential_owner.hpp"
#include "accounts/ui_locale.hpp"
#include "platform/account_context.hpp"

namespace tavrin::accounts {
namespace {

namespace fs = std::filesystem;
using testing::AccountFolders;

Task<Result<std::optional<std::string>>> saved_session(std::optional<std::string> user) { co_return user; }

// Answers, for each data folder, the user whose session is saved there (a folder not named: none).
struct StartupCase {
  const char* name = "";
  std::optional<std::string> current_user{};      // content of current-user.json; none: no file
  bool pending_clear = false;                   // pending-personal-clear/abc present
  bool single_user_layout = false;              // <root>/data/app.sqlite present
  std::optional<std::string> saved_in_root{};     // session saved there
  std::optional<std::string> saved_in_profile{};  // session saved in profiles/abc
  std::optional<std::string> error{};             // expected failure, else success
  std::optional<std::string> user{};              // expected account served
  std::string current_user_after{};
  bool profile_exists = false;
  bool data_moved = false;  // the single-user layout's strategies.json now in profiles/abc
};

TEST(AccountStartup, OutcomesFromTheFilesFound) {
  const std::vector<StartupCase> cases = {
      {.name = "fresh machine", .current_user_after = R"({"user_id":null})"},
      {.name = "single-user layout adopted", .single_user_layout = true, .saved_in_root = "abc", .saved_in_profile = "abc", .user = "abc",
       .current_user_after = R"({"user_id":"abc"})", .profile_exists = true, .data_moved = true},
      {.name = "single-user layout without a session", .single_user_layout = true,
       .current_user_after = R"({"user_id":null})"},
      {.name = "sign-out pending", .current_user = R"({"user_id":"abc"})", .pending_clear = true,
       .current_user_after = R"({"user_id":null})"},
      {.name = "invalid id", .current_user = R"({"user_id":"a b"})",
       .error = "The account service returned an invalid user ID", .current_user_after = R"({"user_id":"a b"})"},
      {.name = "session of another user", .current_user = R"({"user_id":"abc"})", .saved_in_profile = "xyz",
       .error = "The saved session belongs to a different user directory",
       .current_user_after = R"({"user_id":"abc"})", .profile_exists = true, .data_moved = true},
      {.name = "no saved session", .current_user = R"({"user_id":"abc"})", .current_user_after = R"({"user_id":null})",
       .profile_exists = true, .data_moved = true},
      {.name = "signed in", .current_user = R"({"user_id":"abc"})", .saved_in_profile = "abc", .user = "abc",
       .current_user_after = R"({"user_id":"abc"})", .profile_exists = true, .data_moved = true},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFolders folders;
    const fs::path root = folders.root();
    if (c.current_user) AccountFolders::write(root / "current-user.json", *c.current_user);
    if (c.pending_clear) AccountFolders::write(root / "pending-personal-clear" / "abc", "");
    AccountFolders::write(root / "strategies.json", "{}");
    if (c.single_user_layout) AccountFolders::write(root / "data" / "app.sqlite", "");
    const fs::path profile = folders.profile("abc");
    AccountStartupServices services{
        .load_session = [&c, profile, root](std::optional<std::string> expected, fs::path folder) {
          if (folder == profile) return saved_session(c.saved_in_profile);
          // The single-user layout's session is looked up with no account expected.
          if (folder == root && !expected) return saved_session(c.saved_in_root);
          return saved_session(std::nullopt);
        },
        .legacy_data = {.is_valid_runtime_package = [](const fs::path&) { return false; }},
    };
    auto settled = run_current_thread(settle_account_profile(services));
    if (c.error) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().what(), *c.error);
    } else {
      ASSERT_TRUE(settled) << settled.error().what();
      EXPECT_EQ(settled->user, c.user);
    }
    EXPECT_EQ(AccountFolders::read(root / "current-user.json"), c.current_user_after);
    if (!c.current_user) {
      EXPECT_EQ(AccountFolders::mode(root / "current-user.json"), 0600u);
    }
    EXPECT_EQ(fs::exists(profile), c.profile_exists);
    EXPECT_EQ(fs::exists(root / "profiles"), c.profile_exists);
    EXPECT_EQ(fs::exists(profile / "strategies.json"), c.data_moved);
  }
}

// Why the process serves no account; empty when it serves one.
std::string context_error() {
  auto id = platform::current_account_id();
  return id ? std::string() : id.error().what();
}

AccountStartupServices sessions_saved(std::optional<std::string> user) {
  return {
      .load_session = [user](std::optional<std::string>, fs::path) { return saved_session(user); },
      .legacy_data = {.is_valid_runtime_package = [](const fs::path&) { return false; }},
  };
}

// A fresh machine: signed out once, and a second start-up leaves that in place.
int start_twice() {
  AccountFolders folders;
  const bool before = context_error() == "Account has not been initialized";
  const bool first = run_current_thread(load_account_profile(sessions_saved(std::nullopt))).has_value();
  auto again = run_current_thread(load_account_profile(sessions_saved("abc")));
  const bool second = !again && again.error().what() == "Account was already initialized";
  const bool kept = context_error() == "Sign in before accessing personal data";
  return before && first && second && kept ? 0 : 1;
}

// The profile's session is another user's: the start-up and every later access fail with that.
int start_with_another_users_session() {
  AccountFolders folders;
  AccountFolders::write(folders.root() / "current-user.json", R"({"user_id":"abc"})");
  auto started = run_current_thread(load_account_profile(sessions_saved("xyz")));
  constexpr std::string_view kOther = "The saved session belongs to a different user directory";
  const bool failed = !started && started.error().what() == kOther;
  return failed && context_error() == kOther ? 0 : 1;
}

// The context is the process's own, so each check runs in a child process that sets it.
TEST(AccountContextDeathTest, SetOnceByTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(start_twice()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(start_with_another_users_session()), ::testing::ExitedWithCode(0), "");
}

TEST(AccountFiles, UserIdsProfilePathsTheCurrentUserFileAndPendingSignOuts) {
  constexpr std::string_view kInvalid = "The account service returned an invalid user ID";
  AccountFolders folders;
  const fs::path root = folders.root();
  EXPECT_TRUE(platform::is_valid_user_id(std::string(128, 'a')));
  EXPECT_TRUE(platform::is_valid_user_id("A_z-9"));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                                 std::string("a/b"), std::string("\xC3\xA9"), std::string("../x")}) {
    EXPECT_FALSE(platform::is_valid_user_id(bad)) << bad;
  }
  EXPECT_EQ(platform::profile_dir_for_user("abc"), Result<fs::path>(root / "profiles" / "abc"));
  EXPECT_FALSE(fs::exists(root / "profiles"));
  EXPECT_EQ(platform::profile_dir_for_user("../x").error().what(), kInvalid);

  const fs::path file = root / "current-user.json";
  EXPECT_EQ(read_current_user(), Result<std::optional<std::string>>(std::nullopt));
  for (const char* none : {"{}", R"({"user_id":null})"}) {
    AccountFolders::write(file, none);
    EXPECT_EQ(read_current_user(), Result<std::optional<std::string>>(std::nullopt)) << none;
  }
  AccountFolders::write(file, R"({"user_id":"a b"})");
  EXPECT_EQ(read_current_user().error().what(), kInvalid);

  ASSERT_TRUE(write_current_user(std::nullopt));
  EXPECT_EQ(AccountFolders::read(file), R"({"user_id":null})");
  ASSERT_TRUE(write_current_user("abc"));
  EXPECT_EQ(AccountFolders::read(file), R"({"user_id":"abc"})");
  EXPECT_EQ(AccountFolders::mode(file), 0600u);
  EXPECT_EQ(read_current_user(), Result<std::optional<std::string>>(std::string("abc")));
  EXPECT_EQ(write_current_user("a b").error().what(), kInvalid);
  EXPECT_EQ(AccountFolders::read(file), R"({"user_id":"abc"})");

  EXPECT_EQ(has_pending_personal_clear("abc"), Result<bool>(false));
  fs::create_directories(root / "pending-personal-clear" / "abc");  // only existence counts
  EXPECT_EQ(has_pending_personal_clear("abc"), Result<bool>(true));
  EXPECT_EQ(has_pending_personal_clear("a/b").error().what(), kInvalid);
}

// Data and profile folders kept elsewhere through links of their own (a dotfiles setup, a moved home) are
// used where the links lead; the links stay. The profile's data folder, which holds the app database, may
// not be a link.
TEST(AccountFiles, FoldersThatAreLinksOfTheirOwnAreUsedWhereTheLinksLead) {
  AccountFolders folders;
  const fs::path root = folders.root();
  const fs::path data_elsewhere = folders.temp() / "data-elsewhere";
  const fs::path profile_elsewhere = folders.temp() / "profile-elsewhere";
  const fs::path profile_data_elsewhere = folders.temp() / "profile-data-elsewhere";
  for (const fs::path& folder : {data_elsewhere / "profiles", profile_elsewhere, profile_data_elsewhere}) {
    fs::create_directories(folder);
  }
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(data_elsewhere, root);
  fs::create_directory_symlink(profile_elsewhere, folders.profile("abc"));
  fs::create_directory_symlink(profile_data_elsewhere, profile_elsewhere / "data");

  CredentialOwner owner;
  auto held = owner.init(std::chrono::milliseconds(0));
  EXPECT_TRUE(held) << held.error().what();
  EXPECT_TRUE(fs::is_regular_file(data_elsewhere / "personal-cloud-owner.lock"));

  EXPECT_TRUE(write_current_user("abc"));
  EXPECT_EQ(AccountFolders::read(data_elsewhere / "current-user.json"), R"({"user_id":"abc"})");
  UiLocale locale;
  locale.load();
  auto saved = locale.save("de");
  EXPECT_TRUE(saved) << saved.error().what();
  EXPECT_TRUE(fs::is_regular_file(data_elsewhere / kUiLocaleFile));
  AccountFolders::write(data_elsewhere / "current-user.json", R"({"user_id":"abc"})");
  auto settled = run_current_thread(settle_account_profile(sessions_saved("abc")));
  EXPECT_TRUE(settled && settled->user == std::optional<std::string>("abc"))
      << (settled ? "no account served" : settled.error().what());

  auto refused = prepare_account_data_tree("abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Could not create account directory");
  fs::remove(profile_elsewhere / "data");
  auto prepared = prepare_account_data_tree("abc");
  EXPECT_TRUE(prepared) << prepared.error().what();
  EXPECT_TRUE(fs::is_directory(profile_elsewhere / "data"));
  for (const fs::path& link : {root, folders.profile("abc")}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
}

}  // namespace
}  // namespace tavrin::accounts
