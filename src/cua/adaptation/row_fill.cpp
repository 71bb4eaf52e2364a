#include "cua/adaptation/row_fill.hpp"

#include <nlohmann/json.hpp>

#include "cua/agent_checks.hpp"
#include "cua/synth/model_calls.hpp"

namespace tavrin::cua {
namespace {
using nlohmann::json;
}  // namespace

json fill_group_rows_tool() {
  return {
      {"type", "function"},
      {"function",
       {{"name", "fill_group_rows"},
        {"description",
         "Given a NEW source document and the columns + recorded rows of a line-item table previously filled from a "
         "DIFFERENT source, return ALL of the new source's line items as `rows`. Each row is an array of cell values in "
         "the SAME column order as the recorded rows. There may be MORE or FEWER rows than before \u2014 return every "
         "item row in the new source. Match the format of the recorded rows (e.g. keep a unit suffix like \"/per\" on "
         "a rate if the recorded rows have it). Return each cell value verbatim from the new source (reformatted to "
         "match the recorded style only where the recorded rows clearly impose one)."},
        {"parameters",
         {{"type", "object"},
          {"properties",
           {{"rows",
             {{"type", "array"},
              {"items", {{"type", "array"}, {"items", {{"type", "string"}}}}},
              {"description", "Every line item in the new source, each an array of cell values in column order."}}}}},
          {"required", {"rows"}}}}}}};
}

GroupRows read_group_rows(const json& reply, std::size_t column_count) {
  std::optional<json> arguments = first_call_arguments(reply);
  if (!arguments) return {};
  std::optional<std::vector<json>> rows = take_rows_argument(std::move(*arguments));
  if (!rows) return {};
  GroupRows kept;
  for (const json& row : *rows) {
    if (std::optional<std::vector<std::string>> cells = parse_group_row(row, column_count)) kept.push_back(std::move(*cells));
  }
  return kept;
}

Task<GroupRows> request_group_rows(const AdaptationContext& context, std::string label, std::string system_prompt,
                                   std::string user_prompt, std::size_t column_count,
                                   std::optional<std::string> reasoning_effort) {
  HarnessTranscript transcript = new_transcript(std::move(label), std::move(system_prompt));
  append_user_message(transcript, std::move(user_prompt));
  transcript.reasoning_effort = std::move(reasoning_effort);
  ToolCallValidator accept = [](const json& message) -> Result<json> {
    if (has_tool_calls(message)) return message;
    return fail(std::string("no fill_group_rows call in the response \u2014 call fill_group_rows with the rows"));
  };
  auto asking = request_tool_call_or_keep(context, transcript, fill_group_rows_tool(), "fill_group_rows",
                                          std::move(accept), "Row fill did not return usable rows",
                                          "keeping the recorded rows.");
  std::optional<json> reply = co_await std::move(asking);
  if (!reply) co_return GroupRows{};
  co_return read_group_rows(*reply, column_count);
}

}  // namespace tavrin::cua
