#include "mcp_memory/memory_call.hpp"

#include <array>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/http_reason.hpp"
#include "core/json.hpp"
#include "database/app/secret_store.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "mcp_memory/memory_tools.hpp"

namespace tavrin::mcp_memory {

namespace {

using nlohmann::json;

struct MemoryToolRow {
  std::string_view name;
  MemoryRoute route;
  std::span<const std::string_view> ranges;  // empty: `range` is not looked at
  bool read_only;
};

constexpr std::string_view kCaptureRanges[] = {"today", "yesterday", "last_24h", "last_7d", "this_week"};
constexpr std::string_view kChangesRanges[] = {"since_this_morning", "last_24h", "last_7d", "this_week"};
constexpr std::string_view kAgendaRanges[] = {"today", "tomorrow", "yesterday", "next_7d", "last_7d", "this_week"};

const std::array<MemoryToolRow, 17>& memory_tools() {
  static const std::array<MemoryToolRow, 17> rows = {{
      {"tavrin_recall", {"POST", "/v1/memory/recall"}, {}, true},
      {"tavrin_recall_screen", {"POST", "/v1/memory/recall/capture"}, kCaptureRanges, true},
      {"tavrin_meetings", {"POST", "/v1/memory/recall/meetings"}, kCaptureRanges, true},
      {"tavrin_ingest", {"POST", "/v1/memory/ingest"}, {}, false},
      {"tavrin_page_get", {"POST", "/v1/memory/page/get"}, {}, true},
      {"tavrin_page_put", {"POST", "/v1/memory/page/put"}, {}, false},
      {"tavrin_sync", {"POST", "/v1/memory/sync"}, {}, false},
      {"tavrin_log_get", {"POST", "/v1/memory/log/get"}, {}, true},
      {"tavrin_digest_cursor_get", {"GET", "/v1/memory/digest/cursor"}, {}, true},
      {"tavrin_digest_cursor_put", {"PUT", "/v1/memory/digest/cursor"}, {}, false},
      {"tavrin_radar_search", {"POST", "/v1/memory/radar/search"}, {}, true},
      {"tavrin_radar_changes", {"POST", "/v1/memory/radar/changes"}, kChangesRanges, true},
      {"tavrin_radar_thread", {"POST", "/v1/memory/radar/thread"}, {}, true},
      {"tavrin_radar_threads", {"POST", "/v1/memory/radar/threads"}, {}, true},
      {"tavrin_radar_agenda", {"POST", "/v1/memory/radar/agenda"}, kAgendaRanges, true},
      {"tavrin_radar_todos", {"POST", "/v1/memory/radar/todos"}, {}, true},
      {"tavrin_radar_todo", {"POST", "/v1/memory/radar/todo"}, {}, false},
  }};
  return rows;
}

const MemoryToolRow* find_memory_tool(std::string_view name) {
  for (const MemoryToolRow& row : memory_tools()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

Status range_check(const MemoryToolRow& row, const json& arguments) {
  if (row.ranges.empty() || !arguments.is_object()) return {};
  auto range = arguments.find("range");
  if (range == arguments.end()) return {};
  if (range->is_string()) {
    for (std::string_view accepted : row.ranges) {
      if (range->get_ref<const std::string&>() == accepted) return {};
    }
  }
  std::string text = "Unsupported memory range. Use one of: ";
  bool first = true;
  for (std::string_view accepted : row.ranges) {
    if (!first) text += ", ";
    text += accepted;
    first = false;
  }
  return fail(std::move(text));
}

// The tool's row once its `range`, when it has a list, is one of the list.
Result<const MemoryToolRow*> checked_tool(std::string_view name, const json& arguments) {
  const MemoryToolRow* row = find_memory_tool(name);
  if (row == nullptr) return fail("unknown memory tool: " + std::string(name));
  TAVRIN_RETURN_IF_ERROR(range_check(*row, arguments));
  return row;
}

constexpr std::string_view kNoBridgePort =
    "Memory is unavailable: this MCP server was started without the Tavrin app running.";

std::optional<MemoryBridge> parse_descriptor(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  // The record's four values may also come as an array, in field order.
  if (parsed->is_array()) {
    if (parsed->size() != 4) return std::nullopt;
    json fields = json::object();
    const char* keys[] = {"version", "port", "secret", "ca_certificate"};
    for (std::size_t i = 0; i < 4; ++i) fields[keys[i]] = (*parsed)[i];
    *parsed = std::move(fields);
  }
  if (!parsed->is_object()) return std::nullopt;
  const json& value = *parsed;
  auto version = descriptor_number(value, "version", 255);
  auto port = descriptor_number(value, "port", 65535);
  auto secret = descriptor_text(value, "secret");
  auto ca = descriptor_text(value, "ca_certificate");
  if (!version || !port || !secret || !ca) return std::nullopt;
  return MemoryBridge{static_cast<std::uint32_t>(*version), static_cast<std::uint16_t>(*port), std::move(*secret),
                      std::move(*ca)};
}

Task<MemoryToolOutcome> call_with_store(const MemoryToolRow& tool, std::uint16_t port, json arguments,
                                        const database::app::SecretStore& store) {
  auto stored = co_await store.read_secret("memory.bridge");
  if (!stored) co_return fail(stored.error().what());
  if (!*stored) co_return fail("Memory bridge credentials are unavailable. Restart Tavrin.");
  std::optional<MemoryBridge> bridge = parse_descriptor(**stored);
  if (!bridge) co_return fail("Memory bridge credentials are invalid. Restart Tavrin.");
  if (bridge->version != 3 || bridge->port == 0 || bridge->port != port || bridge->secret.empty()) {
    co_return fail("Memory bridge changed. Restart the agent connection.");
  }
  auto answered = co_await call_memory_bridge(port, std::string(tool.route.method), std::string(tool.route.path),
                                              std::move(arguments), std::move(bridge->ca_certificate),
                                              std::move(bridge->secret));
  if (!answered) co_return fail(answered.error().what());
  if (answered->status < 200 || answered->status > 299) {
    co_return fail(memory_error_text(tool.name, answered->status, answered->body));
  }
  auto value = parse_json(answered->body);
  if (!value) co_return fail("memory returned invalid JSON: " + value.error().what());
  co_return std::move(*value);
}

}  // namespace

std::optional<std::uint64_t> descriptor_number(const json& descriptor, const char* key, std::uint64_t max) {
  auto it = descriptor.find(key);
  if (it == descriptor.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> descriptor_text(const json& descriptor, const char* key) {
  auto it = descriptor.find(key);
  if (it == descriptor.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_memory_tool(std::string_view name) { return find_memory_tool(name) != nullptr; }

Status check_memory_range(std::string_view name, const json& arguments) {
  const MemoryToolRow* row = find_memory_tool(name);
  if (row == nullptr) return {};
  return range_check(*row, arguments);
}

std::optional<MemoryRoute> memory_tool_route(std::string_view name) {
  const MemoryToolRow* row = find_memory_tool(name);
  if (row == nullptr) return std::nullopt;
  return row->route;
}

std::string memory_error_text(std::string_view tool, int status, std::string_view body) {
  const std::string code = std::to_string(status);
  const std::string status_text = code + " " + std::string(http_reason_phrase(status));
  if (tool == "tavrin_radar_todo" && (status == 400 || status == 404 || status == 409)) {
    auto parsed = parse_json(body);
    if (parsed && parsed->is_object()) {
      if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
        return "memory returned " + status_text + ": " + error->get<std::string>();
      }
    }
  }
  const MemoryToolRow* row = find_memory_tool(tool);
  if (row != nullptr && row->read_only) {
    if (status == 500) {
      return "memory is unavailable (HTTP 500). The memory store may need repair: tell the user to check Settings > "
             "System Status. Do not read Tavrin's data directories directly; continue without memory.";
    }
    if (status >= 501 && status <= 599) {
      return "memory is temporarily unavailable (HTTP " + code +
             "). Do not read Tavrin's data directories directly; continue without memory.";
    }
  }
  return "memory returned " + status_text;
}

Task<MemoryToolOutcome> call_memory_tool(std::string name, json arguments, std::optional<std::uint16_t> port,
                                         const database::app::SecretStore& store) {
  auto tool = checked_tool(name, arguments);
  if (!tool) co_return fail(std::move(tool).error());
  if (!port) co_return fail(std::string(kNoBridgePort));
  co_return co_await call_with_store(**tool, *port, std::move(arguments), store);
}

Task<MemoryToolOutcome> call_memory_tool(std::string name, json arguments, std::optional<std::uint16_t> port,
                                         Result<database::app::AppDatabase> database) {
  auto tool = checked_tool(name, arguments);
  if (!tool) co_return fail(std::move(tool).error());
  if (!port) co_return fail(std::string(kNoBridgePort));
  if (!database) co_return fail("could not open the app database: " + database.error().what());
  const database::app::AppSecretStore store(std::move(*database));
  co_return co_await call_with_store(**tool, *port, std::move(arguments), store);
}

}  // namespace tavrin::mcp_memory
