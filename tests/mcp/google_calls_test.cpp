// The Google access tools over a recording stand-in of the Google services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "mcp/dispatch.hpp"
#include "integrations/google/executor.hpp"
#include "mcp/google_stack.hpp"

namespace tavrin::mcp {
namespace {
using namespace integrations::google;

using nlohmann::json;

RestDescription document_with(std::optional<std::string> title, std::vector<std::string> methods) {
  RestDescription document;
  document.title = std::move(title);
  for (const std::string& method : methods) document.resources["users"].methods[method] = RestMethod{};
  return document;
}

class FakeGoogle final : public GoogleStack {
 public:
  Task<GoogleResult<std::shared_ptr<const RestDescription>>> load_google_service(std::string alias) override {
    calls.push_back("service " + alias);
    co_return std::make_shared<const RestDescription>(document_with("Gmail API", {"getProfile", "watch"}));
  }
  Task<GoogleResult<std::optional<std::string>>> load_stored_google_token(std::string service) override {
    calls.push_back("token " + service);
    if (service == token_failure) co_return fail("Invalid stored Google token for " + service + ": x");
    if (service == "gmail") co_return std::optional<std::string>("token");
    co_return std::optional<std::string>();
  }
  GoogleResult<std::filesystem::path> discovery_cache_dir() override { return std::filesystem::path("/cache"); }
  Task<GoogleResult<RestDescription>> load_discovery_document(std::string service, std::string version,
                                                              std::filesystem::path cache_dir) override {
    calls.push_back("document " + service + " " + version + " " + cache_dir.string());
    if (service == "calendar") co_return document_with(std::nullopt, {"list"});
    co_return document_with(service + " title", {"a", "b", "c"});
  }
  GoogleResult<json> method_schema(const RestDescription& /*document*/, const DiscoveryMethodName& method) override {
    calls.push_back("schema " + method.service.name + " " + method.method);
    return json{{"type", "object"}};
  }
  Task<ToolOutcome> execute_google_method(DiscoveryMethodName method, json options) override {
    calls.push_back("execute " + method.method + " " + options.dump());
    co_return json("executed");
  }
  Task<std::optional<ToolOutcome>> run_gmail_helper(std::string name, json arguments) override {
    co_return helper("gmail", name, arguments);
  }
  Task<std::optional<ToolOutcome>> run_calendar_helper(std::string name, json arguments) override {
    co_return helper("calendar", name, arguments);
  }
  Task<std::optional<ToolOutcome>> run_drive_helper(std::string name, json arguments) override {
    co_return helper("drive", name, arguments);
  }

  std::optional<ToolOutcome> helper(const std::string& family, const std::string& name, const json& arguments) {
    calls.push_back(family + " " + name + " " + arguments.dump());
    if (!name.starts_with(family + ".+")) return std::nullopt;
    return ToolOutcome(json(family + " ran"));
  }

  std::vector<std::string> calls;
  std::string token_failure;
};

TEST(GoogleToolCalls, ListingAllServicesOrOneService) {
  FakeGoogle google;
  ToolOutcome all = run_current_thread(google_list_tools(google, json{{"service", 7}}));
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(*all, json::parse(R"({"services": [
      {"name": "drive", "version": "v3", "title": "drive title", "status": "disconnected", "operations": 4},
      {"name": "gmail", "version": "v1", "title": "gmail title", "status": "connected", "operations": 10},
      {"name": "calendar", "version": "v3", "title": "calendar API", "status": "disconnected", "operations": 3}]})"))
      << "a service that is not text lists every service";
  EXPECT_EQ(google.calls[1], "document drive v3 /cache");

  google.token_failure = "gmail";
  ToolOutcome failed = run_current_thread(google_list_tools(google, json::object()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "Invalid stored Google token for gmail: x") << "no partial list";

  ToolOutcome gmail = run_current_thread(google_list_tools(google, json{{"service", "gmail"}}));
  ASSERT_TRUE(gmail) << gmail.error().what();
  EXPECT_EQ(gmail->at("service"), "gmail");
  std::vector<std::string> names;
  for (const json& entry : gmail->at("operations")) names.push_back(entry.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"gmail.+forward", "gmail.+read", "gmail.+reply", "gmail.+reply-all",
                                             "gmail.+send", "gmail.+triage", "gmail.+watch", "gmail.users.getProfile",
                                             "gmail.users.watch"}));

  auto program = make_google_stack(std::make_shared<GoogleApiServices>());
  ToolOutcome unknown = run_current_thread(google_list_tools(*program, json{{"service", "docs"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "Unknown Google Workspace service: docs");
}

TEST(GoogleToolCalls, SchemaOfAHelperOrAMethod) {
  FakeGoogle google;
  ToolOutcome send = run_current_thread(google_schema(google, json{{"method", "gmail.+send"}}));
  ASSERT_TRUE(send) << send.error().what();
  EXPECT_EQ(send->at("type"), "helper");
  EXPECT_EQ(send->at("inputSchema").at("required"), json::array({"to", "subject", "body"}));
  const std::vector<std::pair<json, std::string>> refusals = {
      {json::object(), "Missing required parameter: method"},
      {json{{"method", 3}}, "Missing required parameter: method"},
      {json{{"method", "gmail.+sendx"}}, "Unknown helper: gmail.+sendx"},
      {json{{"method", ""}}, "Discovery-backed Google tools must be service.resource.method: "},
  };
  for (const auto& [arguments, expected] : refusals) {
    ToolOutcome outcome = run_current_thread(google_schema(google, arguments));
    ASSERT_FALSE(outcome) << arguments.dump();
    EXPECT_EQ(outcome.error().what(), expected) << arguments.dump();
  }
  EXPECT_TRUE(google.calls.empty()) << "helpers and refusals load nothing";
  ToolOutcome method = run_current_thread(google_schema(google, json{{"method", "drive.files.list"}}));
  ASSERT_TRUE(method) << method.error().what();
  EXPECT_EQ(google.calls, (std::vector<std::string>{"service drive", "schema drive list"}));
}

TEST(GoogleToolCalls, ExecuteOffersHelpersInTurnAndPassesOnlyGivenOptions) {
  FakeGoogle google;
  ToolOutcome upload = run_current_thread(google_execute(google, json{{"method", "drive.+upload"}}));
  ASSERT_TRUE(upload) << upload.error().what();
  EXPECT_EQ(*upload, "drive ran");
  EXPECT_EQ(google.calls, (std::vector<std::string>{"gmail drive.+upload {}", "calendar drive.+upload {}",
                                                    "drive drive.+upload {}"}));
  google.calls.clear();
  ASSERT_TRUE(run_current_thread(google_execute(google, json{{"method", "gmail.+triage"}, {"params", {{"q", 1}}}})));
  ASSERT_TRUE(run_current_thread(
      google_execute(google, json{{"method", "gmail.+triage"}, {"args", nullptr}, {"params", {{"q", 1}}}})));
  EXPECT_EQ(google.calls, (std::vector<std::string>{"gmail gmail.+triage {\"q\":1}", "gmail gmail.+triage null"}))
      << "params stand in for args only when args is absent";
  ToolOutcome unknown = run_current_thread(google_execute(google, json{{"method", "docs.+read"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "Unknown helper: docs.+read");

  google.calls.clear();
  ToolOutcome listed = run_current_thread(google_execute(
      google, json{{"method", "gmail.users.messages.list"}, {"paginate", true}, {"args", {{"ignored", 1}}}}));
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(google.calls, (std::vector<std::string>{"execute list {\"page_all\":true}"}));
  google.calls.clear();
  ASSERT_TRUE(run_current_thread(google_execute(
      google, json{{"method", "gmail.users.messages.list"}, {"params", {{"userId", "me"}}}, {"json", 1}, {"max_pages", 2}})));
  EXPECT_EQ(google.calls,
            (std::vector<std::string>{"execute list {\"json\":1,\"page_limit\":2,\"params\":{\"userId\":\"me\"}}"}));
}

TEST(GoogleToolCalls, AProcessWithoutGoogleServicesStillDescribesItsHelpers) {
  ToolOutcome send = run_current_thread(dispatch_tool_call({}, "tavrin.schema", json{{"method", "calendar.+agenda"}}));
  ASSERT_TRUE(send) << send.error().what();
  EXPECT_EQ(send->at("name"), "calendar.+agenda");
  for (const char* tool : {"tavrin.list_tools", "tavrin.execute"}) {
    EXPECT_TRUE(tool_has_handler(tool)) << tool;
    ToolOutcome outcome = run_current_thread(dispatch_tool_call({}, tool, json{{"method", "gmail.users.getProfile"}}));
    ASSERT_FALSE(outcome) << tool;
    EXPECT_EQ(outcome.error().what(), "Google Workspace is not set up in this process") << tool;
  }
}

}  // namespace
}  // namespace tavrin::mcp
