#include "platform/data_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "platform_test_util.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::ScopedHome;

std::string text_of(const SecretBytes& bytes) { return std::string(bytes.as_string_view()); }

// What the callers answer when asked whether sealed data may exist.
const SealedDataProbe kNoData = [] { return false; };
const SealedDataProbe kData = [] { return true; };

Result<Bytes> protect_data(ByteView plaintext, ByteView entropy = {}) {
  return platform::protect_data(plaintext, entropy, kNoData);
}

TEST(DataProtection, RoundTripAndEntropyBinding) {
  ScopedHome home;
  auto blob = protect_data(byte_view("sqlcipher key"), byte_view("entropy-1"));
  ASSERT_TRUE(blob) << blob.error().what();
  EXPECT_EQ(blob->at(0), 1);  // version byte
  EXPECT_EQ(text_of(*unprotect_data(*blob, byte_view("entropy-1"))), "sqlcipher key");

  for (std::string_view other : {"entropy-2", ""}) {
    auto refused = unprotect_data(*blob, byte_view(other));
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().code(), "unprotect_failed");
  }
  auto plain = protect_data(byte_view(""));
  ASSERT_TRUE(plain);
  EXPECT_EQ(text_of(*unprotect_data(*plain)), "");

  Bytes tampered = *blob;
  tampered.back() ^= 1;
  Bytes future = *blob;
  future[0] = 2;
  for (const Bytes& bad : {tampered, future, Bytes(blob->begin(), blob->begin() + 20)})
    EXPECT_EQ(unprotect_data(bad, byte_view("entropy-1")).error().code(), "unprotect_failed");
}

TEST(DataProtection, KeyFileIsCreatedOwnerOnlyOutsideTheDataRootAndKept) {
  ScopedHome home;
  auto blob = protect_data(byte_view("x"));
  ASSERT_TRUE(blob);
  const fs::path key = home.root() / "config" / "tavrin-protection" / "user.key";
  ASSERT_EQ(*data_protection_key_path(), key);
  struct stat st{};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);

  // Another user's key (another home) opens nothing; with the key back, the blob opens again.
  {
    ScopedHome other;
    EXPECT_FALSE(unprotect_data(*blob));
  }
  EXPECT_TRUE(unprotect_data(*blob));
}

TEST(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  ScopedHome home;
  std::vector<Result<Bytes>> blobs(8);
  std::vector<std::thread> threads;
  for (auto& blob : blobs) threads.emplace_back([&blob] { blob = protect_data(byte_view("same")); });
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob) << blob.error().what();
    EXPECT_TRUE(unprotect_data(*blob));
  }
}

// The error codes of the three entry points, empty where one succeeded.
std::vector<std::string> failure_codes(const Bytes& blob) {
  std::vector<std::string> codes;
  auto code = [](const auto& result) { return result ? std::string() : result.error().code(); };
  codes.push_back(code(data_protection_available(kNoData)));
  codes.push_back(code(protect_data(byte_view("y"))));
  codes.push_back(code(unprotect_data(blob)));
  return codes;
}

TEST(DataProtection, UnsafeKeyFileIsNeverUsedNorReplaced) {
  struct Case {
    const char* name;
    const char* reason;
    bool needs_root;
    std::function<void(const fs::path& key)> spoil;
  } cases[] = {
      {"readable by others", "(permissions 644 are wider than owner-only)", false,
       [](const fs::path& key) { ::chmod(key.c_str(), 0644); }},
      {"wrong size", "(not 32 bytes long)", false,
       [](const fs::path& key) { std::ofstream(key, std::ios::app) << "more"; }},
      {"symbolic link", "(a symbolic link)", false,
       [](const fs::path& key) {
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       }},
      {"another owner", "(owned by another user (uid 12345))", true,
       [](const fs::path& key) { ASSERT_EQ(::chown(key.c_str(), 12345, 12345), 0); }},
  };
  const std::vector<std::string> unavailable(3, "protection_unavailable");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    ScopedHome home;
    auto blob = protect_data(byte_view("secret"));
    ASSERT_TRUE(blob);
    const fs::path key = *data_protection_key_path();
    c.spoil(key);
    const fs::path stored = fs::is_symlink(key) ? fs::path(key.string() + ".real") : key;
    auto contents = read_file(stored);
    EXPECT_EQ(failure_codes(*blob), unavailable) << c.name;
    EXPECT_EQ(read_file(stored), contents) << c.name;
    // The refusal names the file and what is wrong with it.
    const std::string said = unprotect_data(*blob).error().what();
    EXPECT_NE(said.find("the key file " + key.string() + " is refused ("), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  }
}

// A key lost while data sealed with it remains is not replaced: a new key would open none of that data, and
// the data is left for the key to come back.
TEST(DataProtection, AMissingKeyIsNotReplacedWhileSealedDataMayExist) {
  ScopedHome home;
  auto blob = protect_data(byte_view("secret"));
  ASSERT_TRUE(blob);
  const fs::path key = *data_protection_key_path();
  const fs::path kept = key.string() + ".backup";
  fs::rename(key, kept);

  std::vector<Error> errors{unprotect_data(*blob).error(), platform::protect_data(byte_view("y"), {}, kData).error(),
                            data_protection_available(kData).error()};
  for (const Error& error : errors) {
    EXPECT_EQ(error.code(), "protection_key_missing");
    EXPECT_EQ(error.what(), "the data-protection key " + key.string() +
                                " is missing; the data sealed with it cannot be opened and is kept as it is (put the "
                                "key file back to open it again)");
  }
  EXPECT_FALSE(fs::exists(key));

  // Opening never makes a key, whatever exists.
  {
    ScopedHome other;
    EXPECT_EQ(unprotect_data(*blob).error().code(), "protection_key_missing");
    EXPECT_FALSE(fs::exists(*data_protection_key_path()));
  }
  fs::rename(kept, key);
  EXPECT_EQ(text_of(*unprotect_data(*blob)), "secret");
}

TEST(DataProtection, AKeyFolderOpenToOthersIsMadeOwnerOnlyAndALinkedOneRefused) {
  ScopedHome home;
  ASSERT_TRUE(protect_data(byte_view("x")));
  const fs::path folder = data_protection_key_path()->parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(protect_data(byte_view("x")));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const fs::path real = folder.string() + ".real";
  fs::rename(folder, real);
  fs::create_symlink(real, folder);
  auto refused = protect_data(byte_view("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "protection_unavailable");
  EXPECT_NE(refused.error().what().find("the key folder " + folder.string() + " is refused"), std::string::npos)
      << refused.error().what();
}

}  // namespace
}  // namespace tavrin::platform
