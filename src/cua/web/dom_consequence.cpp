#include "cua/web/dom_consequence.hpp"

#include "cua/recorded_action_json.hpp"

namespace tavrin::cua::web {
namespace {

using Json = RecordJson;

constexpr RecordField<AppearedNode> kAppearedFields[] = {
    {"selector", false, [](const Json& v, AppearedNode& r) { return read_into(v, r.selector); }},
    {"text", false, [](const Json& v, AppearedNode& r) { return read_into(v, r.text); }},
    {"role", false, [](const Json& v, AppearedNode& r) { return read_into(v, r.role); }},
};

constexpr RecordField<ChangedNode> kChangedFields[] = {
    {"selector", false, [](const Json& v, ChangedNode& r) { return read_into(v, r.selector); }},
    {"what", false, [](const Json& v, ChangedNode& r) { return read_into(v, r.what); }},
    {"from", false, [](const Json& v, ChangedNode& r) { return read_into(v, r.from); }},
    {"to", false, [](const Json& v, ChangedNode& r) { return read_into(v, r.to); }},
};

Result<AppearedNode> appeared_from_json(const Json& value) {
  AppearedNode node;
  TAVRIN_RETURN_IF_ERROR(read_record(value, "struct AppearedNode", kAppearedFields, node, 0));
  return node;
}

Result<ChangedNode> changed_from_json(const Json& value) {
  ChangedNode node;
  TAVRIN_RETURN_IF_ERROR(read_record(value, "struct ChangedNode", kChangedFields, node, 0));
  return node;
}

constexpr RecordField<DomConsequence> kConsequenceFields[] = {
    {"settleMs", false, [](const Json& v, DomConsequence& r) { return read_into(v, r.settle_ms); }},
    {"added", false, [](const Json& v, DomConsequence& r) { return read_into(v, r.added); }},
    {"removed", false, [](const Json& v, DomConsequence& r) { return read_into(v, r.removed); }},
    {"changed", false, [](const Json& v, DomConsequence& r) { return read_into(v, r.changed); }},
    {"appeared", false,
     [](const Json& v, DomConsequence& r) { return read_record_list(v, r.appeared, appeared_from_json); }},
    {"changedDetail", false,
     [](const Json& v, DomConsequence& r) { return read_record_list(v, r.changed_detail, changed_from_json); }},
    {"removedDetail", false,
     [](const Json& v, DomConsequence& r) { return read_record_list(v, r.removed_detail, appeared_from_json); }},
};

void append_nodes(std::string& text, const std::vector<AppearedNode>& nodes) {
  for (const AppearedNode& node : nodes) {
    text += "\n  - " + node.role + " " + node.selector + " \"" + node.text + "\"";
  }
}

}  // namespace

Result<DomConsequence> dom_consequence_from_json(const nlohmann::ordered_json& value) {
  DomConsequence consequence;
  TAVRIN_RETURN_IF_ERROR(read_record(value, "struct DomConsequence", kConsequenceFields, consequence, 0));
  return consequence;
}

std::optional<std::string> describe_consequence(const DomConsequence& c) {
  const bool something_changed = c.added != 0 || c.removed != 0 || c.changed != 0 || !c.appeared.empty();
  if (!something_changed) {
    if (c.settle_ms == 0) return std::nullopt;
    return "Within " + std::to_string(c.settle_ms) +
           "ms of the action the page showed NO observable response — nothing appeared, disappeared, or "
           "changed. The action may have had no effect (or its effect isn't visible in the DOM).";
  }
  std::string text = "After the action the page settled in " + std::to_string(c.settle_ms) + "ms";
  std::vector<std::string> counts;
  if (c.added != 0) counts.push_back(std::to_string(c.added) + " element(s) added");
  if (c.removed != 0) counts.push_back(std::to_string(c.removed) + " removed");
  if (c.changed != 0) counts.push_back(std::to_string(c.changed) + " updated in place");
  if (!counts.empty()) {
    text += " (";
    for (std::size_t i = 0; i < counts.size(); ++i) text += (i == 0 ? "" : ", ") + counts[i];
    text += ")";
  }
  if (!c.appeared.empty()) {
    text += ". Notable elements that appeared:";
    append_nodes(text, c.appeared);
  }
  if (c.appeared.empty() && c.changed_detail.empty() && c.removed_detail.empty()) {
    return text + " - nothing notable became visible.";
  }
  if (!c.changed_detail.empty()) {
    text += "\nNotable in-place changes:";
    for (const ChangedNode& node : c.changed_detail) {
      text += "\n  - " + node.selector + " " + node.what + ": \"" + node.from + "\" → \"" + node.to + "\"";
    }
  }
  if (!c.removed_detail.empty()) {
    text += "\nNotable elements that disappeared:";
    append_nodes(text, c.removed_detail);
  }
  return text;
}

}  // namespace tavrin::cua::web
