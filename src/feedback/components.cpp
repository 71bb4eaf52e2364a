#include "feedback/components.hpp"

#include <algorithm>
#include <array>

#include "feedback/classification.hpp"
#include "status/redaction.hpp"

namespace tavrin::feedback {
namespace {

constexpr std::array<std::string_view, 10> kKeptErrorText = {
    "tray",          "app-db",          "recall-db",        "autostart",           "job-object",
    "notifications", "memory-vault-db", "app-data-storage", "secrets-permissions", "app-data-storage-cleanup"};

std::string_view status_text(status::ItemStatus status) {
  switch (status) {
    case status::ItemStatus::ok: return "ok";
    case status::ItemStatus::warning: return "warning";
    case status::ItemStatus::error: return "error";
    case status::ItemStatus::missing: return "missing";
    case status::ItemStatus::not_applicable: return "not_applicable";
  }
  return "error";
}

std::optional<std::string> token(const std::optional<std::string>& value) {
  if (value && is_feedback_token(*value)) return value;
  return std::nullopt;
}

}  // namespace

bool is_feedback_token(std::string_view text) {
  if (text.empty() || text.size() > 100) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

std::optional<std::string> feedback_log_message(std::string_view text) {
  if (text.find_first_of("[{\n\r") != std::string_view::npos) return std::nullopt;
  if (text.size() > 4096) return std::nullopt;
  return status::redact_home_paths(text);
}

std::vector<FeedbackComponent> feedback_component_entries(const std::vector<status::StatusGroup>& groups,
                                                          const std::vector<std::string_view>& wanted_ids) {
  std::vector<FeedbackComponent> entries;
  for (const status::StatusGroup& group : groups) {
    for (const status::StatusItem& item : group.items) {
      if (std::find(wanted_ids.begin(), wanted_ids.end(), item.id) == wanted_ids.end()) continue;
      FeedbackComponent entry{.id = item.id, .status = std::string(status_text(item.status))};
      entry.version = token(item.version);
      entry.detail_code = token(item.detail_code);
      if (item.error) {
        const bool keeps_text = std::find(kKeptErrorText.begin(), kKeptErrorText.end(), item.id) != kKeptErrorText.end();
        entry.error = keeps_text ? feedback_log_message(*item.error) : classify_error_text(*item.error);
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace tavrin::feedback
