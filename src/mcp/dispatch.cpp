#include "mcp/dispatch.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace tavrin::mcp {

namespace {

struct DispatchTable {
  std::mutex mutex;
  std::array<ToolHandler, 6> families;
  CuaToolHandler cua;
};

DispatchTable& dispatch_table() {
  static DispatchTable table;
  return table;
}

constexpr std::array<std::string_view, 3> kGoogleTools = {"tavrin.list_tools", "tavrin.schema", "tavrin.execute"};
constexpr std::array<std::string_view, 2> kWebTools = {"web_search", "web_extract"};
constexpr std::array<std::string_view, 4> kScheduledTools = {"scheduled.list", "scheduled.create",
                                                            "scheduled.set_enabled", "scheduled.delete"};
constexpr std::array<std::string_view, 3> kIntegrationTools = {"integrations.list", "integrations.schema",
                                                              "integrations.call"};
constexpr std::array<std::string_view, 17> kMemoryTools = {
    "tavrin_recall",       "tavrin_recall_screen",     "tavrin_meetings",          "tavrin_ingest",
    "tavrin_page_get",     "tavrin_page_put",          "tavrin_sync",              "tavrin_log_get",
    "tavrin_digest_cursor_get", "tavrin_digest_cursor_put", "tavrin_radar_search", "tavrin_radar_changes",
    "tavrin_radar_thread", "tavrin_radar_threads",     "tavrin_radar_agenda",      "tavrin_radar_todos",
    "tavrin_radar_todo"};

template <std::size_t N>
bool names_contain(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

ToolOutcome unknown_tool(std::string_view name) { return std::unexpected("Unknown tool: " + std::string(name)); }

}  // namespace

std::optional<ToolFamily> tool_family(std::string_view name) {
  if (name.size() >= 9 && name.starts_with("computer.")) return ToolFamily::computer;
  if (names_contain(kGoogleTools, name)) return ToolFamily::google;
  if (names_contain(kWebTools, name)) return ToolFamily::web;
  if (names_contain(kScheduledTools, name)) return ToolFamily::scheduled;
  if (names_contain(kIntegrationTools, name)) return ToolFamily::integrations;
  if (names_contain(kMemoryTools, name)) return ToolFamily::memory;
  return std::nullopt;
}

ToolHandler set_tool_family_handler(ToolFamily family, ToolHandler handler) {
  DispatchTable& table = dispatch_table();
  std::lock_guard lock(table.mutex);
  return std::exchange(table.families[static_cast<std::size_t>(family)], std::move(handler));
}

CuaToolHandler set_cua_tool_handler(CuaToolHandler handler) {
  DispatchTable& table = dispatch_table();
  std::lock_guard lock(table.mutex);
  return std::exchange(table.cua, std::move(handler));
}

Task<ToolOutcome> dispatch_tool_call(std::string name, nlohmann::json arguments) {
  ToolHandler handler;
  if (std::optional<ToolFamily> family = tool_family(name)) {
    DispatchTable& table = dispatch_table();
    std::lock_guard lock(table.mutex);
    handler = table.families[static_cast<std::size_t>(*family)];
  }
  if (!handler) co_return unknown_tool(name);
  co_return co_await handler(std::move(name), std::move(arguments));
}

Task<ToolOutcome> handle_cua_tool(std::string name, nlohmann::json arguments, std::optional<CancellationSignal> signal) {
  CuaToolHandler handler;
  {
    DispatchTable& table = dispatch_table();
    std::lock_guard lock(table.mutex);
    handler = table.cua;
  }
  if (!handler) co_return unknown_tool(name);
  co_return co_await handler(std::move(name), std::move(arguments), std::move(signal));
}

}  // namespace tavrin::mcp
