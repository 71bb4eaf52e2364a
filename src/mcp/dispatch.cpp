#include "mcp/dispatch.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/google_stack.hpp"
#include "mcp/integration_call.hpp"
#include "mcp/scheduled_tools.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/web_tools.hpp"
#include "mcp/workflow_tools.hpp"
#include "mcp_memory/memory_call.hpp"

namespace tavrin::mcp {

namespace {

namespace google = integrations::google;

constexpr std::string_view kComputerPrefix = "computer.";

Task<ToolOutcome> computer_handler(ToolEnv env, std::string name, nlohmann::json arguments) {
  if (!env.computer_use) co_return fail("Computer Use is unavailable");
  co_return co_await env.computer_use->broker_call(current_session_key(env), std::move(name), std::move(arguments));
}

Task<ToolOutcome> memory_handler(ToolEnv env, std::string name, nlohmann::json arguments) {
  co_return co_await mcp_memory::call_memory_tool(std::move(name), std::move(arguments), env.bridge_port,
                                                  std::move(env.database));
}

Task<ToolOutcome> integration_handler(ToolEnv env, std::string name, nlohmann::json arguments) {
  co_return co_await call_integration_bridge(std::move(name), std::move(arguments), std::move(env.database),
                                             std::move(env.bridge_tasks));
}

Task<ToolOutcome> scheduled_list_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await scheduled_list_tool(std::move(env.database), std::move(arguments), std::move(env.schedule_rules));
}
Task<ToolOutcome> scheduled_create_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await scheduled_create_tool(std::move(env.database), std::move(arguments), env.clock,
                                           std::move(env.schedule_rules), database::app::ui_locale_code(env.ui_locale));
}
Task<ToolOutcome> scheduled_delete_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await scheduled_delete_tool(std::move(env.database), std::move(arguments), env.clock,
                                           std::move(env.schedule_rules), std::move(env.computer_use),
                                           database::app::ui_locale_code(env.ui_locale));
}
Task<ToolOutcome> scheduled_set_enabled_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await scheduled_set_enabled_tool(std::move(env.database), std::move(arguments), env.clock,
                                                std::move(env.schedule_rules),
                                                database::app::ui_locale_code(env.ui_locale));
}

// The stand-in of a process without Google services: helper schemas still answer, nothing else loads.
class NoGoogleStack final : public GoogleStack {
 public:
  Task<Result<std::shared_ptr<const google::RestDescription>>> load_google_service(std::string) override {
    co_return missing();
  }
  Task<Result<std::optional<std::string>>> load_stored_google_token(std::string) override { co_return missing(); }
  Result<std::filesystem::path> discovery_cache_dir() override { return missing(); }
  Task<Result<google::RestDescription>> load_discovery_document(std::string, std::string,
                                                                std::filesystem::path) override {
    co_return missing();
  }
  Result<nlohmann::json> method_schema(const google::RestDescription&, const DiscoveryMethodName&) override {
    return missing();
  }
  Task<ToolOutcome> execute_google_method(DiscoveryMethodName, nlohmann::json) override { co_return missing(); }
  Task<std::optional<ToolOutcome>> run_gmail_helper(std::string, nlohmann::json) override { co_return missing(); }
  Task<std::optional<ToolOutcome>> run_calendar_helper(std::string, nlohmann::json) override { co_return missing(); }
  Task<std::optional<ToolOutcome>> run_drive_helper(std::string, nlohmann::json) override { co_return missing(); }

 private:
  static std::unexpected<Error> missing() { return fail(std::string("Google Workspace is not set up in this process")); }
};

std::shared_ptr<GoogleStack> google_stack_of(const ToolEnv& env) {
  return env.google ? env.google : std::make_shared<NoGoogleStack>();
}

Task<ToolOutcome> google_list_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  auto stack = google_stack_of(env);
  co_return co_await google_list_tools(*stack, std::move(arguments));
}
Task<ToolOutcome> google_schema_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  auto stack = google_stack_of(env);
  co_return co_await google_schema(*stack, std::move(arguments));
}
Task<ToolOutcome> google_execute_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  auto stack = google_stack_of(env);
  co_return co_await google_execute(*stack, std::move(arguments));
}

Task<ToolOutcome> web_search_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await web_search_tool(std::move(env.model_road), std::move(arguments),
                                     web::search_network_from_environment(env.ca_files));
}
Task<ToolOutcome> web_extract_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await web_extract_tool(std::move(arguments), {}, std::move(env.ca_files));
}
Task<ToolOutcome> http_get_handler(ToolEnv env, std::string, nlohmann::json arguments) {
  co_return co_await http_get_tool(std::move(arguments), {}, std::move(env.ca_files));
}

constexpr std::array kRoutes = std::to_array<ToolRoute>({
    {kComputerPrefix, computer_handler, {}},
    {"http.get", http_get_handler, {}},
    {"web_search", web_search_handler, {}},
    {"web_extract", web_extract_handler, {}},
    {"tavrin.list_tools", google_list_handler, {}},
    {"tavrin.schema", google_schema_handler, {}},
    {"tavrin.execute", google_execute_handler, {}},
    {"integrations.list", integration_handler, {}},
    {"integrations.schema", integration_handler, {}},
    {"integrations.call", integration_handler, {}},
    {"scheduled.list", scheduled_list_handler, {}},
    {"scheduled.create", scheduled_create_handler, {}},
    {"scheduled.delete", scheduled_delete_handler, {}},
    {"scheduled.set_enabled", scheduled_set_enabled_handler, {}},
    {"tavrin_sync", memory_handler, {}},
    {"tavrin_recall", memory_handler, {}},
    {"tavrin_ingest", memory_handler, {}},
    {"tavrin_log_get", memory_handler, {}},
    {"tavrin_meetings", memory_handler, {}},
    {"tavrin_page_get", memory_handler, {}},
    {"tavrin_page_put", memory_handler, {}},
    {"tavrin_radar_todo", memory_handler, {}},
    {"tavrin_radar_todos", memory_handler, {}},
    {"tavrin_radar_search", memory_handler, {}},
    {"tavrin_radar_thread", memory_handler, {}},
    {"tavrin_radar_agenda", memory_handler, {}},
    {"tavrin_recall_screen", memory_handler, {}},
    {"tavrin_radar_changes", memory_handler, {}},
    {"tavrin_radar_threads", memory_handler, {}},
    {"tavrin_digest_cursor_get", memory_handler, {}},
    {"tavrin_digest_cursor_put", memory_handler, {}},
});

}  // namespace

std::string unknown_tool_text(std::string_view name) { return "Unknown tool: " + std::string(name); }

std::span<const ToolRoute> tool_routes() { return kRoutes; }

const ToolRoute* find_tool_route(std::string_view name) {
  if (name.starts_with(kComputerPrefix)) return &kRoutes.front();
  for (const ToolRoute& route : std::span(kRoutes).subspan(1)) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

bool tool_has_handler(std::string_view name) {
  if (name.starts_with("cua.")) return is_cua_tool_name(name);
  const ToolRoute* route = find_tool_route(name);
  return route != nullptr && route->handler != nullptr;
}

Task<ToolOutcome> dispatch_tool_call(ToolEnv env, std::string name, nlohmann::json arguments) {
  const ToolRoute* route = find_tool_route(name);
  if (route == nullptr || route->handler == nullptr) co_return fail(unknown_tool_text(name));
  co_return co_await route->handler(std::move(env), std::move(name), std::move(arguments));
}

}  // namespace tavrin::mcp
