#include "cua/agent/review_warning.hpp"

#include <span>

#include "cua/recorded_action_json.hpp"

namespace tavrin::cua {
namespace {

using Json = RecordJson;

constexpr std::string_view kTags =
    "expected one of `stepsKeptAsRecorded`, `documentTypedVerbatim`, `intentUnverified`, `unresolved`";

// The variant's one field, from the members other than `kind`.
struct WarningFields {
  std::string text;
};

Result<std::string> field_of(const Json& value, std::string_view record_name, std::string_view field) {
  WarningFields fields;
  const RecordField<WarningFields> table[] = {
      {"kind", false, [](const Json&, WarningFields&) -> Status { return {}; }},
      {field, true, [](const Json& v, WarningFields& r) { return read_into(v, r.text); }},
  };
  TAVRIN_RETURN_IF_ERROR(read_record(value, record_name, table, fields));
  return fields.text;
}

}  // namespace

nlohmann::ordered_json to_json(const ReviewWarning& warning) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& w) {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, StepsKeptAsRecorded>) {
          out["kind"] = "stepsKeptAsRecorded";
          out["app"] = w.app;
        } else if constexpr (std::is_same_v<W, DocumentTypedVerbatim>) {
          out["kind"] = "documentTypedVerbatim";
          out["app"] = w.app;
        } else if constexpr (std::is_same_v<W, IntentUnverified>) {
          out["kind"] = "intentUnverified";
        } else {
          out["kind"] = "unresolved";
          out["requirement"] = w.requirement;
        }
      },
      warning);
  return out;
}

Result<ReviewWarning> review_warning_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::unexpected(wrong_json_type(value, "internally tagged enum ReviewWarning"));
  const Json* kind = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "kind") continue;
    if (kind != nullptr) return fail("duplicate field `kind`");
    kind = &it.value();
  }
  if (kind == nullptr) return fail("missing field `kind`");
  std::string tag;
  TAVRIN_RETURN_IF_ERROR(read_into(*kind, tag));
  if (tag == "stepsKeptAsRecorded") {
    TAVRIN_ASSIGN_OR_RETURN(std::string app,
                            field_of(value, "struct variant ReviewWarning::StepsKeptAsRecorded", "app"));
    return ReviewWarning{StepsKeptAsRecorded{std::move(app)}};
  }
  if (tag == "documentTypedVerbatim") {
    TAVRIN_ASSIGN_OR_RETURN(std::string app,
                            field_of(value, "struct variant ReviewWarning::DocumentTypedVerbatim", "app"));
    return ReviewWarning{DocumentTypedVerbatim{std::move(app)}};
  }
  if (tag == "intentUnverified") return ReviewWarning{IntentUnverified{}};
  if (tag == "unresolved") {
    TAVRIN_ASSIGN_OR_RETURN(std::string requirement,
                            field_of(value, "struct variant ReviewWarning::Unresolved", "requirement"));
    return ReviewWarning{Unresolved{std::move(requirement)}};
  }
  return fail("unknown variant `" + tag + "`, " + std::string(kTags));
}

}  // namespace tavrin::cua
