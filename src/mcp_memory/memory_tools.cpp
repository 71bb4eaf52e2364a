#include "mcp_memory/memory_tools.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"

namespace tavrin::mcp_memory {

namespace {

using nlohmann::json;

constexpr std::string_view kPageSlugGuidance =
    "Use a slug from an `tavrin_recall` hit that has a `page_id`, one returned by `tavrin_page_put`, or `index` "
    "(the catalog); `raw-log:` hits are not pages. Never guess a slug.";

json memory_range_values() { return json::array({"today", "yesterday", "last_24h", "last_7d", "this_week"}); }

json typed(std::string_view type, std::string_view description = {}) {
  json property = {{"type", type}};
  if (!description.empty()) property["description"] = description;
  return property;
}

json with(json property, std::string_view key, json value) {
  property[std::string(key)] = std::move(value);
  return property;
}


json memory_tool_definition(std::string_view name, std::string description, json schema) {
  return {{"name", name}, {"description", std::move(description)}, {"inputSchema", std::move(schema)}};
}

}  // namespace

std::string_view page_slug_guidance() { return kPageSlugGuidance; }

std::optional<std::uint16_t> bridge_port_from_env() {
  const char* raw = std::getenv("TAVRIN_BRIDGE_PORT");
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

json memory_tool_catalog() {
  json tools = json::array();
  auto add = [&tools](std::string_view name, std::string description, json schema) {
    tools.push_back(memory_tool_definition(name, std::move(description), std::move(schema)));
  };
  add("tavrin_recall",
      "Search the user's long-term memory (notes, past conversations, saved pages). Use this whenever the user "
      "refers to something from before, asks what was decided, or when personal context would change the answer.",
      object_schema({{"query", typed("string", "What to look for.")},
                     {"limit", with(typed("integer", "Max results (1-50)."), "default", 10)}},
                    {"query"}));
  add("tavrin_recall_screen",
      "Search what the user has seen on screen (captured activity). Use for questions about what they were looking "
      "at or working on.",
      object_schema({{"query", typed("string")},
                     {"range", with(typed("string", "A time window resolved against the device's local time."), "enum",
                                    memory_range_values())},
                     {"apps", with(typed("array"), "items", typed("string"))},
                     {"limit", with(typed("integer"), "default", 10)}},
                    {"query"}));
  add("tavrin_meetings", "List recorded meetings and their transcripts in a time window.",
      object_schema({{"range", with(typed("string"), "enum", memory_range_values())},
                     {"limit", with(typed("integer"), "default", 10)}}));
  add("tavrin_ingest", "Append a durable note to the user's memory. Use when they ask you to remember something.",
      object_schema({{"text", typed("string")}, {"source", typed("string")}, {"kind", typed("string")}}, {"text"}));
  add("tavrin_page_get", "Read a memory wiki page by slug. " + std::string(kPageSlugGuidance),
      object_schema({{"slug", typed("string")}}, {"slug"}));
  add("tavrin_page_put", "Create or update a memory wiki page.",
      object_schema({{"slug", typed("string")},
                     {"compiled", typed("string", "Markdown body.")},
                     {"title", typed("string")},
                     {"kind", typed("string")},
                     {"frontmatter", typed("object")}},
                    {"slug", "compiled"}));
  add("tavrin_sync", "Force a memory index sync. Rarely needed; the vault syncs on its own.",
      object_schema(json::object()));
  add("tavrin_log_get",
      "Read permanent raw memory events strictly newer than a timestamp. Use only while running the tavrin-memory "
      "digest skill.",
      object_schema({{"since", typed("string", "Exclusive RFC 3339 lower bound.")},
                     {"limit", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 500}}}},
                    {"since"}));
  add("tavrin_digest_cursor_get", "Read the durable high-water timestamp for the tavrin-memory digest job.",
      object_schema(json::object()));
  add("tavrin_digest_cursor_put",
      "Advance the durable tavrin-memory digest high-water timestamp after every fetched event has been processed "
      "successfully.",
      object_schema({{"last_ts", typed("string", "RFC 3339 timestamp returned as next_cursor by tavrin_log_get.")}},
                    {"last_ts"}));
  add("tavrin_radar_search",
      "Search the local Radar cache of the last 14 days of Gmail and Google Calendar. Use for 'did Nimsa reply', "
      "'what's on my calendar', or finding a recent email or event without a live Google call. For send / create "
      "event / other live Gmail or Calendar actions use `tavrin.execute`.",
      object_schema({{"query", typed("string")}, {"limit", typed("integer")}}, {"query"}));
  add("tavrin_radar_changes",
      "List what changed in the local Radar 14-day Gmail and Calendar cache (added/updated/removed). Use to answer "
      "'what changed since this morning' from the cache. Pass `range` (resolved on the device against local time); "
      "use `since` epoch milliseconds only when `range` cannot express it. For live Gmail or Calendar actions use "
      "`tavrin.execute`.",
      object_schema(
          {{"range", with(typed("string", "Lower bound resolved against the device's local time; since_this_morning "
                                          "is the start of today. Prefer this over `since`."),
                          "enum", json::array({"since_this_morning", "last_24h", "last_7d", "this_week"}))},
           {"since", typed("integer", "Epoch milliseconds lower bound. Overrides `range`.")},
           {"before", typed("string", "The opaque nextCursor from the previous page; pass it back unchanged.")},
           {"limit", typed("integer")},
           {"kind", with(typed("string"), "enum", json::array({"message", "event"}))}}));
  add("tavrin_radar_thread",
      "Fetch one Gmail thread from the local Radar 14-day cache, oldest first, including bodies. For sending a reply "
      "use `tavrin.execute`.",
      object_schema({{"threadId", typed("string")}}, {"threadId"}));
  add("tavrin_radar_threads",
      "List Gmail threads from the local Radar 14-day cache, newest activity first. Each result is a thread summary "
      "(latest message, counts, participants), not a full thread. Use `tavrin_radar_thread` to read bodies. For "
      "send / other live Gmail actions use `tavrin.execute`.",
      object_schema({{"query", typed("string", "Match threads that have any message hitting this search.")},
                     {"before", typed("string", "The opaque nextCursor from the previous page; pass it back unchanged.")},
                     {"limit", typed("integer")},
                     {"hideListMail", typed("boolean", "Drop threads where every message is list mail.")}}));
  add("tavrin_radar_agenda",
      "List cached Google Calendar events from Radar's 14-day window (14 days back to 14 days forward). Pass `range` "
      "(resolved on the device against local time) instead of computing timestamps; use `from`/`to` epoch "
      "milliseconds only for a window `range` cannot express. For creating or editing events use `tavrin.execute`.",
      object_schema(
          {{"range", with(typed("string", "A calendar window resolved against the device's local time. Prefer this "
                                          "over `from`/`to`."),
                          "enum", json::array({"today", "tomorrow", "yesterday", "next_7d", "last_7d", "this_week"}))},
           {"from", typed("integer", "Epoch milliseconds lower bound. Overrides `range`.")},
           {"to", typed("integer", "Epoch milliseconds upper bound. Overrides `range`.")}}));
  add("tavrin_radar_todos",
      "List the user's local Radar to-do suggestions and tasks. These come from the cached email and calendar "
      "window, plus to-dos the user created manually. This tool only reads them.",
      object_schema({{"statuses", with(typed("array"), "items",
                                       with(typed("string"), "enum",
                                            json::array({"suggested", "accepted", "done", "dismissed", "expired"})))},
                     {"limit", typed("integer")}}));
  add("tavrin_radar_todo",
      "Mutate the user's local Radar to-do suggestions and tasks. Create or update a task, or accept, dismiss, "
      "finish, reopen, snooze, unsnooze, or delete a Radar to-do. Confirm intent with the user before `delete`, "
      "which removes the row permanently.",
      object_schema(
          {{"action", with(typed("string"), "enum",
                           json::array({"create", "accept", "dismiss", "done", "undone", "snooze", "unsnooze", "delete",
                                        "update"}))},
           {"id", typed("string", "Required for every action except create.")},
           {"title", typed("string", "Required for create; optional replacement for update or accept.")},
           {"dueAt", typed("integer", "Epoch milliseconds due time.")},
           {"reason", with(typed("string", "Required for dismiss and only valid with dismiss. never_from_sender also "
                                           "mutes future suggestions from that sender."),
                           "enum", json::array({"not_a_task", "not_mine", "already_done", "never_from_sender"}))},
           {"snoozeUntil", typed("integer", "Required for snooze. Epoch milliseconds snooze time.")},
           {"clearDue", typed("boolean", "When accepting, drop the due date and clear the inferred-due flag.")}},
          {"action"}));
  return tools;
}

}  // namespace tavrin::mcp_memory
