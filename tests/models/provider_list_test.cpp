// The provider list rows as the settings show them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/providers/commands.hpp"
#include "models/providers/provider_list.hpp"

namespace tavrin::models::providers {
namespace {

Provider record(std::string id, std::optional<std::string> url, std::optional<std::string> key) {
  return Provider{.id = std::move(id), .kind = ProviderKind::open_ai_compatible, .display_name = "P",
                  .base_url = std::move(url), .api_key = std::move(key), .builtin = false, .models = {"m1", "m2"}};
}

TEST(ProviderListRows, KeysBaseUrlsAndTheMakerCloudsModels) {
  const nlohmann::ordered_json catalog = nlohmann::ordered_json::parse(
      R"({"wire":"responses","registry_version":"7","auto":{"id":"x"},"models":[{"id":"fast"},{"id":"deep"}]})");
  std::vector<ProviderListRow> rows = provider_list_rows(
      {record("tavrin", std::nullopt, std::nullopt), record("Tavrin", "mailto:someone@example.com", " k "),
       record("plain", "http://models.example.com/v1//", "   "),
       record("creds", "https://u:p@Example.com/v1?x=1#top", std::nullopt), record("junk", "not a url", "")},
      catalog);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].models, (std::vector<std::string>{"auto", "fast", "deep"}));
  EXPECT_EQ(rows[0].managed_catalog, catalog);
  EXPECT_EQ(rows[1].models, (std::vector<std::string>{"m1", "m2"})) << "another letter case is another provider";
  EXPECT_EQ(rows[1].managed_catalog, std::nullopt);
  EXPECT_TRUE(rows[1].has_api_key);
  EXPECT_EQ(rows[1].base_url, std::nullopt) << "a URL without a host";
  EXPECT_FALSE(rows[2].has_api_key);
  EXPECT_EQ(rows[2].base_url, "http://models.example.com/v1") << "refused by the rules, shown without its slashes";
  EXPECT_EQ(rows[3].base_url, "https://example.com/v1");
  EXPECT_EQ(rows[4].base_url, std::nullopt);
  EXPECT_EQ(to_json(rows[4]).dump(), R"({"id":"junk","kind":"open_ai_compatible","display_name":"P","base_url":null,)"
                                     R"("has_api_key":false,"models":["m1","m2"],"builtin":false})");

  std::vector<ProviderListRow> bare = provider_list_rows({record("tavrin", std::nullopt, std::nullopt)}, std::nullopt);
  EXPECT_EQ(bare[0].models, std::vector<std::string>{"auto"});
  EXPECT_FALSE(to_json(bare[0]).contains("managed_catalog"));
}

TEST(ProviderListRows, AShownUrlLeavesOutItsSchemesOwnPort) {
  EXPECT_EQ(display_base_url("http://models.example.com:80/v1/"), "http://models.example.com/v1");
  EXPECT_EQ(display_base_url("https://u@models.example.com:443/v1?k=1"), "https://models.example.com/v1");
  EXPECT_EQ(display_base_url("http://models.example.com:8080/v1/"), "http://models.example.com:8080/v1");
}

// A stored address the provider rules refuse is still shown as a browser would read it.
TEST(ProviderListRows, AShownUrlIsReadAsABrowserReadsIt) {
  struct Case {
    const char* stored;
    std::optional<std::string> shown;
  };
  for (const Case& c : std::vector<Case>{
           {"http:models.example.com/v1", "http://models.example.com/v1"},
           {"HTTP:\\\\models.example.com\\v1\\", "http://models.example.com/v1"},
           {"http://models.exa\tmple.com/v1/", "http://models.example.com/v1"},
           {"localhost:8080/v1", std::nullopt},
           {"mailto:someone@example.com", std::nullopt},
           {"http://B\xc3\x9c" "cher.example/v1/", "http://xn--bcher-kva.example/v1"},
           {"http://a\xe2\x80\x8d" "b.example/v1", std::nullopt},
       }) {
    EXPECT_EQ(display_base_url(c.stored), c.shown) << c.stored;
  }
}

}  // namespace
}  // namespace tavrin::models::providers
