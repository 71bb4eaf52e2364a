#include "models/providers/registry.hpp"

#include <gtest/gtest.h>

namespace tavrin::models::providers {
namespace {

TEST(ProvidersFile, ReadsTheStoredDocument) {
  auto file = read_providers_file(R"json(
    {
      "providers": [
        {"id": "local", "kind": "local", "display_name": "On-device", "base_url": null, "api_key": null,
         "models": ["gemma-4-e4b"], "builtin": true, "note": {"ignored": [1, 2]}},
        {"display_name": "My server", "kind": "open_ai_compatible", "id": "mine", "base_url": "http://127.0.0.1:9",
         "api_key": "sk-1"},
        {"id": "openai-codex", "kind": "open_ai_codex", "display_name": "ChatGPT (Codex)", "models": []}
      ],
      "default_target": "strategy:auto",
      "version": 1,
      "future": true
    }
  )json");
  ASSERT_TRUE(file) << file.error().what();
  ASSERT_EQ(file->providers.size(), 3u);
  EXPECT_EQ(file->providers[0], (Provider{.id = "local",
                                          .kind = ProviderKind::local,
                                          .display_name = "On-device",
                                          .base_url = std::nullopt,
                                          .api_key = std::nullopt,
                                          .builtin = true,
                                          .models = {"gemma-4-e4b"}}));
  EXPECT_EQ(file->providers[1], (Provider{.id = "mine",
                                          .kind = ProviderKind::open_ai_compatible,
                                          .display_name = "My server",
                                          .base_url = "http://127.0.0.1:9",
                                          .api_key = "sk-1",
                                          .builtin = false,
                                          .models = {}}));
  EXPECT_EQ(file->providers[2].kind, ProviderKind::open_ai_codex);
  EXPECT_EQ(file->default_target, "strategy:auto");
  EXPECT_EQ(file->version, 1u);

  auto empty = read_providers_file("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProvidersFile{});
}

TEST(ProvidersFile, AnyFaultMakesTheWholeDocumentUnreadable) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct ProvidersFile"},
      {R"("providers")", "invalid type: string \"providers\", expected struct ProvidersFile"},
      {R"({"providers": [5]})", "invalid type: integer `5`, expected struct Provider"},
      {R"({"providers": {}})", "invalid type: map, expected a sequence"},
      {R"({"providers": [{"id": "a", "display_name": "A"}]})", "missing field `kind`"},
      {R"({"providers": [{"id": "a", "kind": "ollama", "display_name": "A"}]})",
       "unknown variant `ollama`, expected one of `local`, `open_ai_compatible`, `open_ai_codex`"},
      {R"({"providers": [{"id": "a", "kind": "local", "display_name": "A", "builtin": "yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"providers": [{"id": "a", "kind": "local", "display_name": "A", "models": [1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"default_target": 3})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto file = read_providers_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().what(), c.error) << c.text;
  }
  for (const char* malformed : {R"({"version": 1} x)", R"({"version": 1, "version": 1})", ""})
    EXPECT_FALSE(read_providers_file(malformed)) << malformed;
}

}  // namespace
}  // namespace tavrin::models::providers
