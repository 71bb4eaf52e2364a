#include "models/routing/chat_model_records.hpp"

#include <fstream>

#include "models/policy_test_support.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

class ChatModelRecords : public PolicyProfile {
 protected:
  // A chat file of `bytes` bytes where the model's entry says it lies.
  void install(const std::string& id, std::size_t bytes) const {
    auto spec = builtin_chat_model(id);
    ASSERT_TRUE(spec);
    auto folder = root_ / "data" / "Tavrin" / "models" / spec->subdir;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / spec->chat_filename, std::ios::binary) << std::string(bytes, 'g');
  }
};

TEST_F(ChatModelRecords, DescribesTheActiveModelWithItsFileSize) {
  install("gemma-4-26b-a4b", 26);
  write_profile_file("model.txt", "gemma-4-26b-a4b\n");
  EXPECT_EQ(get_chat_model_info_command().dump(),
            R"({"id":"gemma-4-26b-a4b","name":"Gemma 4 26B A4B","quant":"UD-Q4_K_M","size_bytes":26})");

  // The file deleted: still an answer, without a size.
  std::filesystem::remove_all(root_ / "data" / "Tavrin" / "models");
  EXPECT_EQ(chat_model_info(), (ChatModelInfo{"gemma-4-26b-a4b", "Gemma 4 26B A4B", "UD-Q4_K_M", std::nullopt}));
  EXPECT_EQ(get_chat_model_info_command().dump(),
            R"({"id":"gemma-4-26b-a4b","name":"Gemma 4 26B A4B","quant":"UD-Q4_K_M","size_bytes":null})");
}

TEST_F(ChatModelRecords, FallsBackToTheDefaultModelForAnUnknownId) {
  install("gemma-4-e4b", 4);
  for (const char* stored : {"gemma4:e4b", "", "GEMMA-4-26B-A4B"}) {
    SCOPED_TRACE(stored);
    write_profile_file("model.txt", stored);
    EXPECT_EQ(chat_model_info(), (ChatModelInfo{"gemma-4-e4b", "Gemma 4 E4B", "Q4_K_M", 4u}));
  }
}

TEST_F(ChatModelRecords, ListsOnlyTheInstalledModelsInTableOrder) {
  EXPECT_EQ(list_installed_chat_models_command().dump(), "[]");

  install("gemma-4-26b-a4b", 26);
  write_profile_file("model.txt", "gemma-4-26b-a4b");
  EXPECT_EQ(list_installed_chat_models_command().dump(),
            R"([{"id":"gemma-4-26b-a4b","name":"Gemma 4 26B A4B","quant":"UD-Q4_K_M","size_bytes":26,"active":true}])");

  install("gemma-4-e4b", 4);
  write_profile_file("model.txt", "gemma-4-e4b");
  auto listed = list_local_chat_models();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (InstalledChatModel{"gemma-4-e4b", "Gemma 4 E4B", "Q4_K_M", 4u, true}));
  EXPECT_EQ(listed[1], (InstalledChatModel{"gemma-4-26b-a4b", "Gemma 4 26B A4B", "UD-Q4_K_M", 26u, false}));

  // A folder where the chat file should be is no installed model.
  std::filesystem::remove(root_ / "data" / "Tavrin" / "models" / builtin_chat_models()[0].chat_filename);
  std::filesystem::create_directory(root_ / "data" / "Tavrin" / "models" / builtin_chat_models()[0].chat_filename);
  ASSERT_EQ(list_local_chat_models().size(), 1u);
  EXPECT_EQ(list_local_chat_models()[0].id, "gemma-4-26b-a4b");
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
