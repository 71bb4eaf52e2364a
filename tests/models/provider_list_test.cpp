// The provider list rows and the provider checks run together.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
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

TEST(ProviderChecks, ResultsComeInRecordOrderWhateverOrderTheyFinishIn) {
  std::vector<AsyncEvent> gates(3);
  std::vector<std::string> finished;
  ProviderCheck check = [&](ProviderCheckInput input) -> Task<ProviderCheckResult> {
    const std::size_t index = static_cast<std::size_t>(input.id.back() - '1');
    (void)co_await gates[index].wait();
    finished.push_back(input.id);
    co_return ProviderCheckResult{input.display_name, index == 1 ? ProviderCheckOutcome::key_refused
                                                                 : ProviderCheckOutcome::reachable};
  };
  auto release = [&]() -> Task<void> {
    for (std::size_t index : {2u, 0u, 1u}) {
      gates[index].set();
      co_await sleep_for(std::chrono::milliseconds(0));
    }
  };
  auto scenario = [&]() -> Task<std::vector<ProviderCheckResult>> {
    spawn(co_await boost::asio::this_coro::executor, release());
    std::vector<Provider> records;
    for (const char* id : {"p1", "p2", "p3"}) {
      Provider provider = record(id, std::nullopt, std::nullopt);
      provider.display_name = std::string("Name ") + id;
      records.push_back(std::move(provider));
    }
    co_return co_await collect_provider_checks(std::move(records), check);
  };
  std::vector<ProviderCheckResult> results = run_current_thread(scenario());
  EXPECT_EQ(finished, (std::vector<std::string>{"p3", "p1", "p2"}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].display_name, "Name p1");
  EXPECT_EQ(results[1].display_name, "Name p2");
  EXPECT_EQ(results[1].outcome, ProviderCheckOutcome::key_refused);
  EXPECT_EQ(results[2].display_name, "Name p3");

  EXPECT_TRUE(run_current_thread(collect_provider_checks({}, check)).empty());
}

}  // namespace
}  // namespace tavrin::models::providers
