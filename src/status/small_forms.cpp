#include "status/small_forms.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::status {
namespace {

using nlohmann::json;

json schema(std::initializer_list<std::pair<const char*, const char*>> properties,
            std::optional<std::vector<std::string>> required) {
  json out = json::object();
  out["type"] = "object";
  json props = json::object();
  for (const auto& [name, type] : properties) props[name] = json{{"type", type}};
  out["properties"] = std::move(props);
  if (required) out["required"] = *required;
  return out;
}

json triage_schema() { return schema({{"query", "string"}, {"max_results", "integer"}}, std::nullopt); }
json read_schema() { return schema({{"message_id", "string"}}, std::vector<std::string>{"message_id"}); }
json send_schema() {
  return schema({{"from", "string"}, {"to", "string"}, {"subject", "string"}, {"body", "string"}, {"cc", "string"},
                 {"bcc", "string"}},
                std::vector<std::string>{"to", "subject", "body"});
}
json reply_schema() {
  return schema({{"message_id", "string"}, {"body", "string"}}, std::vector<std::string>{"message_id", "body"});
}
json reply_all_schema() {
  return schema({{"message_id", "string"}, {"body", "string"}, {"cc", "string"}, {"bcc", "string"}, {"remove", "string"}},
                std::vector<std::string>{"message_id", "body"});
}
json forward_schema() {
  return schema({{"message_id", "string"}, {"to", "string"}, {"body", "string"}},
                std::vector<std::string>{"message_id", "to"});
}
json watch_schema() {
  return schema({{"query", "string"},
                 {"label_ids", "string"},
                 {"poll_interval_secs", "integer"},
                 {"timeout_secs", "integer"},
                 {"max_results", "integer"}},
                std::nullopt);
}

}  // namespace

Result<nlohmann::ordered_json> parse_cua_permission(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPermissions[] = {
      {"accessibility", "accessibility"}, {"input-monitoring", "inputMonitoring"},
      {"screen-recording", "screenRecording"}, {"microphone", "microphone"},
      {"automation", "automation"}, {"apple-events", "automation"},
  };
  for (const auto& [accepted, id] : kPermissions) {
    if (accepted != name) continue;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["granted"] = true;
    out["needsSettings"] = false;
    return out;
  }
  return std::unexpected(Error("Unknown CUA permission: " + std::string(name)));
}

const std::vector<GmailHelperTool>& gmail_helper_tools() {
  static const std::vector<GmailHelperTool> tools = {
      {"gmail.+triage",
       "Show unread inbox summary: sender, subject, date, snippet for each message. Use a Gmail search query to "
       "filter (default: is:unread).",
       triage_schema},
      {"gmail.+read", "Read a message by ID and extract the readable body and main headers.", read_schema},
      {"gmail.+send", "Send a plain-text email with optional from, cc, and bcc.", send_schema},
      {"gmail.+reply", "Reply to a message and preserve threading headers automatically.", reply_schema},
      {"gmail.+reply-all", "Reply to all recipients on a thread with optional recipient exclusions.", reply_all_schema},
      {"gmail.+forward", "Forward a Gmail message to new recipients.", forward_schema},
      {"gmail.+watch", "Poll for new Gmail messages over a bounded window.", watch_schema},
  };
  return tools;
}

nlohmann::ordered_json to_json(const TranscriptLine& line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = line.timestamp;
  out["speaker"] = line.speaker;
  out["text"] = line.text;
  return out;
}

nlohmann::ordered_json to_json(const LoopSource& source) {
  if (std::holds_alternative<LoopSingle>(source)) return "single";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* items = std::get_if<LoopItems>(&source)) {
    out["items"] = items->items;
    return out;
  }
  const auto& folder = std::get<LoopFolder>(source);
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["path"] = folder.path;
  if (folder.glob) inner["glob"] = *folder.glob;
  out["folder"] = std::move(inner);
  return out;
}

}  // namespace tavrin::status
