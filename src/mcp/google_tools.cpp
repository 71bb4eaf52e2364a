#include "mcp/google_tools.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::mcp {
namespace {

using nlohmann::json;

struct HelperProperty {
  const char* name;
  const char* type;  // "array" means an array of strings
};

// Helper schemas carry no property descriptions and no additionalProperties; `required` only when something is.
json helper_schema(std::initializer_list<HelperProperty> properties, std::initializer_list<const char*> required = {}) {
  json listed = json::object();
  for (const HelperProperty& property : properties) {
    json type{{"type", property.type}};
    if (std::string_view(property.type) == "array") type["items"] = json{{"type", "string"}};
    listed[property.name] = std::move(type);
  }
  json schema{{"type", "object"}, {"properties", std::move(listed)}};
  if (required.size() != 0) {
    json names = json::array();
    for (const char* name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

json gmail_triage_schema() { return helper_schema({{"query", "string"}, {"max_results", "integer"}}); }

json gmail_read_schema() { return helper_schema({{"message_id", "string"}}, {"message_id"}); }

json gmail_send_schema() {
  return helper_schema({{"from", "string"},
                        {"to", "string"},
                        {"subject", "string"},
                        {"body", "string"},
                        {"cc", "string"},
                        {"bcc", "string"}},
                       {"to", "subject", "body"});
}

json gmail_reply_schema() {
  return helper_schema({{"message_id", "string"}, {"body", "string"}}, {"message_id", "body"});
}

json gmail_reply_all_schema() {
  return helper_schema(
      {{"message_id", "string"}, {"body", "string"}, {"cc", "string"}, {"bcc", "string"}, {"remove", "string"}},
      {"message_id", "body"});
}

json gmail_forward_schema() {
  return helper_schema({{"message_id", "string"}, {"to", "string"}, {"body", "string"}}, {"message_id", "to"});
}

// label_ids is one comma-separated text, not an array.
json gmail_watch_schema() {
  return helper_schema({{"query", "string"},
                        {"label_ids", "string"},
                        {"poll_interval_secs", "integer"},
                        {"timeout_secs", "integer"},
                        {"max_results", "integer"}});
}

json calendar_agenda_schema() { return helper_schema({{"days", "integer"}, {"calendar_id", "string"}}); }

json calendar_insert_schema() {
  return helper_schema({{"calendar_id", "string"},
                        {"summary", "string"},
                        {"start", "string"},
                        {"end", "string"},
                        {"description", "string"},
                        {"location", "string"},
                        {"attendees", "array"},
                        {"meet", "boolean"}},
                       {"summary", "start", "end"});
}

json drive_upload_schema() {
  return helper_schema({{"file_path", "string"}, {"parent", "string"}, {"name", "string"}}, {"file_path"});
}

std::string helper_prefix(std::string_view service) {
  std::string prefix(service);
  prefix += ".+";
  return prefix;
}

void collect_methods(std::string_view service, const std::map<std::string, RestResource>& resources,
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

json GoogleHelper::input_schema() const { return build_input_schema(); }

std::vector<GoogleHelper> google_helper_registry() {
  return {
      {"gmail.+triage",
       "Show unread inbox summary: sender, subject, date, snippet for each message. Use a Gmail search query to "
       "filter (default: is:unread).",
       gmail_triage_schema},
      {"gmail.+read", "Read a message by ID and extract the readable body and main headers.", gmail_read_schema},
      {"gmail.+send", "Send a plain-text email with optional from, cc, and bcc.", gmail_send_schema},
      {"gmail.+reply", "Reply to a message and preserve threading headers automatically.", gmail_reply_schema},
      {"gmail.+reply-all", "Reply to all recipients on a thread with optional recipient exclusions.",
       gmail_reply_all_schema},
      {"gmail.+forward", "Forward a Gmail message to new recipients.", gmail_forward_schema},
      {"gmail.+watch", "Poll for new Gmail messages over a bounded window.", gmail_watch_schema},
      {"calendar.+agenda", "Show upcoming events across calendars.", calendar_agenda_schema},
      {"calendar.+insert", "Create a new calendar event with optional attendees and Meet link.",
       calendar_insert_schema},
      {"drive.+upload", "Upload a local file to Google Drive.", drive_upload_schema},
  };
}

std::optional<GoogleHelper> find_google_helper(std::string_view name) {
  for (GoogleHelper& helper : google_helper_registry())
    if (helper.name == name) return std::move(helper);
  return std::nullopt;
}

std::vector<DiscoveryMethodEntry> list_discovery_methods(std::string_view service, const RestDescription& document) {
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

json google_service_operations(std::string_view service, const RestDescription& document) {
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
