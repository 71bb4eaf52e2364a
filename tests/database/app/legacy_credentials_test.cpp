// The import of loose credential files into the secret store: exact bytes archived before the file
// goes, conflicts and links leave the files in place with one deferred line each, and the personal
// archive is scrubbed of the tokens the stored session already holds.
#include "database/app/legacy_credentials.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "database/app/app_records_fixture.hpp"

namespace tavrin::database::app {
namespace {

namespace fs = std::filesystem;
using Kind = LegacyArchiveDecision::Kind;

std::string b64(std::string_view text) { return base64_encode(byte_view(text)); }

class LegacyCredentialsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override {
    open();
    fs::create_directories(profile());
  }

  fs::path profile() const { return temp() / "profile"; }

  void write(const std::string& relative, const std::string& bytes) {
    fs::create_directories((profile() / relative).parent_path());
    std::ofstream(profile() / relative, std::ios::binary) << bytes;
  }

  // Runs the import and answers what it wrote to standard error.
  std::string protect(AppSecretStore store) {
    ::testing::internal::CaptureStderr();
    run_current_thread(protect_legacy_credentials(profile(), std::move(store)));
    return ::testing::internal::GetCapturedStderr();
  }
  std::string protect() { return protect(AppSecretStore(db())); }

  std::optional<std::string> archived(const std::string& relative) {
    auto read = run_current_thread(AppSecretStore(db()).read_secret("legacy.file." + relative));
    EXPECT_TRUE(read) << read.error().what();
    return read.value_or(std::nullopt);
  }
};

TEST_F(LegacyCredentialsTest, NoLegacyFilesWritesAndLogsNothing) {
  EXPECT_EQ(protect(), "");
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "0");
}

TEST_F(LegacyCredentialsTest, ExactBytesAreArchivedAndTheFilesRemoved) {
  const std::string binary("not json \x00\xff\n", 13);
  write("secrets/auth.json", binary);
  write("codex/auth.json", "");
  write("integrations/google/drive.json", "{\"access_token\":\"t\"}");

  EXPECT_EQ(protect(), "");
  EXPECT_EQ(archived("secrets/auth.json"), b64(binary));
  EXPECT_EQ(archived("codex/auth.json"), "");
  EXPECT_EQ(archived("integrations/google/drive.json"), b64("{\"access_token\":\"t\"}"));
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "3");
  EXPECT_TRUE(value("SELECT value FROM secrets WHERE key='legacy.file.secrets/auth.json'").starts_with("tavrin-secret:v1:"));
  EXPECT_FALSE(fs::exists(profile() / "secrets/auth.json"));
  EXPECT_FALSE(fs::exists(profile() / "codex/auth.json"));
  EXPECT_FALSE(fs::exists(profile() / "integrations/google/drive.json"));
  EXPECT_TRUE(fs::is_directory(profile() / "secrets"));
}

TEST_F(LegacyCredentialsTest, AFileArchivedEarlierIsDeletedWithoutARewrite) {
  write("secrets/providers.json", "{\"keys\":[]}");
  ASSERT_TRUE(run_current_thread(
      AppSecretStore(db()).archive_legacy_value("legacy.file.secrets/providers.json", b64("{\"keys\":[]}"))));
  const std::string row = value("SELECT value FROM secrets WHERE key='legacy.file.secrets/providers.json'");

  EXPECT_EQ(protect(), "");
  EXPECT_FALSE(fs::exists(profile() / "secrets/providers.json"));
  EXPECT_EQ(value("SELECT value FROM secrets WHERE key='legacy.file.secrets/providers.json'"), row);
}

TEST_F(LegacyCredentialsTest, ConflictsAndOddEntriesStayOnDiskWhileTheOthersGoOn) {
  write("secrets/auth.json", "new bytes");
  ASSERT_TRUE(run_current_thread(
      AppSecretStore(db()).archive_legacy_value("legacy.file.secrets/auth.json", b64("old bytes"))));
  fs::create_directories(profile() / "secrets/google");
  ASSERT_EQ(::mkfifo((profile() / "secrets/google/gmail.json").c_str(), 0600), 0);
  fs::create_directories(profile() / "codex/auth.json");  // a folder where the file was
  write("integrations/google/calendar.json", "cal");

  EXPECT_EQ(protect(),
            "[secrets] Legacy credential cleanup deferred: A different legacy credential is already archived\n"
            "[secrets] Legacy credential cleanup deferred: Cannot read legacy credential: codex/auth.json\n"
            "[secrets] Legacy credential cleanup deferred: Cannot read legacy credential: secrets/google/gmail.json\n");
  EXPECT_TRUE(fs::exists(profile() / "secrets/auth.json"));
  EXPECT_EQ(archived("secrets/auth.json"), b64("old bytes"));
  EXPECT_TRUE(fs::exists(profile() / "secrets/google/gmail.json"));
  EXPECT_FALSE(fs::exists(profile() / "integrations/google/calendar.json"));
  EXPECT_EQ(archived("integrations/google/calendar.json"), b64("cal"));
}

TEST_F(LegacyCredentialsTest, AFailedDatabaseStepIsReportedByItsOwnFixedText) {
  write("secrets/auth.json", "bytes");
  exec("DROP TABLE secrets");
  // Not the engine's "no such table": the line says only what failed.
  EXPECT_EQ(protect(), "[secrets] Legacy credential cleanup deferred: Could not archive a credential\n");
  EXPECT_TRUE(fs::exists(profile() / "secrets/auth.json"));
}

TEST_F(LegacyCredentialsTest, LinksOnTheWayAreRefusedAndNothingBehindThemIsTouched) {
  const fs::path elsewhere = temp() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "auth.json") << "outside";
  fs::create_directory_symlink(elsewhere, profile() / "secrets");
  fs::create_directories(profile() / "codex");
  fs::create_symlink(elsewhere / "auth.json", profile() / "codex/auth.json");

  std::string expected = "[secrets] Legacy credential cleanup deferred: Cannot archive a linked legacy credential: secrets/auth.json\n";
  for (const char* path : {"secrets/codex_auth.json", "codex/auth.json", "secrets/providers.json",
                           "secrets/google/gmail.json", "secrets/google/calendar.json", "secrets/google/drive.json"}) {
    expected += std::string("[secrets] Legacy credential cleanup deferred: Cannot archive a linked legacy credential: ") +
                path + "\n";
  }
  EXPECT_EQ(protect(), expected);
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "0");
  EXPECT_TRUE(fs::exists(elsewhere / "auth.json"));
  EXPECT_TRUE(fs::is_symlink(profile() / "codex/auth.json"));
}

TEST_F(LegacyCredentialsTest, HelpersAndStoresThatCannotSealLeaveTheFilesAlone) {
  write("secrets/auth.json", "{}");
  {
    open(/*helper=*/true);
    std::string err = protect();
    open();
    EXPECT_EQ(err, "");
  }
  for (auto key : {storage::locked_credential_key(), storage::unavailable_credential_key()}) {
    EXPECT_EQ(protect(AppSecretStore(AppDatabase(db().connection(), std::make_shared<SecretStoreState>(key)))), "");
  }
  EXPECT_TRUE(fs::exists(profile() / "secrets/auth.json"));
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "0");
}

TEST(ScrubLegacyPersonalArchive, DropsOnlyTheTokensTheStoredSessionHolds) {
  const std::string stored =
      R"({"user":{"id":"u1"},"verified_at":1700000000,"token":"t1","refresh_token":"r1"})";
  struct Case {
    const char* name;
    std::string stored;
    std::string archive;  // base64 of this, unless `raw_archive`
    LegacyArchiveDecision expected;
    bool raw_archive = false;
  };
  const Case cases[] = {
      {"equal token, other refresh token", stored, R"({"token":"t1","refresh_token":"r0"})",
       {Kind::Replace, b64(R"({"refresh_token":"r0"})")}},
      {"only the equal token", stored, R"({"token":"t1"})", {Kind::Delete, ""}},
      {"both tokens, user kept, order kept", stored, R"({"user":{"id":"u1"},"refresh_token":"r1","token":"t1","x":1})",
       {Kind::Replace, b64(R"({"user":{"id":"u1"},"x":1})")}},
      {"upper-case ID of the same user", stored, R"({"user":{"ID":"u1"},"token":"t1"})",
       {Kind::Replace, b64(R"({"user":{"ID":"u1"}})")}},
      {"user without an id passes", stored, R"({"user":{},"token":"t1"})", {Kind::Replace, b64(R"({"user":{}})")}},
      {"nothing equal", stored, R"({"token":"t0"})", {}},
      {"another user's archive", stored, R"({"user":{"id":"u2"},"token":"t1"})", {}},
      {"a numeric user id", stored, R"({"user":{"id":1},"token":"t1"})", {}},
      {"no numeric verified_at", R"({"user":{"id":"u1"},"verified_at":"1","token":"t1"})", R"({"token":"t1"})", {}},
      {"negative verified_at", R"({"user":{"id":"u1"},"verified_at":-1,"token":"t1"})", R"({"token":"t1"})", {}},
      {"stored for another user", R"({"user":{"id":"u2"},"verified_at":1,"token":"t1"})", R"({"token":"t1"})", {}},
      {"an empty stored token is not a match", R"({"user":{"id":"u1"},"verified_at":0,"token":""})",
       R"({"token":""})", {}},
      {"stored credentials not JSON", "{", R"({"token":"t1"})", {}},
      {"archive not JSON", stored, "not json", {}},
      {"archive not an object", stored, R"(["t1"])", {}},
      {"archive not base64", stored, "***", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = c.raw_archive ? c.archive : b64(c.archive);
    LegacyArchiveDecision decision = scrub_legacy_personal_archive(c.stored, archive, "u1");
    EXPECT_EQ(decision.kind, c.expected.kind);
    EXPECT_EQ(decision.replacement, c.expected.replacement);
  }
}

}  // namespace
}  // namespace tavrin::database::app
