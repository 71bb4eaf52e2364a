#include "mcp/tool_results.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/models.hpp"
#include "mcp/schedule_rules.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 17> kReadOnlyTools = {
    "tavrin.schema",        "tavrin.list_tools",       "scheduled.list",      "integrations.list",
    "integrations.schema",  "tavrin_recall",           "tavrin_recall_screen", "tavrin_log_get",
    "tavrin_meetings",      "tavrin_page_get",         "tavrin_digest_cursor_get", "tavrin_radar_search",
    "tavrin_radar_thread",  "tavrin_radar_threads",    "tavrin_radar_agenda", "tavrin_radar_changes",
    "tavrin_radar_todos"};

std::optional<json> screenshot_image(const json& result) {
  if (!result.is_object()) return std::nullopt;
  auto shot = result.find("screenshot");
  if (shot == result.end() || !shot->is_object()) return std::nullopt;
  auto path = shot->find("path");
  if (path == shot->end() || !path->is_string()) return std::nullopt;
  // A path that names a folder, a pipe or a device, or a failed read, only costs the image: the call is
  // still answered, and no reader waits on a pipe.
  Result<std::string> bytes = read_file(path->get<std::string>());
  if (!bytes) return std::nullopt;
  std::string mime = "image/jpeg";
  if (auto it = shot->find("mimeType"); it != shot->end() && it->is_string()) mime = it->get<std::string>();
  ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return json{{"type", "image"}, {"data", base64_encode(view)}, {"mimeType", std::move(mime)}};
}

// Whole-second RFC 3339 in UTC; none outside years 0 to 9999.
json timestamp_or_null(const std::optional<std::int64_t>& epoch_ms) {
  if (!epoch_ms) return nullptr;
  constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  if (*epoch_ms < kFirst || *epoch_ms > kLast) return nullptr;
  std::int64_t whole = *epoch_ms - (((*epoch_ms % 1000) + 1000) % 1000);
  return format_rfc3339(whole, 0);
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A signed 64-bit decimal: optional sign, then digits only.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace

bool is_read_only_tool(std::string_view name) {
  for (std::string_view tool : kReadOnlyTools) {
    if (tool == name) return true;
  }
  return false;
}

json tool_result_content(std::string_view tool_name, const json& result) {
  std::string text;
  if (result.is_string()) {
    text = result.get<std::string>();
  } else {
    try {
      text = result.dump(2);
    } catch (const json::exception&) {
      text.clear();
    }
  }
  json content = json::array({json{{"type", "text"}, {"text", std::move(text)}}});
  if (tool_name == "computer.observe") {
    if (std::optional<json> image = screenshot_image(result)) content.push_back(std::move(*image));
  }
  json out = {{"content", std::move(content)}};
  if (result.is_object()) out["structuredContent"] = result;
  return out;
}

json scheduled_task_json(const database::app::ScheduledTask& task, const TaskScheduleRules& rules) {
  return json{{"id", task.id},
              {"title", rules.display_title(task)},
              {"prompt", task.prompt},
              {"schedule", rules.describe_schedule(task)},
              {"timezone", task.timezone},
              {"delivery", task.delivery},
              {"notify", task.notify},
              {"enabled", task.enabled},
              {"nextRunAt", timestamp_or_null(task.next_run_at)},
              {"lastRunAt", timestamp_or_null(task.last_run_at)},
              {"lastRunStatus", optional_text(task.last_run_status)},
              {"lastError", optional_text(task.last_error)}};
}

Result<std::int64_t> parse_time_of_day(std::string_view text) {
  const std::string whole(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return fail("invalid time " + whole + ": expected HH:MM (24-hour)");
  }
  std::optional<std::int64_t> hours = parse_signed_decimal(trim_unicode_space(text.substr(0, colon)));
  std::optional<std::int64_t> minutes = parse_signed_decimal(trim_unicode_space(text.substr(colon + 1)));
  if (!hours || !minutes) return fail("invalid time " + whole);
  if (*hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) {
    return fail("invalid time " + whole + ": hours 0-23, minutes 0-59");
  }
  return *hours * 60 + *minutes;
}

std::int64_t now_unix_millis(const tavrin::Clock& clock) { return static_cast<std::int64_t>(unix_millis(clock.system_now())); }

}  // namespace tavrin::mcp
