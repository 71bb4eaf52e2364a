#include "status/items.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_optional.hpp"

namespace tavrin::status {
namespace {

std::string_view fix_type_text(FixAction::Type type) {
  switch (type) {
    case FixAction::Type::install_runtime: return "install_runtime";
    case FixAction::Type::install_chat_model: return "install_chat_model";
    case FixAction::Type::install_asr_model: return "install_asr_model";
    case FixAction::Type::grant_permission: return "grant_permission";
    case FixAction::Type::open_logs: return "open_logs";
    case FixAction::Type::open_settings: return "open_settings";
  }
  return "open_logs";
}

std::string_view level_text(GroupLevel level) {
  switch (level) {
    case GroupLevel::full: return "full";
    case GroupLevel::starting: return "starting";
    case GroupLevel::degraded: return "degraded";
    case GroupLevel::broken: return "broken";
    case GroupLevel::not_installed: return "not_installed";
    case GroupLevel::off: return "off";
    case GroupLevel::info: return "info";
  }
  return "info";
}

}  // namespace

StatusItem status_item(std::string_view id, std::string_view label, ItemStatus status, std::optional<std::string> detail,
                       std::optional<std::string_view> detail_code, std::optional<FixAction> fix,
                       std::optional<std::string> version) {
  StatusItem item;
  item.id = std::string(id);
  item.label = std::string(label);
  item.status = status;
  item.detail = std::move(detail);
  if (detail_code) item.detail_code = std::string(*detail_code);
  item.fix = std::move(fix);
  item.version = std::move(version);
  return item;
}

StatusItem set_status_issue(StatusItem item, std::string message, std::string_view code) {
  item.status = ItemStatus::warning;
  item.detail = std::move(message);
  item.detail_code = std::string(code);
  return item;
}

StatusItem add_expected_path_detail(StatusItem item, const std::optional<std::filesystem::path>& path) {
  if (item.status == ItemStatus::ok || !path) return item;
  // The whole path, unlike the report's other error texts: it says where to put the file by hand.
  std::string expected = "expected at " + path->string();
  item.error = item.error ? *item.error + " | " + expected : std::move(expected);
  return item;
}

void debounce_status_errors(IssueConfirmations& store, std::vector<StatusItem>& items, std::uint64_t now,
                            std::chrono::milliseconds confirmation) {
  std::lock_guard lock(store.mutex);
  for (StatusItem& item : items) {
    if (item.status != ItemStatus::error) {
      store.sightings.erase(item.id);
      continue;
    }
    IssueConfirmations::Sighting& seen = store.sightings[item.id];
    const std::uint64_t since = now > seen.last_ms ? now - seen.last_ms : 0;
    if (seen.count == 0 || since >= static_cast<std::uint64_t>(confirmation.count())) {
      if (seen.count < std::numeric_limits<std::uint32_t>::max()) ++seen.count;
      seen.last_ms = now;
    }
    if (seen.count <= 1) item.status = ItemStatus::warning;
  }
}

std::string_view item_status_text(ItemStatus status) {
  switch (status) {
    case ItemStatus::ok: return "ok";
    case ItemStatus::warning: return "warning";
    case ItemStatus::error: return "error";
    case ItemStatus::missing: return "missing";
    case ItemStatus::not_applicable: return "not_applicable";
  }
  return "ok";
}

nlohmann::ordered_json to_json(const FixAction& fix) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = fix_type_text(fix.type);
  if (fix.value) out["value"] = *fix.value;
  return out;
}

nlohmann::ordered_json to_json(const StatusItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["label"] = item.label;
  out["status"] = item_status_text(item.status);
  out["detail"] = value_or_null(item.detail);
  out["detail_code"] = value_or_null(item.detail_code);
  if (item.detail_args) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *item.detail_args) args[key] = value;
    out["detail_args"] = std::move(args);
  } else {
    out["detail_args"] = nullptr;
  }
  out["error"] = value_or_null(item.error);
  out["fix"] = item.fix ? to_json(*item.fix) : nlohmann::ordered_json(nullptr);
  out["version"] = value_or_null(item.version);
  out["visibility"] = item.visibility == Visibility::primary ? "primary" : "diagnostic";
  out["attention"] = item.attention;
  out["required"] = item.required;
  return out;
}

nlohmann::ordered_json to_json(const StatusGroup& group) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = group.id;
  out["label"] = group.label;
  out["level"] = level_text(group.level);
  out["summary"] = group.summary;
  out["summary_code"] = value_or_null(group.summary_code);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const StatusItem& item : group.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  return out;
}

nlohmann::ordered_json to_json(const SystemStatus& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const StatusGroup& group : report.groups) groups.push_back(to_json(group));
  out["groups"] = std::move(groups);
  out["checked_at_ms"] = report.checked_at_ms;
  return out;
}

}  // namespace tavrin::status
