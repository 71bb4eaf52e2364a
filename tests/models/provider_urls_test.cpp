#include "models/providers/provider_urls.hpp"

#include <gtest/gtest.h>

#include "models/local_endpoint_support.hpp"

namespace tavrin::models::providers {
namespace {

constexpr const char* kHttps = "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address";

TEST(ProviderUrls, NormalisesOrRefusesBaseUrls) {
  struct Case {
    const char* url;
    const char* expected;  // the normalised URL or the error text
  } cases[] = {
      {"https://api.example.com/v1///", "https://api.example.com/v1"},
      {"HTTPS://API.Example.COM:443/V1/", "https://api.example.com/V1"},
      {"  https://api.example.com  ", "https://api.example.com"},
      {"https://api.example.com:8443/", "https://api.example.com:8443"},
      {"http://localhost:8080/v1", "http://localhost:8080/v1"},
      {"http://127.0.0.2:9/", "http://127.0.0.2:9"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://[::ffff:127.0.0.1]:9", "http://[::ffff:127.0.0.1]:9"},
      {"http://192.168.1.4:8080", kHttps},
      {"ftp://example.com", kHttps},
      {"https://api.example.com/?x=1", "Provider URLs cannot contain a query or fragment"},
      {"https://api.example.com/v1?", "Provider URLs cannot contain a query or fragment"},
      {"https://api.example.com/#", "Provider URLs cannot contain a query or fragment"},
      {"https://user@api.example.com", "URLs cannot contain credentials"},
      {"https://user:pw@api.example.com", "URLs cannot contain credentials"},
      {"file:///etc/passwd", "URLs cannot contain credentials"},  // no host
      {"mailto:someone@example.com", "URLs cannot contain credentials"},
      {"https://", "Enter a valid URL"},
      {"https://api.exa\tmple.com", "Enter a valid URL"},
      {"https://api.example.com\\v1", "Enter a valid URL"},
      {"https://api.example.com/a\xc2\x85" "b", "Enter a valid URL"},
      {"api.example.com/v1", "Enter a valid URL"},
      {"", "Enter a valid URL"},
  };
  for (const Case& c : cases) {
    auto normalized = normalize_provider_base_url(c.url);
    EXPECT_EQ(normalized ? *normalized : normalized.error().what(), c.expected) << c.url;
  }
}

TEST(ProviderUrls, ClientsByClassAndAFailedBuildStaysFailed) {
  ProviderClients clients;
  auto loopback = clients.for_url("http://127.0.0.1:9/v1/");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(loopback->client.config().proxy, ProxyMode::none);
  EXPECT_FALSE(loopback->client.config().https_only);
  auto secure = clients.for_url("https://api.example.com");
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->client.config().https_only);
  EXPECT_FALSE(secure->client.config().follow_redirects);
  EXPECT_EQ(secure->client.config().total_timeout, std::chrono::milliseconds(300'000));
  EXPECT_EQ(clients.for_url("https://a/?q").error().what(), "Provider URLs cannot contain a query or fragment");

  // A broken TLS set-up fails the HTTPS client's one build; later calls do not build again.
  int https_builds = 0;
  ProviderClients broken([&](HttpClientConfig config) -> Result<HttpClient> {
    if (!config.https_only) return HttpClient::create(std::move(config));
    ++https_builds;
    return fail("no TLS");
  });
  EXPECT_EQ(broken.for_url("https://api.example.com").error().what(), kProviderClientFailed);
  EXPECT_EQ(broken.for_url("https://other.example").error().what(), kProviderClientFailed);
  EXPECT_EQ(https_builds, 1);
  EXPECT_TRUE(broken.for_url("http://localhost:9"));
}

// The set remembers normalised forms by the text given: each text keeps its own answer, also past the number
// of texts the set keeps, and a refused text is refused however close it is to an accepted one.
TEST(ProviderUrls, RememberedUrlsKeepTheirOwnAnswers) {
  ProviderClients clients;
  for (int round = 0; round < 2; ++round) {
    for (int port = 1; port <= 100; ++port) {
      auto chosen = clients.for_url("HTTPS://API.example.com:" + std::to_string(port) + "/v1/");
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->base_url, "https://api.example.com:" + std::to_string(port) + "/v1");
    }
  }
  EXPECT_EQ(clients.for_url("HTTPS://API.example.com:1/v1/?").error().what(), kProviderUrlQuery);
  EXPECT_EQ(clients.for_url("http://api.example.com:1/v1/").error().what(), kHttps);
}

TEST(ProviderUrls, OnlyTheExactLocalServerOriginGetsItsKey) {
  models::test_support::forget_local_endpoints();
  record_local_endpoint(LocalServerRole::chat, 4321);
  for (const char* base : {"https://127.0.0.1:4321", "https://localhost:4321", "https://127.0.0.1:4321/",
                           "http://127.0.0.1:4321"}) {
    HttpClientRequest request("POST", std::string(base) + "/v1/chat/completions");
    authorize_local_request(request, base);
    const bool keyed = std::string(base) == "https://127.0.0.1:4321";
    ASSERT_EQ(request.headers.size(), keyed ? 1u : 0u) << base;
    if (keyed) {
      EXPECT_EQ(request.headers[0].value, "Bearer " + local_api_key());
      EXPECT_TRUE(request.headers[0].sensitive);
    }
  }
  models::test_support::forget_local_endpoints();
}

}  // namespace
}  // namespace tavrin::models::providers
