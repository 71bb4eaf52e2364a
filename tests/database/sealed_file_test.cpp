#include "database/storage/sealed_file.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/storage/device_file_key.hpp"
#include "storage_test_support.hpp"
#include "support/odd_files.hpp"

namespace tavrin::database::storage {
namespace sealed_file_test {

namespace fs = std::filesystem;
using testing::StorageTest;
using SealedFileTest = StorageTest;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::optional<ProtectedDataError> open_error(const fs::path& path) {
  auto opened = read_sealed_file_if_present(path);
  if (opened) return std::nullopt;
  return opened.error();
}

TEST_F(SealedFileTest, RoundTripsAndIsBoundToTheFileName) {
  fs::path file = data_root() / "keys/app.sqlite.key";
  ASSERT_TRUE(write_sealed_file(file, byte_view("secret bytes")));
  std::string content = read_all(file);
  EXPECT_TRUE(content.starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  EXPECT_EQ(content.substr(24, 36), device_file_key_id().value());
  EXPECT_EQ(read_sealed_file_if_present(file).value()->as_string_view(), "secret bytes");

  // Another name: unreadable. Back under its own name: opens.
  fs::path moved = data_root() / "keys/other.sqlite.key";
  fs::rename(file, moved);
  EXPECT_EQ(open_error(moved), ProtectedDataError{.locked = false});
  fs::rename(moved, file);
  EXPECT_TRUE(read_sealed_file_if_present(file).value());

  // An empty plaintext still has a body.
  auto empty = seal_file_bytes(file, {});
  ASSERT_TRUE(empty);
  EXPECT_GT(empty->size(), 60u);
  EXPECT_TRUE(unseal_file_bytes(file, *empty).value().empty());
}

TEST_F(SealedFileTest, ReadsTheOlderVersion) {
  fs::path file = data_root() / "pending.json";
  std::string id = device_file_key_id().value();
  auto context = file_key_context(id).value();
  std::string value = seal_value(*context, "file:pending.json", base64_encode(byte_view("v1 bytes"))).value();

  for (const std::string& record : {R"({"key_id":")" + id + R"(","value":")" + value + "\"}",
                                    R"([")" + id + R"(",")" + value + "\"]  \r\n\t"}) {
    write_all(file, "TAVRIN-ENCRYPTED-FILE-1\n" + record);
    auto opened = read_sealed_file_if_present(file);
    ASSERT_TRUE(opened && *opened) << record;
    EXPECT_EQ((*opened)->as_string_view(), "v1 bytes");
  }
  write_all(file, "TAVRIN-ENCRYPTED-FILE-1\n[\"" + id + "\",\"" + value + "\"] trailing");
  EXPECT_EQ(open_error(file), ProtectedDataError{.locked = false});
}

TEST_F(SealedFileTest, ReadFailuresAreClassified) {
  EXPECT_EQ(read_sealed_file_if_present(data_root() / "missing").value(), std::nullopt);

  struct Case {
    std::string name;
    std::string content;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "just some text that is long enough"},
           {"short", "TAVRIN-ENCRYPTED-FILE-2\n0f8fad5b-d9cb"},
           {"bad-id", "TAVRIN-ENCRYPTED-FILE-2\nnot-a-uuid-but-thirty-six-characters!body"},
           {"tiny", "TAVRIN"},
       }) {
    write_all(data_root() / c.name, c.content);
    EXPECT_EQ(open_error(data_root() / c.name), ProtectedDataError{.locked = false}) << c.name;
  }
  // An existing file that cannot be read: the data is believed intact, retry later; what stands in the
  // file's place is named.
  fs::create_directories(data_root() / "a-folder");
  EXPECT_EQ(open_error(data_root() / "a-folder"),
            (ProtectedDataError{.locked = true, .detail = (data_root() / "a-folder").string() + " is not a regular file"}));
}

TEST_F(SealedFileTest, LegacyMigrationSealsPlainFilesOnly) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> error;  // nullopt: success
    bool sealed_after;                 // the file now opens to its old content
  };
  const std::string short_sealed = "TAVRIN-ENCRYPTED-FILE-2\n0f8f";
  const std::vector<Case> cases = {
      {"ten", "0123456789", std::nullopt, true},
      {"empty", "", std::nullopt, true},
      {"short-sealed", short_sealed, std::nullopt, false},
      {"log", "TAVRIN-ENCRYPTED-LOG-1\nrecords", std::nullopt, false},
      {"v3", "TAVRIN-ENCRYPTED-FILE-3\nwhatever follows", "Unsupported encrypted file format", false},
  };
  for (const auto& c : cases) {
    fs::path path = data_root() / "runs" / c.name;
    write_all(path, c.content);
    auto migrated = migrate_legacy_plain_file(path, &write_sealed_file);
    if (c.error) {
      ASSERT_FALSE(migrated) << c.name;
      EXPECT_EQ(migrated.error().what(), *c.error);
    } else {
      ASSERT_TRUE(migrated) << c.name << ": " << migrated.error().what();
    }
    if (c.sealed_after) {
      auto opened = read_sealed_file_if_present(path);
      ASSERT_TRUE(opened && *opened) << c.name;
      EXPECT_EQ((*opened)->as_string_view(), c.content);
    } else {
      EXPECT_EQ(read_all(path), c.content) << c.name;
    }
  }
  // Sealing twice is a no-op the second time.
  fs::path ten = data_root() / "runs/ten";
  std::string sealed = read_all(ten);
  ASSERT_TRUE(migrate_legacy_plain_file(ten, &write_sealed_file));
  EXPECT_EQ(read_all(ten), sealed);
}

TEST_F(SealedFileTest, LegacyMigrationTouchesOnlyRegularFilesWithinTheCap) {
  // A FIFO would stop the migration on open until some writer came; a link would seal the file it
  // points at; a gigabyte would be read whole into memory.
  for (test::OddFile kind : test::odd_files()) {
    fs::path path = data_root() / "runs" / test::odd_file_name(kind);
    test::make_odd_file(path, kind, "plain text elsewhere");
    auto migrated = migrate_legacy_plain_file(path, &write_sealed_file);
    ASSERT_FALSE(migrated) << test::odd_file_name(kind);
    EXPECT_EQ(migrated.error().what(), "Cannot read legacy file");
    EXPECT_EQ(migrated.error().code(), kind == test::OddFile::large ? "file_too_large" : "not_regular_file");
    if (kind == test::OddFile::link) {
      EXPECT_EQ(read_all(fs::read_symlink(path)), "plain text elsewhere");
    }
    if (kind == test::OddFile::large) {
      EXPECT_EQ(fs::file_size(path), std::uintmax_t{1} << 30);
    }
  }
}

TEST_F(SealedFileTest, LegacyMigrationJudgesByTheHeaderBeforeTheSize) {
  // An encrypted log grows with every record; one past the read cap is still done, not a failed read at each
  // launch.
  for (const std::string& header : {std::string("TAVRIN-ENCRYPTED-LOG-1\n"),
                                   std::string("TAVRIN-ENCRYPTED-FILE-2\n0f8fad5b-d9cb-469f-a165-70867728950e")}) {
    fs::path path = data_root() / "runs" / "big";
    write_all(path, header);
    fs::resize_file(path, std::uintmax_t{1} << 30);  // sparse: no disk space used
    auto migrated = migrate_legacy_plain_file(path, &write_sealed_file);
    EXPECT_TRUE(migrated) << header << ": " << migrated.error().what();
    EXPECT_EQ(fs::file_size(path), std::uintmax_t{1} << 30);
  }
}

TEST_F(SealedFileTest, RunLogsAreSealedAndLinksSkipped) {
  std::vector<nlohmann::json> outcomes;
  DeviceFileKey keys;
  (void)keys.outcomes()->set_sink(
      [&](std::string_view, const nlohmann::json& properties) { outcomes.push_back(properties); });

  fs::path profile = data_root() / "profiles/u1";
  EXPECT_TRUE(protect_legacy_run_logs(profile, keys));  // no `runs` folder: nothing to do

  fs::path runs = profile / "runs";
  write_all(runs / "run-1.log", "plain log");
  write_all(temp() / "outside.log", "not ours");
  fs::create_symlink(temp() / "outside.log", runs / "linked.log");
  fs::create_directories(runs / "sub");
  write_all(runs / "sub/inner.log", "left alone");
  ASSERT_TRUE(protect_legacy_run_logs(profile, keys));
  EXPECT_EQ(read_sealed_file_if_present(runs / "run-1.log").value()->as_string_view(), "plain log");
  EXPECT_EQ(read_all(temp() / "outside.log"), "not ours");
  EXPECT_TRUE(fs::is_symlink(runs / "linked.log"));
  EXPECT_EQ(read_all(runs / "sub/inner.log"), "left alone");

  write_all(runs / "bad.log", "TAVRIN-ENCRYPTED-FILE-9\nunknown");
  auto incomplete = protect_legacy_run_logs(profile, keys);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().what(), "Some logs could not be protected; retry next launch");

  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) {
    EXPECT_EQ(o["store"], "logs");
    EXPECT_EQ(o["action"], "migrated");
  }
  EXPECT_FALSE(outcomes[0].contains("failure_type"));
  EXPECT_FALSE(outcomes[1].contains("failure_type"));
  EXPECT_EQ(outcomes[2]["failure_type"], "io");
}

// The record passed seals the logs, not the user's own: a record for another home leaves files that only
// its keys open.
TEST_F(SealedFileTest, RunLogsAreSealedWithTheRecordPassed) {
  const fs::path other = data_root().parent_path().parent_path() / "other";
  DeviceFileKey theirs({.key_folder = other / "data" / "Tavrin",
                        .protection_key_file = other / "config" / "tavrin-protection" / "user.key"});
  ASSERT_TRUE(device_file_key_id());  // the user's own keys exist too
  const fs::path profile = other / "data" / "Tavrin" / "profiles" / "u1";
  write_all(profile / "runs" / "run-1.log", "their log");
  ASSERT_TRUE(protect_legacy_run_logs(profile, theirs));
  EXPECT_TRUE(read_all(profile / "runs" / "run-1.log").starts_with("TAVRIN-ENCRYPTED-FILE-2\n"));
  EXPECT_EQ(read_all(profile / "runs" / "run-1.log").substr(24, 36), theirs.id().value());

  auto opened = read_sealed_file_if_present(profile / "runs" / "run-1.log", theirs);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->as_string_view(), "their log");
  auto mine = read_sealed_file_if_present(profile / "runs" / "run-1.log");
  ASSERT_FALSE(mine);
  EXPECT_FALSE(mine.error().locked);
}

}  // namespace sealed_file_test
}  // namespace tavrin::database::storage
