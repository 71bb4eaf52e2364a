#include "mcp/google_tools.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "integrations/google/calendar.hpp"
#include "integrations/google/drive.hpp"
#include "integrations/google/gmail.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
namespace google = integrations::google;

std::string helper_prefix(std::string_view service) {
  std::string prefix(service);
  prefix += ".+";
  return prefix;
}

void collect_methods(std::string_view service, const std::map<std::string, google::RestResource>& resources,
                     std::vector<std::string>& path, std::vector<DiscoveryMethodEntry>& out) {
  // std::map iterates its keys in ascending byte order already.
  for (const auto& [resource_name, resource] : resources) {
    path.push_back(resource_name);
    std::string stem(service);
    for (const std::string& piece : path) {
      stem += '.';
      stem += piece;
    }
    for (const auto& [method_name, method] : resource.methods)
      out.push_back({stem + '.' + method_name, method.description.value_or(std::string())});
    collect_methods(service, resource.resources, path, out);
    path.pop_back();
  }
}

json operation_entry(const std::string& name, const char* kind, const std::string& description) {
  return json{{"name", name}, {"kind", kind}, {"description", description}};
}

}  // namespace

json GoogleHelper::input_schema() const { return *schema; }

std::vector<GoogleHelper> google_helper_registry() {
  std::vector<GoogleHelper> rows;
  using namespace integrations::google;
  for (auto* table : {gmail_helper_operations, calendar_helper_operations, drive_helper_operations}) {
    for (GoogleHelperOperation& operation : table())
      rows.push_back({std::move(operation.name), std::move(operation.description),
                      std::make_shared<const json>(std::move(operation.input_schema))});
  }
  return rows;
}

std::optional<GoogleHelper> find_google_helper(std::string_view name) {
  for (GoogleHelper& helper : google_helper_registry())
    if (helper.name == name) return std::move(helper);
  return std::nullopt;
}

std::vector<DiscoveryMethodEntry> list_discovery_methods(std::string_view service,
                                                         const google::RestDescription& document) {
  std::vector<DiscoveryMethodEntry> methods;
  std::vector<std::string> path;
  collect_methods(service, document.resources, path, methods);
  // The walk lists a resource's own methods before its nested ones, yet "users.watch" sorts after
  // "users.labels.list", and "a-b" sorts before "a." though "a" is walked first.
  std::sort(methods.begin(), methods.end(),
            [](const DiscoveryMethodEntry& a, const DiscoveryMethodEntry& b) { return a.id < b.id; });
  return methods;
}

void append_helper_tool_entries(json& entries, std::vector<GoogleHelper> rows, std::string_view service) {
  const std::string prefix = helper_prefix(service);
  for (GoogleHelper& helper : rows) {
    if (!helper.name.starts_with(prefix)) continue;
    entries.push_back(operation_entry(helper.name, "helper", helper.description));
  }
}

std::size_t count_helper_tools(const std::vector<GoogleHelper>& rows, std::string_view service) {
  const std::string prefix = helper_prefix(service);
  std::size_t count = 0;
  for (const GoogleHelper& helper : rows)
    if (helper.name.starts_with(prefix)) ++count;
  return count;
}

json method_operation_entries(const std::vector<DiscoveryMethodEntry>& methods) {
  json entries = json::array();
  for (const DiscoveryMethodEntry& method : methods)
    entries.push_back(operation_entry(method.id, "method", method.description));
  return entries;
}

namespace {

const std::string& entry_name(const json& entry) {
  static const std::string kNoName;
  if (entry.is_object()) {
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return kNoName;
}

}  // namespace

void insert_tool_entry_by_name(json& entries, std::size_t index) {
  while (index > 0 && entry_name(entries[index]) < entry_name(entries[index - 1])) {
    std::swap(entries[index], entries[index - 1]);
    --index;
  }
}

void sort_tool_entries_by_name(json& entries) {
  if (!entries.is_array()) return;
  for (std::size_t index = 1; index < entries.size(); ++index) insert_tool_entry_by_name(entries, index);
}

json google_service_operations(std::string_view service, const google::RestDescription& document) {
  json operations = method_operation_entries(list_discovery_methods(service, document));
  append_helper_tool_entries(operations, google_helper_registry(), service);
  sort_tool_entries_by_name(operations);
  return operations;
}

ToolOutcome describe_google_helper(std::string_view name) {
  std::optional<GoogleHelper> helper = find_google_helper(name);
  if (!helper) return fail("Unknown helper: " + std::string(name));
  return json{{"name", helper->name},
              {"type", "helper"},
              {"description", helper->description},
              {"inputSchema", helper->input_schema()}};
}

Result<DiscoveryMethodName> parse_discovery_method_name(std::string_view name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    pieces.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (const std::string& piece : pieces)
    if (!piece.empty() && piece.front() == '+')
      return fail("Helper tool '" + std::string(name) + "' is not a discovery-backed method");
  if (pieces.size() < 3)
    return fail("Discovery-backed Google tools must be service.resource.method: " + std::string(name));
  static const GoogleService kServices[] = {
      {"gmail", "v1", "Send, read, and manage email"},
      {"calendar", "v3", "Manage calendars and events"},
      {"drive", "v3", "Manage files, folders, and shared drives"},
  };
  for (const GoogleService& service : kServices) {
    if (service.name != pieces.front()) continue;
    DiscoveryMethodName parsed{service, {pieces.begin() + 1, pieces.end() - 1}, std::move(pieces.back())};
    return parsed;
  }
  return fail("Unknown Google Workspace service: " + pieces.front());
}

}  // namespace tavrin::mcp
