// The lenient, read-only projection of workflow.json that a human-readable export of a workflow needs:
// name, title, goal, the steps' descriptions, kinds, reasons, expected effects and value roles, and the
// line-item regions. Every member is optional and unknown members are skipped, so it reads files whose
// full read fails on something it does not look at (an unknown step kind, a step without `app`). It
// fails only on malformed JSON, a repeated member or a wrong JSON type of a member it reads.
//
//   TAVRIN_ASSIGN_OR_RETURN(ExportView view, parse_export_view(file_text));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::cua {

struct ExportGuard {
  std::optional<std::string> expected_effect{};
  friend bool operator==(const ExportGuard&, const ExportGuard&) = default;
};

struct ExportSlot {
  std::string kind{};
  std::optional<std::string> role{};
  std::optional<std::string> source{};
  friend bool operator==(const ExportSlot&, const ExportSlot&) = default;
};

struct ExportStep {
  std::string hint{};
  std::string kind{};  // free text: any spelling is kept
  std::optional<std::string> rationale{};
  std::optional<ExportGuard> guard{};
  std::optional<ExportSlot> slot{};
  friend bool operator==(const ExportStep&, const ExportStep&) = default;
};

struct ExportGroup {
  std::string role{};
  std::optional<std::string> source{};
  std::vector<std::string> field_roles{};
  std::vector<std::string> row_literals{};
  std::size_t row_count = 0;  // only how many rows were recorded is shown, whatever they hold
  friend bool operator==(const ExportGroup&, const ExportGroup&) = default;
};

struct ExportIntent {
  std::string goal{};
  std::vector<std::string> notes{};
  friend bool operator==(const ExportIntent&, const ExportIntent&) = default;
};

struct ExportView {
  std::string name{};
  std::optional<std::string> display_title{};
  std::optional<ExportIntent> intent{};
  std::vector<ExportStep> steps{};
  std::vector<ExportGroup> groups{};
  friend bool operator==(const ExportView&, const ExportView&) = default;
};

// From the bytes of a workflow.json.
[[nodiscard]] Result<ExportView> parse_export_view(std::string_view text);
// From a workflow already parsed into a JSON value.
[[nodiscard]] Result<ExportView> export_view_from_json(const nlohmann::json& value);
[[nodiscard]] Result<ExportView> export_view_from_json(const nlohmann::ordered_json& value);

}  // namespace tavrin::cua
