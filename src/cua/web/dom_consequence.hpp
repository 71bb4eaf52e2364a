// What a recorded page action did to the page, as the browser extension reports it once the page has
// settled, and the one short English text a recording keeps of it (read again when the recording becomes
// a workflow, so its wording is fixed).
//
//   TAVRIN_ASSIGN_OR_RETURN(DomConsequence report, dom_consequence_from_json(event["consequence"]));
//   if (auto text = describe_consequence(report)) step.dom_after = *text;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::cua::web {

struct AppearedNode {
  std::string selector{};
  std::string text{};
  std::string role{};
};

struct ChangedNode {
  std::string selector{};
  std::string what{};
  std::string from{};
  std::string to{};
};

struct DomConsequence {
  std::uint32_t settle_ms = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::uint32_t changed = 0;
  std::vector<AppearedNode> appeared{};
  std::vector<ChangedNode> changed_detail{};
  std::vector<AppearedNode> removed_detail{};
};

// Every member optional ("settleMs", "added", "removed", "changed", "appeared", "changedDetail",
// "removedDetail"); each record also as an array of its members in that order.
[[nodiscard]] Result<DomConsequence> dom_consequence_from_json(const nlohmann::ordered_json& value);

// None when nothing changed and no settle time is known.
std::optional<std::string> describe_consequence(const DomConsequence& consequence);

}  // namespace tavrin::cua::web
