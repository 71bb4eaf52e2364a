// The Google services the `tavrin.` access tools call: the service's Discovery document, the stored
// token, the method lookup and its input schema, the API executor, and the Gmail, Calendar and Drive
// helpers. The tools take the stack as a parameter, so a test hands them its own; a process's stack is
// make_google_stack() over its Google API services, handed to the tools in their ToolEnv.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "integrations/google/discovery.hpp"
#include "mcp/google_tools.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::integrations::google {
struct GoogleApiServices;
}

namespace tavrin::mcp {

// One row of the service registry.
struct GoogleServiceRow {
  std::string alias;
  std::string api;
  std::string version;
  std::string description;
};
// drive (v3), gmail (v1), calendar (v3), in this order.
std::vector<GoogleServiceRow> google_service_registry();

template <class T>
using GoogleResult = Result<T>;

class GoogleStack {
 public:
  virtual ~GoogleStack() = default;
  // The service's Discovery document, shared and never changed; "Unknown Google Workspace service: <alias>"
  // outside the registry.
  virtual Task<GoogleResult<std::shared_ptr<const integrations::google::RestDescription>>> load_google_service(
      std::string alias) = 0;
  // The stored token's text; none when nothing is stored.
  virtual Task<GoogleResult<std::optional<std::string>>> load_stored_google_token(std::string service) = 0;
  virtual GoogleResult<std::filesystem::path> discovery_cache_dir() = 0;
  virtual Task<GoogleResult<integrations::google::RestDescription>> load_discovery_document(
      std::string service, std::string version, std::filesystem::path cache_dir) = 0;
  // The method's input schema, after the method is found in the document and one of its scopes granted.
  virtual GoogleResult<nlohmann::json> method_schema(const integrations::google::RestDescription& document,
                                                     const DiscoveryMethodName& method) = 0;
  // Resolves the method and runs it with the executor options (params, json, page_all, page_limit).
  virtual Task<ToolOutcome> execute_google_method(DiscoveryMethodName method, nlohmann::json options) = 0;
  // A helper's outcome; none when the name is not one of that family's helpers.
  virtual Task<std::optional<ToolOutcome>> run_gmail_helper(std::string name, nlohmann::json arguments) = 0;
  virtual Task<std::optional<ToolOutcome>> run_calendar_helper(std::string name, nlohmann::json arguments) = 0;
  virtual Task<std::optional<ToolOutcome>> run_drive_helper(std::string name, nlohmann::json arguments) = 0;
};

// The stack over the registry, the token store and the executor of `services`.
std::shared_ptr<GoogleStack> make_google_stack(std::shared_ptr<const integrations::google::GoogleApiServices> services);

// The three tools. `tavrin.list_tools` lists the services (with `service`, the operations of one);
// `tavrin.schema` describes one operation's input; `tavrin.execute` runs one.
Task<ToolOutcome> google_list_tools(GoogleStack& stack, nlohmann::json arguments);
Task<ToolOutcome> google_schema(GoogleStack& stack, nlohmann::json arguments);
Task<ToolOutcome> google_execute(GoogleStack& stack, nlohmann::json arguments);

}  // namespace tavrin::mcp
