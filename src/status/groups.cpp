#include "status/groups.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "core/take_entry.hpp"

namespace tavrin::status {
namespace {

enum class Role { required, optional, advisory };

struct Component {
  std::string_view id;
  Role role;
};

struct GroupSpec {
  std::string_view id;
  std::string_view label;
  std::vector<Component> components;
};

constexpr Role R = Role::required;
constexpr Role O = Role::optional;
constexpr Role A = Role::advisory;

const std::vector<GroupSpec>& group_table() {
  static const std::vector<GroupSpec> table = {
      {"core", "Core & Account",
       {{"local-runtime", R}, {"vulkan", R}, {"system-curl", R}, {"cloud-reachability", O},
        {"update-feed", O}, {"account", O}, {"app-data-storage", R}, {"app-data-storage-cleanup", A}, {"app-db", R},
        {"autostart", A}, {"tray", A}, {"notifications", A}, {"job-object", A}, {"secrets-permissions", A}}},
      {"chat", "Agent Chat",
       {{"tavrin-mcp", A}, {"router", R}, {"provider-registry", O}, {"active-provider", O}, {"codex-auth", O},
        {"harness-codex", O}, {"chat-model", O}, {"chat-server", O}, {"vision-projector", O}, {"artifact-store", O},
        {"artifact-store-cleanup", A}}},
      {"memory", "Memory Search",
       {{"embedding-model", O}, {"embed-server", O}, {"memory-bridge", R}, {"memory-vault-db", R},
        {"memory-vault-watcher", O}, {"memory-source-watchers", O}, {"memory-digest-job", O}, {"memory-recap-job", O},
        {"memory-activity-job", O}, {"memory-embedding-backfill-job", O}, {"memory-vault-layout", O}}},
      {"voice", "Voice Input", {{"asr-model", R}, {"asr-server", R}}},
      {"timeline", "Time machine",
       {{"timeline-audio", R}, {"timeline-transcription", O}, {"onnx-runtime", O}, {"sound-server", O},
        {"recall-db", R}, {"timeline-frames", R}, {"timeline-ocr", O}, {"timeline-persistence", R},
        {"timeline-loopback", O}, {"timeline-meeting-detector", R}}},
      {"workflows", "Workflows",
       {{"x-display", R}, {"xtest", R}, {"atspi-bus", R}, {"workflow-corpus", O},
        // Whether a browser can reach the program: a part of the workflows that not every user wants.
        {"browser-channel", A}}},
      {"integrations", "Integrations & Messaging",
       {{"channel-telegram", A}, {"channel-imessage", A}, {"channel-discord", A}, {"channel-slack", A},
        {"channel-whatsapp", A}, {"channels-unavailable", A}, {"google-gmail", A}, {"google-calendar", A},
        {"google-drive", A}, {"google-unavailable", A}}},
  };
  return table;
}

struct Placed {
  StatusItem item;
  Role role;
};

struct Decision {
  GroupLevel level;
  std::string summary;
  std::string code;
};

Decision decided(GroupLevel level, std::string_view word, const StatusItem& item, std::string_view suffix,
                 std::string_view code) {
  return {level, std::string(word) + " \u2014 " + item.label + std::string(suffix), std::string(code) + ":" + item.id};
}

Decision decide(const std::vector<Placed>& items) {
  const Decision full{GroupLevel::full, "Full capability", "full"};
  if (items.empty()) return full;
  auto first = [&](auto&& predicate) -> const StatusItem* {
    for (const Placed& placed : items) {
      if (predicate(placed)) return &placed.item;
    }
    return nullptr;
  };
  auto with = [&](Role role, ItemStatus status) {
    return first([&](const Placed& p) { return p.role == role && p.item.status == status; });
  };
  if (auto* item = with(R, ItemStatus::error)) return decided(GroupLevel::broken, "Broken", *item, " not responding", "broken");
  if (auto* item = with(R, ItemStatus::missing)) return decided(GroupLevel::not_installed, "Not installed", *item, "", "not_installed");
  if (auto* item = first([](const Placed& p) {
        const std::string code = p.item.detail_code.value_or("");
        return p.role == R && p.item.status == ItemStatus::not_applicable &&
               (code == "asr_server_idle" || code == "timeline_off" || code == "asr_optional");
      })) {
    if (item->detail_code != "asr_optional") return {GroupLevel::off, "Off \u2014 ready to enable", "off_ready"};
    return {GroupLevel::off, "Off \u2014 " + item->label + " not installed", "off_missing:" + item->id};
  }
  if (auto* item = with(R, ItemStatus::warning)) {
    return decided(GroupLevel::degraded, "Degraded", *item, " needs attention", "degraded_warning");
  }
  if (auto* item = with(O, ItemStatus::error)) {
    return decided(GroupLevel::degraded, "Degraded", *item, " unavailable", "degraded_error");
  }
  if (auto* item = with(O, ItemStatus::missing)) {
    return decided(GroupLevel::degraded, "Degraded", *item, " missing", "degraded_missing");
  }
  if (auto* item = with(O, ItemStatus::warning)) {
    return decided(GroupLevel::degraded, "Degraded", *item, " needs attention", "degraded_warning");
  }
  for (Role role : {R, O}) {
    if (auto* item = first([&](const Placed& p) { return p.role == role && p.item.detail_code == "server_loading"; })) {
      return decided(GroupLevel::starting, "Starting", *item, " is still loading", "starting");
    }
  }
  return full;
}

}  // namespace

Result<std::vector<StatusGroup>> build_status_groups(std::vector<StatusItem> items) {
  std::map<std::string, StatusItem, std::less<>> index;
  for (StatusItem& item : items) {
    std::string id = item.id;
    if (!index.emplace(id, std::move(item)).second) return std::unexpected(Error("Duplicate status item id: " + id));
  }
  std::vector<StatusGroup> groups;
  for (const GroupSpec& spec : group_table()) {
    std::vector<Placed> placed;
    for (const Component& component : spec.components) {
      std::optional<StatusItem> taken = take_entry(index, component.id);
      if (!taken) continue;
      StatusItem item = std::move(*taken);
      item.required = component.role == R;
      item.attention = component.role != A && (item.status == ItemStatus::warning || item.status == ItemStatus::error ||
                                                item.status == ItemStatus::missing);
      placed.push_back({std::move(item), component.role});
    }
    StatusGroup group;
    group.id = std::string(spec.id);
    group.label = std::string(spec.label);
    if (spec.id == "integrations") {
      const auto connected =
          std::count_if(placed.begin(), placed.end(), [](const Placed& p) { return p.item.status == ItemStatus::ok; });
      group.level = GroupLevel::info;
      group.summary = std::to_string(connected) + " connected";
      group.summary_code = "connected:" + std::to_string(connected);
    } else {
      Decision decision = decide(placed);
      group.level = decision.level;
      group.summary = std::move(decision.summary);
      group.summary_code = std::move(decision.code);
    }
    for (Placed& p : placed) group.items.push_back(std::move(p.item));
    groups.push_back(std::move(group));
  }
  if (!index.empty()) {
    std::string names;
    for (const auto& [id, item] : index) names += (names.empty() ? "" : ", ") + id;
    return std::unexpected(Error("Status items are missing from the feature group table: " + names));
  }
  return groups;
}

std::vector<std::string_view> feature_group_component_ids() {
  std::vector<std::string_view> ids;
  for (const GroupSpec& group : group_table()) {
    for (const Component& component : group.components) ids.push_back(component.id);
  }
  return ids;
}

}  // namespace tavrin::status
