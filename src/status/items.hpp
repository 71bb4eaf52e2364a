// The status item: one component's finding in the system status report (a machine state, one sentence
// for the user, a snake-case issue code, a fix the interface offers), and the report envelope.
//
//   StatusItem item = status_item("chat-server", "Chat model server", ItemStatus::ok,
//                                 "The server is responding.", "server_ok", std::nullopt, std::nullopt);
//   debounce_status_errors(confirmations, items, now_ms);  // an error counts once seen twice a minute apart
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::status {

enum class ItemStatus { ok, warning, error, missing, not_applicable };
enum class Visibility { primary, diagnostic };

struct FixAction {
  enum class Type { install_runtime, install_chat_model, install_asr_model, grant_permission, open_logs, open_settings };
  Type type = Type::open_logs;
  std::optional<std::string> value{};  // with grant_permission and open_settings

  static FixAction install_runtime() { return {Type::install_runtime, std::nullopt}; }
  static FixAction install_chat_model() { return {Type::install_chat_model, std::nullopt}; }
  static FixAction install_asr_model() { return {Type::install_asr_model, std::nullopt}; }
  static FixAction grant_permission(std::string name) { return {Type::grant_permission, std::move(name)}; }
  static FixAction open_logs() { return {Type::open_logs, std::nullopt}; }
  static FixAction open_settings(std::string page) { return {Type::open_settings, std::move(page)}; }
  bool operator==(const FixAction&) const = default;
};

using DetailArgs = std::map<std::string, std::string>;

struct StatusItem {
  std::string id{};
  std::string label{};
  ItemStatus status = ItemStatus::ok;
  std::optional<std::string> detail{};
  std::optional<std::string> detail_code{};
  std::optional<DetailArgs> detail_args{};
  std::optional<std::string> error{};
  std::optional<FixAction> fix{};
  std::optional<std::string> version{};
  Visibility visibility = Visibility::primary;
  bool attention = false;
  bool required = false;
  bool operator==(const StatusItem&) const = default;
};

enum class GroupLevel { full, starting, degraded, broken, not_installed, off, info };

struct StatusGroup {
  std::string id{};
  std::string label{};
  GroupLevel level = GroupLevel::full;
  std::string summary{};
  std::optional<std::string> summary_code{};
  std::vector<StatusItem> items{};
};

struct SystemStatus {
  std::vector<StatusGroup> groups{};
  std::uint64_t checked_at_ms = 0;
};

StatusItem status_item(std::string_view id, std::string_view label, ItemStatus status, std::optional<std::string> detail,
                       std::optional<std::string_view> detail_code, std::optional<FixAction> fix,
                       std::optional<std::string> version);
// Status warning with the message and code; everything else kept.
StatusItem set_status_issue(StatusItem item, std::string message, std::string_view code);
// "expected at {path}" into the error of an item that is not ok.
StatusItem add_expected_path_detail(StatusItem item, const std::optional<std::filesystem::path>& path);

// The sightings of erroring components across reports, kept by the report's state.
struct IssueConfirmations {
  struct Sighting {
    std::uint32_t count = 0;
    std::uint64_t last_ms = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Sighting> sightings;  // guarded by mutex
};

// The error confirmation over one report's items at `now_ms`, in place: an error stays a warning until it
// has been seen at two reports at least `confirmation` apart; any other status forgets the component.
void debounce_status_errors(IssueConfirmations& store, std::vector<StatusItem>& items, std::uint64_t now_ms,
                            std::chrono::milliseconds confirmation = std::chrono::seconds(60));

std::string_view item_status_text(ItemStatus status);
nlohmann::ordered_json to_json(const FixAction& fix);
nlohmann::ordered_json to_json(const StatusItem& item);
nlohmann::ordered_json to_json(const StatusGroup& group);
nlohmann::ordered_json to_json(const SystemStatus& report);

}  // namespace tavrin::status
