#include "database/storage/device_file_key.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "database/storage/sealed_file.hpp"
#include "storage_test_support.hpp"

namespace tavrin::database::storage {
namespace device_file_key_test {

namespace fs = std::filesystem;
using testing::StorageTest;
using DeviceFileKeyTest = StorageTest;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DeviceFileKeyTest, FirstUseCreatesTheIdentifierOnceAndCachesIt) {
  auto id = device_file_key_id();
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_TRUE(is_canonical_key_id(*id));
  EXPECT_EQ(read_all(data_root() / "file-key-id"), *id);  // 36 characters, no newline
  EXPECT_TRUE(fs::exists(data_root() / "file-key.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((data_root() / "file-key-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Cached: neither the lock file nor `file-key-id` is touched again in this process.
  fs::remove(data_root() / "file-key.lock");
  fs::remove(data_root() / "file-key-id");
  EXPECT_EQ(device_file_key_id().value(), *id);
  EXPECT_FALSE(fs::exists(data_root() / "file-key.lock"));

  // The next process (here: a record of its own) makes a new one; files sealed before still open.
  ASSERT_TRUE(write_sealed_file(data_root() / "before.bin", byte_view("old")));
  fs::remove(data_root() / "file-key-id");
  DeviceFileKey next_process;
  auto next = next_process.id().value();
  EXPECT_NE(next, *id);
  auto opened = read_sealed_file_if_present(data_root() / "before.bin");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->as_string_view(), "old");
}

TEST_F(DeviceFileKeyTest, ADataFolderThatIsALinkKeepsTheKeyWhereTheLinkLeads) {
  const fs::path elsewhere = temp() / "data-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(data_root().parent_path());
  fs::create_directory_symlink(elsewhere, data_root());
  DeviceFileKey keys;
  auto id = keys.id();
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ(read_all(elsewhere / "file-key-id"), *id);
  EXPECT_TRUE(fs::is_symlink(data_root()));
}

TEST_F(DeviceFileKeyTest, OnlyTheCanonicalFormIsKept) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string stored;
    bool kept;
  };
  const std::vector<Case> cases = {
      {canonical, true},
      {canonical + "\n", false},                           // not a UUID as read
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},     // other spelling
      {"0f8fad5bd9cb469fa16570867728950e", false},         // 32 digits: would not fit the header
      {"{" + canonical + "}", false},
      {"urn:uuid:" + canonical, false},
      {std::string("\xff\xfe", 2), false},                 // not UTF-8
      {"", false},
      {std::string(5000, 'a'), false},                     // far too long to be an identifier
  };
  for (const auto& c : cases) {
    DeviceFileKey keys;
    fs::create_directories(data_root());
    std::ofstream(data_root() / "file-key-id", std::ios::binary | std::ios::trunc) << c.stored;
    auto id = keys.id();
    ASSERT_TRUE(id) << id.error().what();
    EXPECT_EQ(*id == c.stored, c.kept) << c.stored;
    EXPECT_TRUE(is_canonical_key_id(*id));
    EXPECT_EQ(read_all(data_root() / "file-key-id"), *id);
  }
}

TEST_F(DeviceFileKeyTest, UnreadableIdentifierFileIsAnErrorAndStays) {
  fs::create_directories(data_root() / "file-key-id");  // a folder: read fails, not "missing"
  auto id = device_file_key_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().what(), "Cannot read file key metadata");
  EXPECT_TRUE(fs::is_directory(data_root() / "file-key-id"));
  // Nothing cached after a failure: once repaired, the next attempt succeeds.
  fs::remove(data_root() / "file-key-id");
  EXPECT_TRUE(device_file_key_id());
}

TEST_F(DeviceFileKeyTest, ConcurrentFirstUsesAgreeOnOneIdentifier) {
  // Threads of this process: the OFD lock serialises them as it does processes.
  std::vector<std::string> ids(6);
  std::vector<std::thread> threads;
  for (auto& slot : ids) threads.emplace_back([&slot] { slot = device_file_key_id().value_or("error"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(read_all(data_root() / "file-key-id"), ids[0]);

  // Processes starting together, each with an empty cache.
  fs::remove(data_root() / "file-key-id");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 4; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char byte;
      ::close(go[1]);
      (void)::read(go[0], &byte, 1);  // returns when the parent closes the pipe
      DeviceFileKey own;
      std::string id = own.id().value_or("error");
      (void)::write(out[1], id.data(), id.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::set<std::string> seen;
  for (auto [pid, fd] : children) {
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    seen.insert(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), read_all(data_root() / "file-key-id"));
  EXPECT_TRUE(is_canonical_key_id(*seen.begin()));
}

TEST_F(DeviceFileKeyTest, ARecordForAnotherHomeSealsWithThatHomesKeys) {
  const fs::path other = data_root().parent_path().parent_path() / "other";
  DeviceFileKey keys({.key_folder = other / "data" / "Tavrin",
                      .protection_key_file = other / "config" / "tavrin-protection" / "user.key"});
  ASSERT_TRUE(device_file_key_id());  // the user's own keys exist too
  const fs::path file = other / "data" / "Tavrin" / "profiles" / "sealed.bin";
  Status written = write_sealed_file(file, byte_view("theirs"), keys);
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_TRUE(fs::exists(other / "data" / "Tavrin" / "file-key-id"));
  EXPECT_TRUE(fs::exists(other / "config" / "tavrin-protection" / "user.key"));
  EXPECT_NE(keys.id().value(), device_file_key_id().value());

  auto opened = read_sealed_file_if_present(file, keys);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->as_string_view(), "theirs");
  // Under the user's data protection the same file does not open.
  auto mine = read_sealed_file_if_present(file);
  ASSERT_FALSE(mine);
  EXPECT_FALSE(mine.error().locked);
}

}  // namespace device_file_key_test
}  // namespace tavrin::database::storage
