// The pending device key list: one sealed entry per key, named by its canonical UUID.
#include "auth/personal/pending_keys.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/storage/sealed_file.hpp"
#include "database/storage_test_support.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::auth::personal {
namespace {

namespace fs = std::filesystem;

class PendingKeys : public database::testing::StorageTest {
 protected:
  fs::path folder() const { return data_root() / "pending-personal-keys"; }
  nlohmann::json entry(const std::string& name) const {
    auto read = database::storage::read_sealed_file_if_present(folder() / name);
    if (!read || !*read) return "unreadable";
    return nlohmann::json::parse((*read)->as_string_view());
  }
};

TEST_F(PendingKeys, EntriesAreNamedByTheCanonicalUuidAndReplacedWhole) {
  const std::string canonical = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
  ASSERT_TRUE(track_pending_key("6F9619FF8B864D01B42D00CF4FC964FF", std::nullopt));
  ASSERT_TRUE(fs::exists(folder() / canonical));
  const auto first = entry(canonical);
  EXPECT_EQ(first.at("account"), nullptr);
  EXPECT_TRUE(first.at("created_at").is_number_unsigned());

  ASSERT_TRUE(track_pending_key("{6F9619FF-8B86-4D01-B42D-00CF4FC964FF}", "0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(entry(canonical).at("account"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_GE(entry(canonical).at("created_at").get<std::uint64_t>(), first.at("created_at").get<std::uint64_t>());

  auto refused = track_pending_key("not-a-uuid", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Invalid signing key reference");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  // A clock set before 1970 dates the entry 0.
  const test::ManualClock early(SystemTime(std::chrono::seconds(-86400)));
  ASSERT_TRUE(track_pending_key(canonical, std::nullopt, early));
  EXPECT_EQ(entry(canonical).at("created_at"), 0u);
  EXPECT_EQ(entry(canonical).at("account"), nullptr);
}

}  // namespace
}  // namespace tavrin::auth::personal
