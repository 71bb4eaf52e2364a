#include "mcp/google_stack.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/google_discovery_cache.hpp"
#include "core/files.hpp"
#include "mcp/tool_results.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kGoogleUnavailable = "Google Workspace is not available in this build yet";

std::optional<GoogleServiceRow> registry_row(std::string_view alias) {
  for (GoogleServiceRow& row : google_service_registry()) {
    if (row.alias == alias) return std::move(row);
  }
  return std::nullopt;
}

// A helper family answers for the registry names with its prefix only.
std::optional<ToolOutcome> unavailable_helper(std::string_view name, std::string_view family) {
  std::string prefix(family);
  prefix += ".+";
  if (!name.starts_with(prefix) || !find_google_helper(name)) return std::nullopt;
  return ToolOutcome(fail(std::string(kGoogleUnavailable)));
}

// The Discovery documents, tokens, executor and helpers belong to the Google account and API subsystems.
class ProgramGoogleStack final : public GoogleStack {
 public:
  Task<GoogleResult<RestDescription>> load_google_service(std::string alias) override {
    std::optional<GoogleServiceRow> row = registry_row(alias);
    if (!row) co_return fail("Unknown Google Workspace service: " + alias);
    auto cache = discovery_cache_dir();
    if (!cache) co_return fail(cache.error());
    co_return co_await load_discovery_document(row->api, row->version, std::move(*cache));
  }
  Task<GoogleResult<std::optional<std::string>>> load_stored_google_token(std::string /*service*/) override {
    co_return fail(std::string(kGoogleUnavailable));
  }
  GoogleResult<std::filesystem::path> discovery_cache_dir() override { return google_discovery_cache_dir(); }
  Task<GoogleResult<RestDescription>> load_discovery_document(std::string service, std::string version,
                                                              std::filesystem::path cache_dir) override {
    co_return co_await mcp::load_discovery_document(discovery_, std::move(service), std::move(version),
                                                    std::move(cache_dir));
  }
  GoogleResult<json> method_schema(const RestDescription& /*document*/, const DiscoveryMethodName& /*method*/) override {
    return fail(std::string(kGoogleUnavailable));
  }
  Task<ToolOutcome> execute_google_method(DiscoveryMethodName /*method*/, json /*options*/) override {
    co_return fail(std::string(kGoogleUnavailable));
  }
  Task<std::optional<ToolOutcome>> run_gmail_helper(std::string name, json /*arguments*/) override {
    co_return unavailable_helper(name, "gmail");
  }
  Task<std::optional<ToolOutcome>> run_calendar_helper(std::string name, json /*arguments*/) override {
    co_return unavailable_helper(name, "calendar");
  }
  Task<std::optional<ToolOutcome>> run_drive_helper(std::string name, json /*arguments*/) override {
    co_return unavailable_helper(name, "drive");
  }

 private:
  // Constant after construction.
  DiscoveryFetchServices discovery_;
};

std::optional<std::string> method_argument(const json& arguments) {
  const json* method = argument_member(arguments, "method");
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

GoogleStack& program_google_stack() {
  static ProgramGoogleStack stack;
  return stack;
}

GoogleResult<std::filesystem::path> google_discovery_cache_dir() {
  auto home = platform::home_dir();
  if (!home) return fail(std::string("Could not determine home directory"));
  std::filesystem::path folder = *home / ".tavrin" / "integrations" / "google" / "discovery-cache";
  // Owner-only, like every folder the program keeps for itself.
  if (auto made = ensure_private_dir(folder); !made) return fail("Failed to create discovery cache: " + made.error().what());
  return folder;
}

Task<ToolOutcome> google_list_tools(GoogleStack& stack, json arguments) {
  const json* service = argument_member(arguments, "service");
  if (service != nullptr && service->is_string()) {
    std::string alias = service->get<std::string>();
    auto document = co_await stack.load_google_service(alias);
    if (!document) co_return fail(document.error());
    json answer{{"service", alias}, {"operations", google_service_operations(alias, *document)}};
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
  auto schema = stack.method_schema(*document, *parsed);
  if (!schema) co_return fail(schema.error());
  co_return std::move(*schema);
}

Task<ToolOutcome> google_execute(GoogleStack& stack, json arguments) {
  std::optional<std::string> method = method_argument(arguments);
  if (!method) co_return missing_method();
  if (method->find('+') != std::string::npos) {
    json helper_arguments = json::object();
    if (const json* args = argument_member(arguments, "args")) {
      helper_arguments = *args;
    } else if (const json* params = argument_member(arguments, "params")) {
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
    if (const json* value = argument_member(arguments, from)) options[to] = *value;
  }
  co_return co_await stack.execute_google_method(std::move(*parsed), std::move(options));
}

}  // namespace tavrin::mcp
