// Reading protected local files: the encrypted log layout record by record, bound to the file's name,
// and the sealed-file layout handed to its opener.
#include "auth/personal/protected_file.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/storage_test_support.hpp"

namespace tavrin::auth::personal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyId = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

class ProtectedFile : public database::testing::StorageTest {
 protected:
  // One record line holding `chunk`, sealed for a file named `name`.
  static std::string record(const std::string& chunk, const std::string& name, const std::string& key_id = kKeyId) {
    auto key = database::storage::credential_key_from_id(key_id);
    EXPECT_TRUE(key);
    auto sealed = database::storage::seal_value(**key, "file:" + name, base64_encode(byte_view(chunk)));
    EXPECT_TRUE(sealed) << sealed.error().what();
    return R"({"key_id":")" + key_id + R"(","value":")" + sealed.value_or("") + R"("})";
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = temp() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string text(const Result<SecretBytes>& read) {
    return read ? std::string(read->as_string_view()) : "error: " + read.error().what();
  }
};

TEST_F(ProtectedFile, JoinsTheRecordsOfAnEncryptedLog) {
  const std::string marker = "TAVRIN-ENCRYPTED-LOG-1\n";
  EXPECT_EQ(text(read_protected_file(write("empty.log", marker))), "");
  EXPECT_EQ(text(read_protected_file(
                write("a.log", marker + record("abc", "a.log") + "\r\n\n" + record("def", "a.log")))),
            "abcdef");
  // Bound to the file's name: the same records under another name do not open.
  EXPECT_EQ(text(read_protected_file(write("b.log", marker + record("abc", "a.log")))),
            "error: Cannot decrypt log record");
}

TEST_F(ProtectedFile, RefusesWhatIsNotOneOfTheTwoLayouts) {
  const std::string marker = "TAVRIN-ENCRYPTED-LOG-1\n";
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef", "error: Local file is not encrypted"},
      {"TAVRIN-ENCRYPTED", "error: Local file is not encrypted"},
      {"TAVRIN-ENCRYPTED-LOG-1", "error: The protected credential is unreadable"},
      {marker + "not json\n", "error: Invalid encrypted log"},
      {marker + R"({"key_id":"k","value":"v","value":"w"})", "error: Invalid encrypted log"},
      {marker + R"({"key_id":"abc","value":"tavrin-secret:v1:AAAA"})", "error: The protected credential is unreadable"},
      {marker + R"({"key_id":")" + std::string(kKeyId) + R"(","value":"tavrin-secret:v1:"})",
       "error: Cannot decrypt log record"},
      {marker + R"({"key_id":")" + std::string(kKeyId) + R"(","value":"AAAA"})", "error: Cannot decrypt log record"},
      {marker + record("a", "c.log") + "\n" + record("b", "c.log") + "\n" + "{}", "error: Invalid encrypted log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(text(read_protected_file(write("c.log", c.content))), c.expected);
  }
  EXPECT_EQ(text(read_protected_file(temp() / "missing.log")), "error: Cannot read local file");
}

TEST_F(ProtectedFile, OpensTheSealedFileLayout) {
  const fs::path path = data_root() / "keys" / "key.bin";
  auto written = database::storage::write_sealed_file(path, byte_view("secret"));
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(text(read_protected_file(path)), "secret");
  fs::copy_file(path, path.parent_path() / "other.bin");
  EXPECT_EQ(text(read_protected_file(path.parent_path() / "other.bin")),
            "error: The protected credential is unreadable");
}

}  // namespace
}  // namespace tavrin::auth::personal
