#include "mcp/google_stack.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "integrations/google/discovery_cache.hpp"
#include "integrations/google/executor.hpp"
#include "integrations/google/schema.hpp"
#include "integrations/google/tokens.hpp"
#include "mcp/tool_results.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;
namespace google = integrations::google;

class ApiGoogleStack final : public GoogleStack {
 public:
  explicit ApiGoogleStack(std::shared_ptr<const google::GoogleApiServices> services) : services_(std::move(services)) {}

  Task<GoogleResult<std::shared_ptr<const google::RestDescription>>> load_google_service(std::string alias) override {
    TAVRIN_CO_ASSIGN_OR_RETURN(google::GoogleServiceDocument found,
                               co_await google::google_service_document(*services_, alias));
    co_return std::move(found.document);
  }
  Task<GoogleResult<std::optional<std::string>>> load_stored_google_token(std::string service) override {
    TAVRIN_CO_ASSIGN_OR_RETURN(google::GoogleService parsed, google::parse_google_service(service));
    TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<google::GoogleToken> token,
                               co_await google::load_google_token(*services_->account, parsed));
    if (!token) co_return std::optional<std::string>();
    co_return std::optional<std::string>(token->email);
  }
  GoogleResult<std::filesystem::path> discovery_cache_dir() override { return services_->cache_dir(); }
  Task<GoogleResult<google::RestDescription>> load_discovery_document(std::string service, std::string version,
                                                                      std::filesystem::path cache_dir) override {
    co_return co_await google::load_discovery_document(services_->discovery, std::move(service), std::move(version),
                                                       std::move(cache_dir));
  }
  GoogleResult<json> method_schema(const google::RestDescription& document,
                                   const DiscoveryMethodName& method) override {
    TAVRIN_ASSIGN_OR_RETURN(google::GoogleServiceSpec spec, google::google_service_spec(method.service.name));
    TAVRIN_ASSIGN_OR_RETURN(const google::RestMethod* resolved,
                            google::resolve_google_method(spec, document, method.resources, method.method));
    return google::google_method_schema(document, *resolved);
  }
  Task<ToolOutcome> execute_google_method(DiscoveryMethodName method, json options) override {
    co_return co_await google::call_google_method(*services_, method.service.name, std::move(method.resources),
                                                  std::move(method.method), std::move(options));
  }
  Task<std::optional<ToolOutcome>> run_gmail_helper(std::string name, json arguments) override {
    co_return co_await run_helper(services_->gmail_helpers, "gmail", std::move(name), std::move(arguments));
  }
  Task<std::optional<ToolOutcome>> run_calendar_helper(std::string name, json arguments) override {
    co_return co_await run_helper(services_->calendar_helpers, "calendar", std::move(name), std::move(arguments));
  }
  Task<std::optional<ToolOutcome>> run_drive_helper(std::string name, json arguments) override {
    co_return co_await run_helper(services_->drive_helpers, "drive", std::move(name), std::move(arguments));
  }

 private:
  Task<std::optional<ToolOutcome>> run_helper(const google::RunGoogleHelper& helpers, std::string_view family,
                                              std::string name, json arguments) {
    if (!helpers) {
      // A family whose operations this process was built without: its listed names say so.
      if (!name.starts_with(std::string(family) + ".+") || !find_google_helper(name)) co_return std::nullopt;
      co_return ToolOutcome(fail("Google helper " + name + " is not available in this process"));
    }
    co_return co_await helpers(google::google_method_caller(services_), std::move(name), std::move(arguments));
  }

  // Constant after construction.
  std::shared_ptr<const google::GoogleApiServices> services_;
};

std::optional<std::string> method_argument(const json& arguments) {
  const json* method = json_member(arguments, "method");
  if (method == nullptr || !method->is_string()) return std::nullopt;
  return method->get<std::string>();
}

ToolOutcome missing_method() { return fail(std::string("Missing required parameter: method")); }

}  // namespace

std::vector<GoogleServiceRow> google_service_registry() {
  return {
      {"drive", "drive", "v3", "Manage files, folders, and shared drives"},
      {"gmail", "gmail", "v1", "Send, read, and manage email"},
      {"calendar", "calendar", "v3", "Manage calendars and events"},
  };
}

std::shared_ptr<GoogleStack> make_google_stack(std::shared_ptr<const google::GoogleApiServices> services) {
  return std::make_shared<ApiGoogleStack>(std::move(services));
}

Task<ToolOutcome> google_list_tools(GoogleStack& stack, json arguments) {
  const json* service = json_member(arguments, "service");
  if (service != nullptr && service->is_string()) {
    std::string alias = service->get<std::string>();
    auto document = co_await stack.load_google_service(alias);
    if (!document) co_return fail(document.error());
    json answer{{"service", alias}, {"operations", google_service_operations(alias, **document)}};
    co_return answer;
  }
  auto cache = stack.discovery_cache_dir();
  if (!cache) co_return fail(cache.error());
  json services = json::array();
  const std::vector<GoogleHelper> helpers = google_helper_registry();
  for (const GoogleServiceRow& row : google_service_registry()) {
    auto token = co_await stack.load_stored_google_token(row.alias);
    if (!token) co_return fail(token.error());
    auto document = co_await stack.load_discovery_document(row.api, row.version, *cache);
    if (!document) co_return fail(document.error());
    std::size_t operations = list_discovery_methods(row.alias, *document).size() + count_helper_tools(helpers, row.alias);
    json entry{{"name", row.alias},
               {"version", row.version},
               {"title", document->title.value_or(row.alias + " API")},
               {"status", *token ? "connected" : "disconnected"},
               {"operations", operations}};
    services.push_back(std::move(entry));
  }
  json answer{{"services", std::move(services)}};
  co_return answer;
}

Task<ToolOutcome> google_schema(GoogleStack& stack, json arguments) {
  std::optional<std::string> method = method_argument(arguments);
  if (!method) co_return missing_method();
  if (method->find('+') != std::string::npos) co_return describe_google_helper(*method);
  auto parsed = parse_discovery_method_name(*method);
  if (!parsed) co_return fail(parsed.error());
  auto document = co_await stack.load_google_service(parsed->service.name);
  if (!document) co_return fail(document.error());
  auto schema = stack.method_schema(**document, *parsed);
  if (!schema) co_return fail(schema.error());
  co_return std::move(*schema);
}

Task<ToolOutcome> google_execute(GoogleStack& stack, json arguments) {
  std::optional<std::string> method = method_argument(arguments);
  if (!method) co_return missing_method();
  if (method->find('+') != std::string::npos) {
    json helper_arguments = json::object();
    if (const json* args = json_member(arguments, "args")) {
      helper_arguments = *args;
    } else if (const json* params = json_member(arguments, "params")) {
      helper_arguments = *params;
    }
    if (auto outcome = co_await stack.run_gmail_helper(*method, helper_arguments)) co_return std::move(*outcome);
    if (auto outcome = co_await stack.run_calendar_helper(*method, helper_arguments)) co_return std::move(*outcome);
    if (auto outcome = co_await stack.run_drive_helper(*method, helper_arguments)) co_return std::move(*outcome);
    co_return fail("Unknown helper: " + *method);
  }
  auto parsed = parse_discovery_method_name(*method);
  if (!parsed) co_return fail(parsed.error());
  json options = json::object();
  static constexpr std::pair<const char*, const char*> kOptions[] = {
      {"params", "params"}, {"json", "json"}, {"paginate", "page_all"}, {"max_pages", "page_limit"}};
  for (const auto& [from, to] : kOptions) {
    if (const json* value = json_member(arguments, from)) options[to] = *value;
  }
  co_return co_await stack.execute_google_method(std::move(*parsed), std::move(options));
}

}  // namespace tavrin::mcp
