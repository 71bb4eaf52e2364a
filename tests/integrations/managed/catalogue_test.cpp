#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integrations/managed/start_input.hpp"
#include "integrations/managed_providers.hpp"

namespace tavrin::integrations::managed {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

CatalogueSettings settings_with_slack(std::string slack) {
  CatalogueSettings settings = program_catalogue_settings();
  settings.slack_client_id = std::move(slack);
  return settings;
}

TEST(IntegrationCatalogue, ListsTwentyProvidersWithLinearAsPublished) {
  IntegrationCatalogue catalogue(settings_with_slack("1234567890123.12345678901234"));
  ordered_json listing = catalogue.listing();
  ASSERT_EQ(listing.size(), 20u);
  EXPECT_EQ(listing[0].dump(),
            R"({"id":"linear","name":"Linear","description":"Search issues, follow projects, and update your team's work.",)"
            R"("docs_url":"https://linear.app/docs/mcp","auth_methods":["oauth","api_key"],"access_modes":["read","read_write"],)"
            R"("regions":[],"permission_labels":{},"availability_note":null,"auth_unavailable_reasons":{}})");
  std::vector<std::string> ids;
  for (const auto& entry : listing) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"linear", "posthog", "rerod", "slack", "notion", "stripe", "atlassian",
                                           "calendly", "github", "mailchimp_transactional", "granola", "attio",
                                           "clickup", "close", "mixpanel", "amplitude", "apollo", "hunter", "gitlab",
                                           "monday"}));
  EXPECT_EQ(listing[2]["permission_labels"], ordered_json({{"read_write", "Read and write access"}}));
  EXPECT_TRUE(listing[2]["availability_note"].is_string());
  EXPECT_EQ(listing[14]["regions"].dump(), R"([{"id":"us","name":"US"},{"id":"eu","name":"EU"},{"id":"in","name":"India"}])");
  EXPECT_EQ(listing[19]["auth_unavailable_reasons"], ordered_json::object());
  // Without a configured host, Rerod and Mailchimp Transactional cannot be connected; Slack can.
  EXPECT_FALSE(listing[3].contains("unavailable_reason"));
  EXPECT_EQ(listing[2]["unavailable_reason"], "Rerod connections are not available in this Tavrin build.");
  EXPECT_EQ(listing[9]["unavailable_reason"], "Mailchimp Transactional connections are not available in this Tavrin build.");

  const IntegrationProvider& slack = **catalogue.provider("slack");
  ASSERT_EQ(slack.scopes_for(AccessMode::ReadWrite).size(), 30u);
  EXPECT_EQ(slack.scopes_for(AccessMode::ReadWrite).front(), "search:read.public");
  EXPECT_EQ(slack.scopes_for(AccessMode::ReadWrite).back(), "files:write");
  const IntegrationProvider& atlassian = **catalogue.provider("atlassian");
  ASSERT_EQ(atlassian.scopes_for(AccessMode::ReadWrite).size(), 10u);
  EXPECT_EQ(atlassian.scopes_for(AccessMode::ReadWrite).back(), "write:confluence:agent-interface");
  EXPECT_EQ((**catalogue.provider("posthog")).scopes_for(AccessMode::ReadWrite).size(), 139u);
  EXPECT_EQ((**catalogue.provider("apollo")).scopes_for(AccessMode::ReadWrite).size(), 31u);
  EXPECT_EQ((**catalogue.provider("monday")).scopes_for(AccessMode::ReadWrite).size(), 26u);
}

TEST(IntegrationCatalogue, SlackNeedsAUsableClientIdentifier) {
  for (std::string raw : {"", "abc.123", "123", "1.2.3", "123."}) {
    IntegrationCatalogue catalogue(settings_with_slack(raw));
    ordered_json slack = catalogue.listing()[3];
    EXPECT_EQ(slack["unavailable_reason"], "Slack connections are not available in this Tavrin build.") << raw;
    EXPECT_EQ(slack["auth_unavailable_reasons"]["oauth"], "Slack connections are not available in this Tavrin build.");
    EXPECT_FALSE(catalogue.is_offered(**catalogue.provider("slack")));
    EXPECT_EQ(catalogue.oauth_client_setup("slack").error().what(),
              "Slack connections are not available in this Tavrin build.");
  }
  IntegrationCatalogue usable(settings_with_slack(" 123.456 "));
  auto setup = usable.oauth_client_setup("slack");
  ASSERT_TRUE(setup);
  EXPECT_EQ(std::get<FixedClient>(*setup).client_id, "123.456");
  EXPECT_EQ(std::get<FixedClient>(*setup).callback_port, 42817);
  CatalogueSettings moved = settings_with_slack("123.456");
  moved.slack_callback_port = 43100;
  EXPECT_EQ(std::get<FixedClient>(*IntegrationCatalogue(std::move(moved)).oauth_client_setup("slack")).callback_port, 43100);
}

TEST(IntegrationCatalogue, LookupsAndClientSetups) {
  CatalogueSettings settings = settings_with_slack("");
  settings.web_base_url = "https://tavrin.example/";
  settings.rerod_issuer = "https://app.rerod.example";
  settings.origins["REROD"] = "https://mcp.rerod.example";
  IntegrationCatalogue catalogue(std::move(settings));
  EXPECT_EQ(catalogue.provider("Linear").error().what(), "Unsupported integration provider: Linear");
  EXPECT_EQ(catalogue.provider(" linear").error().what(), "Unsupported integration provider:  linear");
  EXPECT_TRUE(catalogue.provider("linear"));
  for (const char* id : {"github", "mailchimp_transactional"}) {
    EXPECT_EQ(catalogue.oauth_client_setup(id).error().what(),
              std::string("Unsupported authentication method for integration provider: ") + id);
  }
  EXPECT_TRUE(std::get<DynamicRegistration>(*catalogue.oauth_client_setup("calendly")).use_localhost);
  EXPECT_FALSE(std::get<DynamicRegistration>(*catalogue.oauth_client_setup("linear")).use_localhost);
  auto rerod = std::get<MetadataDocument>(*catalogue.oauth_client_setup("rerod"));
  EXPECT_EQ(rerod.document_url, "https://tavrin.example/oauth/rerod/client.json");
  EXPECT_EQ(rerod.redirect_path, "/oauth/rerod/callback");
  EXPECT_EQ(rerod.issuer, "https://app.rerod.example");
  EXPECT_FALSE(catalogue.listing()[2].contains("unavailable_reason"));
}

TEST(IntegrationCatalogue, ToolsWithinReadAccess) {
  IntegrationCatalogue catalogue(settings_with_slack("1.2"));
  const json plain = {{"name", "x"}};
  const json read_only = {{"name", "x"}, {"annotations", {{"readOnlyHint", true}}}};
  const json text_true = {{"name", "x"}, {"annotations", {{"readOnlyHint", "true"}}}};
  struct Case {
    const char* provider;
    AccessMode mode;
    json tool;
    bool kept;
  };
  const Case cases[] = {
      {"linear", AccessMode::Read, plain, true},        {"github", AccessMode::Read, plain, true},
      {"slack", AccessMode::Read, plain, false},        {"slack", AccessMode::Read, read_only, true},
      {"slack", AccessMode::Read, text_true, false},    {"slack", AccessMode::ReadWrite, plain, true},
      {"unknown", AccessMode::Read, read_only, true},   {"unknown", AccessMode::Read, plain, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogue.tool_within_access(c.provider, c.mode, c.tool), c.kept) << c.provider << " " << c.tool.dump();
  }
}

TEST(StartInput, ReadsTheSixKeysAndRefusesMalformedInput) {
  auto input = read_start_input(json{{"provider_id", "linear"}, {"auth_method", "api_key"}, {"access_mode", "read"},
                                     {"region", nullptr}, {"api_key", " k "}, {"extra", 1}});
  ASSERT_TRUE(input) << input.error().what();
  EXPECT_EQ(input->auth_method, AuthMethod::ApiKey);
  EXPECT_FALSE(input->region);
  EXPECT_EQ(input->api_key, " k ");
  EXPECT_FALSE(input->connection_id);
  for (const json& bad : {json{{"provider_id", "linear"}, {"auth_method", "oauth"}},
                          json{{"provider_id", "linear"}, {"auth_method", "OAuth"}, {"access_mode", "read"}},
                          json{{"provider_id", 1}, {"auth_method", "oauth"}, {"access_mode", "read"}},
                          json{{"provider_id", "linear"}, {"auth_method", "oauth"}, {"access_mode", "read"}, {"region", 3}},
                          json::array()}) {
    EXPECT_FALSE(read_start_input(bad)) << bad.dump();
  }
  auto not_an_object = read_start_input(json::array());
  ASSERT_FALSE(not_an_object);
  EXPECT_EQ(not_an_object.error().what(), std::string("invalid type: expected struct StartInput"));
}

TEST(StartInput, ChecksRunInOrderWithTheirTexts) {
  IntegrationCatalogue catalogue(settings_with_slack(""));
  const std::string key_4096(4096, 'k');
  struct Case {
    json input;
    std::string result;  // the endpoint, or the refusal
  };
  auto in = [](const char* provider, const char* method, const char* mode) {
    return json{{"provider_id", provider}, {"auth_method", method}, {"access_mode", mode}, {"api_key", "key"}};
  };
  auto with = [](json input, const char* key, json value) {
    input[key] = std::move(value);
    return input;
  };
  const std::vector<Case> cases = {
      {in("Linear", "oauth", "read"), "Unsupported integration provider: Linear"},
      {in("slack", "oauth", "read"), "Slack connections are not available in this Tavrin build."},
      {in("slack", "api_key", "read"), "Unsupported authentication method for Slack"},
      {in("monday", "api_key", "read"),
       "monday.com personal tokens require an internal Tavrin build. Use browser OAuth in public builds."},
      {in("rerod", "oauth", "read_write"), "Rerod connections are not available in this Tavrin build."},
      {in("github", "oauth", "read"), "Unsupported authentication method for GitHub"},
      {in("posthog", "oauth", "read"), "Unsupported access mode for PostHog"},
      {in("mixpanel", "oauth", "read_write"), "Choose the account's data region before connecting"},
      {with(in("mixpanel", "oauth", "read_write"), "region", "in"), "https://mcp-in.mixpanel.com/mcp"},
      {with(in("mixpanel", "oauth", "read_write"), "region", "IN"), "Unsupported data region for this provider"},
      {with(in("mixpanel", "oauth", "read_write"), "region", "de"), "Unsupported data region for this provider"},
      {with(in("linear", "oauth", "read"), "region", "us"), "This provider does not support regional endpoints"},
      {with(in("linear", "oauth", "read"), "region", ""), "This provider does not support regional endpoints"},
      {in("linear", "oauth", "read"), "https://mcp.linear.app/mcp/readonly"},
      {in("linear", "oauth", "read_write"), "https://mcp.linear.app/mcp"},
      {in("github", "api_key", "read_write"), "https://api.githubcopilot.com/mcp/"},
      {with(in("github", "api_key", "read"), "api_key", "   "), "Enter a valid API key"},
      {with(in("github", "api_key", "read"), "api_key", "a\nb"), "Enter a valid API key"},
      {with(in("github", "api_key", "read"), "api_key", key_4096 + "k"), "Enter a valid API key"},
      {with(in("github", "api_key", "read"), "api_key", nullptr), "Enter a valid API key"},
      {with(in("github", "api_key", "read"), "api_key", " " + key_4096.substr(1)), "https://api.githubcopilot.com/mcp/readonly"},
  };
  for (const Case& c : cases) {
    auto input = read_start_input(c.input);
    ASSERT_TRUE(input) << c.input.dump();
    auto checked = check_start_input(catalogue, *input);
    EXPECT_EQ(checked ? *checked : checked.error().what(), c.result) << c.input.dump();
  }
  EXPECT_EQ(*checked_api_key(" " + key_4096.substr(1)), key_4096.substr(1));
  EXPECT_EQ(*checked_api_key("\xC2\xA0key\xE3\x80\x80"), "key");
}

}  // namespace
}  // namespace tavrin::integrations::managed
