// The Google Workspace operations the `tavrin.` access tools list: the fixed registry of workflow helpers
// (`gmail.+send`, ...) with their descriptions and input schemas, and the Discovery methods of a service
// (`gmail.users.messages.list`, ...), merged into one list sorted by name.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "integrations/google/discovery.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

struct GoogleHelper {
  std::string name;  // service, ".+", helper word
  std::string description;
  std::shared_ptr<const nlohmann::json> schema;

  nlohmann::json input_schema() const;
};

// The ten helpers of the Gmail, Calendar and Drive tables, in that order; built afresh on each call.
std::vector<GoogleHelper> google_helper_registry();
// The helper of exactly that name.
std::optional<GoogleHelper> find_google_helper(std::string_view name);

struct DiscoveryMethodEntry {
  std::string id;           // service.resource[.resource...].method
  std::string description;  // empty when the document gives none
};

// Every method under the document's resources, at any depth, sorted by id. `service` is the name as the
// caller spells it in operation names. Methods at the document's top level are not listed.
std::vector<DiscoveryMethodEntry> list_discovery_methods(std::string_view service,
                                                         const integrations::google::RestDescription& document);

// Appends {"name", "kind": "helper", "description"} to the array `entries` for each row whose name starts
// with "<service>.+" (bytes, case kept), in row order; the other rows are dropped.
void append_helper_tool_entries(nlohmann::json& entries, std::vector<GoogleHelper> rows, std::string_view service);
// How many rows start with "<service>.+".
std::size_t count_helper_tools(const std::vector<GoogleHelper>& rows, std::string_view service);
// {"description", "kind": "method", "name": id} for each entry, in order.
nlohmann::json method_operation_entries(const std::vector<DiscoveryMethodEntry>& methods);
// Orders an array of entries by "name" in byte order, a missing or non-text name as the empty text; equal
// names keep their order. The insertion step moves entries[index] towards the front while its name is
// smaller than the one before it.
void sort_tool_entries_by_name(nlohmann::json& entries);
void insert_tool_entry_by_name(nlohmann::json& entries, std::size_t index);
// The service's method entries and helper entries as one sorted array.
nlohmann::json google_service_operations(std::string_view service,
                                         const integrations::google::RestDescription& document);

// What `tavrin.schema` answers for a helper name: {"description", "inputSchema", "name", "type": "helper"},
// or "Unknown helper: <name>".
ToolOutcome describe_google_helper(std::string_view name);

struct GoogleService {
  std::string name;  // also the API name
  std::string version;
  std::string description;
};

struct DiscoveryMethodName {
  GoogleService service;
  std::vector<std::string> resources;  // at least one
  std::string method;
};

// Splits a Discovery method name (`gmail.users.messages.list`) into service, resource path and method;
// refuses helper names, names of fewer than three pieces and services other than gmail, calendar and drive.
Result<DiscoveryMethodName> parse_discovery_method_name(std::string_view name);

}  // namespace tavrin::mcp
