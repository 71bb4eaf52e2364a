#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/install/catalog.hpp"
#include "models/install/sources.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models::install {
namespace {

TEST(ChatModelCatalogue, SerialisesRowsWithEveryMemberInOrder) {
  const auto rows = list_chat_models_json();
  ASSERT_EQ(rows.size(), 2u);
  const auto& first = rows.at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "quant", "tier", "chat_filename", "chat_url",
                                            "ollama_size_label", "ollama_ram_label", "mmproj_filename", "mmproj_url",
                                            "subdir", "size_label", "chat_size_bytes", "ollama_size_bytes",
                                            "ram_label", "description"}));
  EXPECT_EQ(first.at("subdir"), "");
  EXPECT_EQ(first.at("tier"), "small");
  EXPECT_EQ(first.at("chat_size_bytes"), 5046586573u);
  EXPECT_TRUE(first.at("chat_url").get<std::string>().ends_with(
      "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/gemma-4-E4B-it-Q4_K_M.gguf"));
  EXPECT_EQ(rows.at(1).at("tier"), "large");
}

TEST(ChatModelCatalogue, RowsKeepTheirFilesApart) {
  test::TempDir dir;
  test::ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
  auto second = builtin_chat_model("gemma-4-26b-a4b");
  ASSERT_TRUE(second);
  EXPECT_FALSE(builtin_chat_model("Gemma-4-26b-a4b"));
  const auto& first = builtin_chat_models().front();
  EXPECT_EQ(*chat_projector_path(first), dir.path() / "Tavrin" / "models" / "mmproj-F16.gguf");
  EXPECT_EQ(*chat_projector_path(*second), dir.path() / "Tavrin" / "models" / "26B" / "mmproj-F16.gguf");
  EXPECT_EQ(*embed_model_file(), dir.path() / "Tavrin" / "models" / "embed" / "embeddinggemma-300M-Q8_0.gguf");
}

TEST(InstallSourceHosts, ComeFromTheEnvironmentWithoutATrailingSlash) {
  test::ScopedEnv hub("TAVRIN_MODEL_HUB_BASE", "https://127.0.0.1:4443/");
  const auto sources = install_sources();
  EXPECT_EQ(sources.embed_model.url,
            "https://127.0.0.1:4443/unsloth/embeddinggemma-300M-GGUF/resolve/6661a6504c30d8304af13455cb4a5d4f5bc6011f/"
            "embeddinggemma-300M-Q8_0.gguf");
  EXPECT_TRUE(sources.llama_archive.url.ends_with(
      "/ggml-org/llama.cpp/releases/download/b10739/llama-b10739-bin-ubuntu-vulkan-x64.zip"));
}

}  // namespace
}  // namespace tavrin::models::install
