#include "cua/recording_draft/recorded_action.hpp"

#include <span>

#include "core/json_optional.hpp"
#include "core/time.hpp"
#include "cua/recorded_action_json.hpp"

namespace tavrin::cua {
namespace {

using Json = RecordJson;

Status read_time(const Json& value, ActionTime& out) {
  std::string text;
  TAVRIN_RETURN_IF_ERROR(read_into(value, text));
  TAVRIN_ASSIGN_OR_RETURN(out, parse_action_time(text));
  return {};
}

constexpr RecordField<DomSelector> kDomFields[] = {
    {"css", true, [](const Json& v, DomSelector& r) { return read_into(v, r.css); }},
    {"ancestors", false, [](const Json& v, DomSelector& r) { return read_into(v, r.ancestors); }},
    {"nearbyText", false, [](const Json& v, DomSelector& r) { return read_into(v, r.nearby_text); }},
    {"tag", false, [](const Json& v, DomSelector& r) { return read_into(v, r.tag); }},
    {"role", false, [](const Json& v, DomSelector& r) { return read_into(v, r.role); }},
    {"frame", false, [](const Json& v, DomSelector& r) { return read_into(v, r.frame); }},
    {"nth", false, [](const Json& v, DomSelector& r) { return read_into(v, r.nth); }},
    {"optionSet", false,
     [](const Json& v, DomSelector& r) -> Status {
       if (v.is_null()) {
         r.option_set.reset();
         return {};
       }
       return read_into(v, r.option_set.emplace());
     }},
};

constexpr RecordField<ElementSelector> kSelectorFields[] = {
    {"role", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.role); }},
    {"label", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.label); }},
    {"identifier", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.identifier); }},
    {"placeholder", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.placeholder); }},
    {"url", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.url); }},
    {"labeledBy", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.labeled_by); }},
    {"columnHeader", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.column_header); }},
    {"row", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.row); }},
    {"caretOffset", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.caret_offset); }},
    {"ordinal", false, [](const Json& v, ElementSelector& r) { return read_into(v, r.ordinal); }},
    {"dom", false,
     [](const Json& v, ElementSelector& r) { return read_optional_record(v, r.dom, dom_selector_from_json); }},
};

constexpr RecordField<SourceCapture> kSourceFields[] = {
    {"text", true, [](const Json& v, SourceCapture& r) { return read_into(v, r.text); }},
    {"label", false, [](const Json& v, SourceCapture& r) { return read_into(v, r.label); }},
};

constexpr RecordField<RecordedAction> kActionFields[] = {
    {"timestamp", true, [](const Json& v, RecordedAction& r) { return read_time(v, r.timestamp); }},
    {"app", true, [](const Json& v, RecordedAction& r) { return read_into(v, r.app); }},
    {"action_type", true, [](const Json& v, RecordedAction& r) { return read_into(v, r.action_type); }},
    {"element_role", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.element_role); }},
    {"element_label", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.element_label); }},
    {"typed_text", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.typed_text); }},
    {"key_name", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.key_name); }},
    {"ax_tree", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.ax_tree); }},
    {"selector", false,
     [](const Json& v, RecordedAction& r) {
       return read_optional_record(v, r.selector, element_selector_from_json);
     }},
    {"source", false,
     [](const Json& v, RecordedAction& r) { return read_optional_record(v, r.source, source_capture_from_json); }},
    {"dom_after", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.dom_after); }},
    {"value_before", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.value_before); }},
    {"ax_tree_after", false, [](const Json& v, RecordedAction& r) { return read_into(v, r.ax_tree_after); }},
};

// The array form of an action must carry every member that is always written.
constexpr std::size_t kActionArrayMinimum = 8;

template <class T, class Read>
Result<T> parse_text(std::string_view text, Read read) {
  TAVRIN_ASSIGN_OR_RETURN(Json value, parse_record_json(text));
  return read(value);
}

}  // namespace

std::string format_action_time(ActionTime time) {
  const std::int64_t ns = time.time_since_epoch().count();
  std::int64_t sub = ns % 1'000'000'000;
  if (sub < 0) sub += 1'000'000'000;
  const int digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1'000 == 0 ? 6 : 9;
  return format_rfc3339_ns(ns, digits);
}

Result<ActionTime> parse_action_time(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t ns, parse_rfc3339_ns(text));
  return ActionTime(std::chrono::nanoseconds(ns));
}

nlohmann::ordered_json to_json(const DomSelector& selector) {
  Json out = Json::object();
  out["css"] = selector.css;
  if (!selector.ancestors.empty()) out["ancestors"] = selector.ancestors;
  put_if_present(out, "nearbyText", selector.nearby_text);
  put_if_present(out, "tag", selector.tag);
  put_if_present(out, "role", selector.role);
  put_if_present(out, "frame", selector.frame);
  put_if_present(out, "nth", selector.nth);
  if (selector.option_set) out["optionSet"] = *selector.option_set;
  return out;
}

nlohmann::ordered_json to_json(const ElementSelector& selector) {
  Json out = Json::object();
  put_if_present(out, "role", selector.role);
  put_if_present(out, "label", selector.label);
  put_if_present(out, "identifier", selector.identifier);
  put_if_present(out, "placeholder", selector.placeholder);
  put_if_present(out, "url", selector.url);
  put_if_present(out, "labeledBy", selector.labeled_by);
  put_if_present(out, "columnHeader", selector.column_header);
  put_if_present(out, "row", selector.row);
  put_if_present(out, "caretOffset", selector.caret_offset);
  out["ordinal"] = selector.ordinal;
  if (selector.dom) out["dom"] = to_json(*selector.dom);
  return out;
}

nlohmann::ordered_json to_json(const SourceCapture& capture) {
  Json out = Json::object();
  out["text"] = capture.text;
  put_if_present(out, "label", capture.label);
  return out;
}

bool targets_secure_field(const RecordedAction& action) {
  return action.element_role == kSecureFieldRole || (action.selector && action.selector->role == kSecureFieldRole);
}

nlohmann::ordered_json to_json(const RecordedAction& action) {
  const bool secure = targets_secure_field(action);
  Json out = Json::object();
  out["timestamp"] = format_action_time(action.timestamp);
  out["app"] = action.app;
  out["action_type"] = action.action_type;
  out["element_role"] = value_or_null(action.element_role);
  out["element_label"] = value_or_null(action.element_label);
  out["typed_text"] = secure ? Json(nullptr) : value_or_null(action.typed_text);
  out["key_name"] = value_or_null(action.key_name);
  out["ax_tree"] = value_or_null(action.ax_tree);
  if (action.selector) out["selector"] = to_json(*action.selector);
  if (action.source) out["source"] = to_json(*action.source);
  put_if_present(out, "dom_after", action.dom_after);
  if (!secure) put_if_present(out, "value_before", action.value_before);
  put_if_present(out, "ax_tree_after", action.ax_tree_after);
  return out;
}

Result<DomSelector> dom_selector_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct DomSelector", kDomFields, 1);
}

Result<ElementSelector> element_selector_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct ElementSelector", kSelectorFields, 0);
}

// The positional form carries both values; only the object form may leave the label out.
Result<SourceCapture> source_capture_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct SourceCapture", kSourceFields, 2);
}

Result<RecordedAction> recorded_action_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct RecordedAction", kActionFields, kActionArrayMinimum);
}

Result<SourceCapture> parse_source_capture(std::string_view text) {
  return parse_text<SourceCapture>(text, source_capture_from_json);
}
Result<RecordedAction> parse_recorded_action(std::string_view text) {
  return parse_text<RecordedAction>(text, recorded_action_from_json);
}
Result<ElementSelector> parse_element_selector(std::string_view text) {
  return parse_text<ElementSelector>(text, element_selector_from_json);
}

}  // namespace tavrin::cua
