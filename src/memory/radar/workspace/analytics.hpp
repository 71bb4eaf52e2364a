// What a workspace save tells product analytics: the organisation, filing, focus and source changes
// between the stored document and the saved one, in a fixed order, each item, list and area named by
// its stable identifier (a UUID as it is, anything else hashed).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::memory::radar::workspace {

// A text that reads as a UUID (32 hex digits, 8-4-4-4-12, braced or as a URN) unchanged; otherwise the
// lowercase hex SHA-256 of its bytes.
std::string stable_id_for(std::string_view text);

// The area new items of `source_key` are filed into, as analytics sees it.
nlohmann::json effective_source_area(const nlohmann::json& document, std::string_view source_key);

using WorkspaceEvent = std::pair<std::string, nlohmann::json>;
std::vector<WorkspaceEvent> workspace_change_events(const nlohmann::json& old_document,
                                                    const nlohmann::json& new_document, const std::string& surface,
                                                    const std::set<std::string>& linear_source_keys, bool automatic);

}  // namespace tavrin::memory::radar::workspace
