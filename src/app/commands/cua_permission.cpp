#include "app/commands/cua_permission.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::app::commands {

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
  return fail("Unknown CUA permission: " + std::string(name));
}

}  // namespace tavrin::app::commands
