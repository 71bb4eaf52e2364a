#include "mcp/catalog.hpp"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"
#include "integrations/managed_providers.hpp"
#include "mcp/computer_tools.hpp"
#include "mcp/cua_tools.hpp"
#include "mcp_memory/memory_call.hpp"
#include "mcp_memory/memory_tools.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;

json catalog_property(std::string_view type, std::string_view description = {}) {
  json property = {{"type", type}};
  if (!description.empty()) property["description"] = description;
  return property;
}

json catalog_enum(std::string_view type, std::initializer_list<std::string_view> values, std::string_view description) {
  json property = catalog_property(type, description);
  json list = json::array();
  for (std::string_view value : values) list.push_back(value);
  property["enum"] = std::move(list);
  return property;
}

struct SchemaShape {
  std::initializer_list<std::string_view> required = {};
  bool closed = false;  // additionalProperties false
};

json catalog_schema(json properties, SchemaShape shape = {}) {
  json schema = object_schema(std::move(properties), shape.required);
  if (shape.closed) schema["additionalProperties"] = false;
  return schema;
}

void add_general_tools(std::vector<ToolDefinition>& tools) {
  tools.push_back(
      {"tavrin.list_tools",
       "Discover Gmail, Google Calendar, and Google Drive through Tavrin. Provide service to list its operations. "
       "Omit service to list saved configuration: connected means credentials are configured, not proof of live "
       "authorization. Use tavrin.execute for the requested operation to establish live access. Separate gws or "
       "himalaya credentials are not required.",
       catalog_schema({{"service", catalog_property("string", "Service alias (e.g. 'gmail', 'calendar', 'drive'). Omit "
                                                              "to list all services.")}})});
  tools.push_back(
      {"tavrin.schema",
       "Inspect the full schema of an API method or helper: parameters, request body, response shape, scopes, and "
       "HTTP details.",
       catalog_schema({{"method", catalog_property("string", "Method ID (e.g. 'gmail.users.messages.list') or helper "
                                                             "name (e.g. 'gmail.+send').")}},
                      {.required = {"method"}})});
  tools.push_back(
      {"tavrin.execute",
       "Read and act on Gmail, Google Calendar, and Google Drive using Tavrin's Google connection. Execute a "
       "Discovery API method (service.resource.method) or workflow helper (service.+helper), such as gmail.+triage "
       "for email or calendar.+agenda for upcoming events. Inspect arguments with tavrin.schema. Tavrin handles OAuth "
       "and token refresh.",
       catalog_schema(
           {{"method", catalog_property("string", "Operation name: Discovery method (e.g. 'gmail.users.messages.list') "
                                                  "or helper (e.g. 'gmail.+send')")},
            {"params", catalog_property("object", "Path/query parameters for Discovery methods")},
            {"json", catalog_property("object", "Request body for POST/PUT/PATCH Discovery methods")},
            {"paginate",
             catalog_property("boolean", "Auto-paginate through all result pages for Discovery methods (default: false)")},
            {"max_pages",
             catalog_property("integer", "Max pages to fetch when paginating Discovery methods (default: 10)")},
            {"args", catalog_property("object", "Helper-specific arguments when method is a helper name (use "
                                                "tavrin.schema to inspect)")}},
           {.required = {"method"}})});
  tools.push_back({"web_search",
                   "Search the web and return ranked results (title, URL, snippet). Use for current information, "
                   "documentation lookups, or fact-checking.",
                   catalog_schema({{"query", catalog_property("string", "The search query.")},
                                   {"count", catalog_property("integer", "Number of results to return (1-10, default 5).")}},
                                  {.required = {"query"}})});
  tools.push_back(
      {"web_extract",
       "Fetch a URL and extract readable HTML, JSON, plain text, or PDF text. Images are saved locally for a vision "
       "tool. Long text returns a partial preview and a local path to the full extraction; read the remaining content "
       "with file or shell tools. PDFs without extractable text return an error and require another reader or OCR.",
       catalog_schema({{"url", catalog_property("string", "The URL to fetch and extract.")}}, {.required = {"url"}})});
  tools.push_back(
      {"scheduled.list",
       "List the user's scheduled tasks from the Tavrin app's Scheduled pane: recurring prompts the app itself runs on "
       "a schedule and delivers to a new chat or Telegram. Use this whenever the user asks what scheduled tasks, "
       "recurring automations, or standing reminders they have \u2014 tasks created in the app UI only appear here.",
       catalog_schema(json::object())});
  tools.push_back(
      {"scheduled.create",
       "Create a scheduled task in the Tavrin app's Scheduled pane. The app runs the prompt on the schedule (even "
       "after this conversation ends) with full memory tools, shows it in the app UI, and delivers each result to a "
       "new chat or Telegram.",
       catalog_schema(
           {{"prompt", catalog_property("string", "What the agent should do on each run.")},
            {"title", catalog_property("string", "Optional short display title.")},
            {"repeat", catalog_enum("string", {"hourly", "daily", "weekdays", "weekly", "custom"},
                                    "Repeat kind. Default daily.")},
            {"time", catalog_property("string", "Local time of day, HH:MM 24-hour, for daily/weekdays/weekly. Default "
                                                "09:00.")},
            {"minute", catalog_property("integer", "Minute of the hour (0-59) for hourly. Default 0.")},
            {"days_of_week", [] {
               json property = catalog_property("array", "For weekly: days 0-6, Sunday=0.");
               property["items"] = catalog_property("integer");
               return property;
             }()},
            {"cron", catalog_property("string", "5-field cron expression for repeat=custom. Occurrences must be at "
                                                "least 15 minutes apart.")},
            {"delivery", catalog_enum("string", {"new_chat", "telegram"}, "Where results go. Default new_chat.")},
            {"notify", catalog_property("boolean", "Show an OS notification when a run completes. Default true.")},
            {"timezone", catalog_property("string", "IANA timezone for the schedule. Defaults to this machine's "
                                                    "timezone.")}},
           {.required = {"prompt"}})});
  tools.push_back({"scheduled.set_enabled",
                   "Pause (enabled=false) or resume (enabled=true) a scheduled task from the Tavrin Scheduled pane. "
                   "Resuming schedules the next future occurrence; missed runs are never back-filled.",
                   catalog_schema({{"id", catalog_property("string", "Task id from scheduled.list.")},
                                   {"enabled", catalog_property("boolean")}},
                                  {.required = {"id", "enabled"}})});
  tools.push_back({"scheduled.delete",
                   "Permanently delete a scheduled task from the Tavrin Scheduled pane. Chats it already produced are "
                   "kept. Confirm with the user before deleting.",
                   catalog_schema({{"id", catalog_property("string", "Task id from scheduled.list.")}},
                                  {.required = {"id"}})});
}

void add_integration_tools(std::vector<ToolDefinition>& tools) {
  tools.push_back(
      {"integrations.list", integrations_list_description(),
       catalog_schema({{"connection_id", catalog_property("string", "Omit to list connections; supply an ID to list its "
                                                                    "tools.")},
                       {"include_schemas",
                        catalog_property("boolean", "With a connection_id, also return every tool's input schema, so a "
                                                    "separate integrations.schema call per tool is unnecessary.")}},
                      {.closed = true})});
  tools.push_back({"integrations.schema",
                   "Inspect a remote integration tool's full input schema and annotations before calling it. Skip it "
                   "when include_schemas already returned the schema, or when this conversation already showed it.",
                   catalog_schema({{"connection_id", catalog_property("string")}, {"tool", catalog_property("string")}},
                                  {.required = {"connection_id", "tool"}, .closed = true})});
  tools.push_back({"integrations.call",
                   "Call a tool on an Tavrin-managed connection. Inspect its schema first, pass the intended connection "
                   "ID, and confirm user intent before mutations. A timeout or cancellation does not prove a submitted "
                   "action failed; check before retrying.",
                   catalog_schema({{"connection_id", catalog_property("string")},
                                   {"tool", catalog_property("string")},
                                   {"arguments", catalog_property("object")}},
                                  {.required = {"connection_id", "tool"}, .closed = true})});
}

std::string text_member(const json& definition, const char* key) {
  if (!definition.is_object()) return {};
  auto it = definition.find(key);
  return it != definition.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string integrations_list_description() {
  std::string text = "Discover Tavrin-managed connections (available services: ";
  bool first = true;
  for (const std::string& name : integrations::offered_provider_names()) {
    if (!first) text += ", ";
    text += name;
    first = false;
  }
  text +=
      "), or list remote tools for a connection. Connections belong to the app owner and are shared across harnesses. "
      "Use the immutable connection ID to select an account. The connection list and each connection's tool list stay "
      "valid for the whole conversation: call this once, not again before every request. List again only if a status "
      "changed or the user just connected a service.";
  return text;
}

std::vector<ToolDefinition> catalog_entries_from_json(const json& definitions) {
  std::vector<ToolDefinition> catalog;
  if (!definitions.is_array()) return catalog;
  for (const json& definition : definitions) {
    json schema;  // null when absent
    if (definition.is_object()) {
      if (auto it = definition.find("inputSchema"); it != definition.end()) schema = *it;
    }
    catalog.push_back({text_member(definition, "name"), text_member(definition, "description"), std::move(schema)});
  }
  return catalog;
}

std::vector<ToolDefinition> build_tool_catalog() {
  std::vector<ToolDefinition> tools;
  add_general_tools(tools);
  add_integration_tools(tools);
  for (ToolDefinition& tool : computer_tool_definitions()) tools.push_back(std::move(tool));
  for (ToolDefinition& tool : cua_tool_definitions()) tools.push_back(std::move(tool));
  if (mcp_memory::bridge_port_from_env()) {
    for (ToolDefinition& tool : catalog_entries_from_json(mcp_memory::memory_tool_catalog())) {
      tools.push_back(std::move(tool));
    }
  }
  return tools;
}

bool is_listed_tool(std::string_view name) {
  for (const ToolDefinition& tool : build_tool_catalog()) {
    if (tool.name == name) return true;
  }
  return false;
}

bool is_own_mcp_tool(std::string_view name) {
  if (mcp_memory::is_memory_tool(name)) return true;
  return is_listed_tool(name);
}

}  // namespace tavrin::mcp
