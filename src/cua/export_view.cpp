#include "cua/export_view.hpp"

#include <nlohmann/json.hpp>

#include "cua/recorded_action_json.hpp"

namespace tavrin::cua {
namespace {

using Json = RecordJson;

// Only the number of rows is shown, so a row of any shape counts.
Status read_row_count(const Json& value, std::size_t& out) {
  if (!value.is_array()) return std::unexpected(wrong_json_type(value, "a sequence"));
  out = value.size();
  return {};
}

Result<ExportGuard> guard_from_json(const Json& value) {
  static constexpr RecordField<ExportGuard> kFields[] = {
      {"expectedEffect", false, [](const Json& v, ExportGuard& r) { return read_into(v, r.expected_effect); }},
  };
  return read_new_record(value, "struct ExportGuard", kFields);
}

Result<ExportSlot> slot_from_json(const Json& value) {
  static constexpr RecordField<ExportSlot> kFields[] = {
      {"kind", false, [](const Json& v, ExportSlot& r) { return read_into(v, r.kind); }},
      {"role", false, [](const Json& v, ExportSlot& r) { return read_into(v, r.role); }},
      {"source", false, [](const Json& v, ExportSlot& r) { return read_into(v, r.source); }},
  };
  return read_new_record(value, "struct ExportSlot", kFields);
}

Result<ExportStep> step_from_json(const Json& value) {
  static constexpr RecordField<ExportStep> kFields[] = {
      {"hint", false, [](const Json& v, ExportStep& r) { return read_into(v, r.hint); }},
      {"kind", false, [](const Json& v, ExportStep& r) { return read_into(v, r.kind); }},
      {"rationale", false, [](const Json& v, ExportStep& r) { return read_into(v, r.rationale); }},
      {"guard", false, [](const Json& v, ExportStep& r) { return read_optional_record(v, r.guard, guard_from_json); }},
      {"slot", false, [](const Json& v, ExportStep& r) { return read_optional_record(v, r.slot, slot_from_json); }},
  };
  return read_new_record(value, "struct ExportStep", kFields);
}

Result<ExportGroup> group_from_json(const Json& value) {
  static constexpr RecordField<ExportGroup> kFields[] = {
      {"role", false, [](const Json& v, ExportGroup& r) { return read_into(v, r.role); }},
      {"source", false, [](const Json& v, ExportGroup& r) { return read_into(v, r.source); }},
      {"fieldRoles", false, [](const Json& v, ExportGroup& r) { return read_into(v, r.field_roles); }},
      {"rowLiterals", false, [](const Json& v, ExportGroup& r) { return read_into(v, r.row_literals); }},
      {"rows", false, [](const Json& v, ExportGroup& r) { return read_row_count(v, r.row_count); }},
  };
  return read_new_record(value, "struct ExportGroup", kFields);
}

Result<ExportIntent> intent_from_json(const Json& value) {
  static constexpr RecordField<ExportIntent> kFields[] = {
      {"goal", false, [](const Json& v, ExportIntent& r) { return read_into(v, r.goal); }},
      {"notes", false, [](const Json& v, ExportIntent& r) { return read_into(v, r.notes); }},
  };
  return read_new_record(value, "struct ExportIntent", kFields);
}

}  // namespace

Result<ExportView> export_view_from_json(const nlohmann::ordered_json& value) {
  static constexpr RecordField<ExportView> kFields[] = {
      {"name", false, [](const Json& v, ExportView& r) { return read_into(v, r.name); }},
      {"displayTitle", false, [](const Json& v, ExportView& r) { return read_into(v, r.display_title); }},
      {"intent", false, [](const Json& v, ExportView& r) { return read_optional_record(v, r.intent, intent_from_json); }},
      {"steps", false, [](const Json& v, ExportView& r) { return read_record_list(v, r.steps, step_from_json); }},
      {"groups", false, [](const Json& v, ExportView& r) { return read_record_list(v, r.groups, group_from_json); }},
  };
  return read_new_record(value, "struct ExportView", kFields);
}

Result<ExportView> export_view_from_json(const nlohmann::json& value) {
  return export_view_from_json(nlohmann::ordered_json(value));
}

Result<ExportView> parse_export_view(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(Json value, parse_record_json(text));
  return export_view_from_json(value);
}

}  // namespace tavrin::cua
