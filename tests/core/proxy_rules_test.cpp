#include "core/proxy_rules.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

EnvironmentLookup variables(std::map<std::string, std::string> set) {
  return [set = std::move(set)](const char* name) -> std::optional<std::string> {
    auto it = set.find(name);
    if (it == set.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyRules, TheVariablesChooseAProxyAsCurlReadsThem) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    const char* scheme;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"none set", {}, "https", std::nullopt},
      {"https_proxy for https", {{"https_proxy", "http://p:1"}}, "https", "http://p:1"},
      {"HTTPS_PROXY when the lower case is not set", {{"HTTPS_PROXY", "http://P:1"}}, "https", "http://P:1"},
      {"the lower case first", {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://P:1"}}, "https", "http://p:1"},
      {"an empty lower case means none", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://P:1"}}, "https", std::nullopt},
      {"http_proxy is not for https", {{"http_proxy", "http://p:1"}}, "https", std::nullopt},
      {"http_proxy for http", {{"http_proxy", "http://p:1"}}, "http", "http://p:1"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://P:1"}}, "http", std::nullopt},
      {"all_proxy for any scheme", {{"all_proxy", "socks5://a:1"}}, "http", "socks5://a:1"},
      {"ALL_PROXY after all_proxy", {{"ALL_PROXY", "http://A:1"}}, "https", "http://A:1"},
      {"the scheme's own before all_proxy", {{"all_proxy", "http://a:1"}, {"https_proxy", "http://p:1"}}, "https",
       "http://p:1"},
      {"no_proxy exempts", {{"https_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, "https", std::nullopt},
      {"NO_PROXY exempts", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1"}}, "https", std::nullopt},
      {"no_proxy before NO_PROXY", {{"https_proxy", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "127.0.0.1"}},
       "https", "http://p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_proxy(c.scheme, "127.0.0.1", 8443, variables(c.set)), c.proxy);
    EXPECT_EQ(environment_proxy(c.scheme, "127.0.0.1", 8443, remembered_proxy_variables(variables(c.set))), c.proxy);
  }
}

TEST(ProxyRules, RememberedVariablesKeepTheirValuesAndAskForOthers) {
  auto set = std::make_shared<std::map<std::string, std::string>>();
  (*set)["https_proxy"] = "http://p:1";
  const EnvironmentLookup live = [set](const char* name) -> std::optional<std::string> {
    auto it = set->find(name);
    if (it == set->end()) return std::nullopt;
    return it->second;
  };
  const EnvironmentLookup remembered = remembered_proxy_variables(live);
  (*set)["https_proxy"] = "http://changed:1";
  (*set)["no_proxy"] = "*";
  (*set)["ftp_proxy"] = "http://f:1";
  EXPECT_EQ(remembered("https_proxy"), "http://p:1");
  EXPECT_EQ(remembered("no_proxy"), std::nullopt);
  EXPECT_EQ(remembered("ftp_proxy"), "http://f:1");
}

TEST(ProxyRules, NoProxyExemptsHostsDomainsPortsAndNetworks) {
  struct Case {
    const char* no_proxy;
    const char* host;
    std::uint16_t port;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"*", "example.com", 443, true},
      {" * ", "10.1.2.3", 80, true},
      {"*.example.com", "a.example.com", 443, false},  // a star only means every host alone
      {"example.com", "example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"EXAMPLE.com.", "example.COM", 443, true},
      {"example.com", "example.com.", 443, true},
      {"a.example.com", "example.com", 443, false},
      {"other, example.com", "example.com", 443, true},
      {"other example.com", "example.com", 443, true},
      {",,example.com,,", "example.com", 443, true},
      {"", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"127.0.0.1", "127.0.0.1", 41000, true},
      {"127.0.0.1:41000", "127.0.0.1", 41000, true},
      {"127.0.0.1:41000", "127.0.0.1", 41001, false},
      {"127.0.0.2", "127.0.0.1", 80, false},
      {"127.0.0.0/8", "127.5.6.7", 80, true},
      {"10.0.0.0/8", "127.0.0.1", 80, false},
      {"192.168.1.0/23", "192.168.0.9", 80, true},
      {"192.168.1.0/24", "192.168.0.9", 80, false},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      {"127.0.0.1/33", "127.0.0.1", 80, false},
      {"127.0.0.1", "localhost", 80, false},  // a name is not looked up
      {"localhost", "127.0.0.1", 80, false},
      {"::1", "[::1]", 80, true},
      {"[::1]", "::1", 80, true},
      {"[::1]:8080", "[::1]", 8080, true},
      {"[::1]:8080", "[::1]", 8081, false},
      {"fe80::/10", "[fe80::1]", 80, true},
      {"fe80::/10", "[fec0::1]", 80, false},
      {"::1", "127.0.0.1", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.no_proxy << "\" for " << c.host << ':' << c.port);
    EXPECT_EQ(no_proxy_exempts(c.no_proxy, c.host, c.port), c.exempt);
  }
}

}  // namespace
}  // namespace tavrin
