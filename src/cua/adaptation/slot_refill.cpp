#include "cua/adaptation/slot_refill.hpp"

#include <limits>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "cua/synth/model_calls.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::string_view kRefillTask =
    "These fields were filled from a previous source document; the user now wants them filled from the NEW source "
    "below instead. For EACH field, find the corresponding value in the new source \u2014 the same KIND of value (the "
    "stated role), at the analogous place, NOT the old value \u2014 then FORMAT it the same way the old value was "
    "formatted. The old value shows the format the user wants: if they reformatted the source on the way in (a date "
    "the source writes \"2025-02-24\" but they wrote \"Feb 24, 2025\", a unit conversion, a reordered name, a "
    "dropped/added prefix or suffix), apply that SAME transformation to the new source's value \u2014 do NOT copy the "
    "source's raw format when the old value used a different one. If the old value was already verbatim from the "
    "source, return the new value verbatim. If the new source has no corresponding value, omit that field (its old "
    "value is kept).\n\nNEW SOURCE:\n";

constexpr std::string_view kSecondPassTask =
    "A quick pass could NOT fill the fields below from the new source. For EACH field, look again. A real value may "
    "be present but formatted differently \u2014 abbreviated, split across lines, merged with another, or a total you "
    "must compute by summing the line items; if so, return it, formatted the way the old value was. BUT some of these "
    "fields may have NO corresponding value in this document at all \u2014 for example a second or third line-item row "
    "that this receipt simply does not have. For any such field, return NOTHING. Do NOT invent, guess, approximate, or "
    "copy a value from a different field or row to fill a gap; an omitted field is kept empty, which is correct. Never "
    "return the old value.\n\nNEW SOURCE:\n";

std::string field_lines(const std::vector<RefillField>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += "\n";
    out += std::to_string(i + 1) + ". " + fields[i].role + " \u2014 was \"" + fields[i].recorded_value + "\"";
  }
  return out;
}

std::string preamble(std::string_view description) {
  if (trim_unicode_space(description).empty()) return "";
  return "These fields are being filled as part of this workflow: " + std::string(description) + "\n\n";
}

std::string rows_text(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\n";
    out += format_row_line(rows[i]);
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

}  // namespace

std::string refill_prompt(std::string_view new_source, const std::vector<RefillField>& fields,
                          std::string_view workflow_description) {
  return preamble(workflow_description) + std::string(kRefillTask) + std::string(new_source) + "\n\nFIELDS:\n" +
         field_lines(fields);
}

std::string refill_second_pass_prompt(std::string_view new_source, const std::vector<RefillField>& fields,
                                      std::string_view workflow_description) {
  return preamble(workflow_description) + std::string(kSecondPassTask) + std::string(new_source) + "\n\nFIELDS:\n" +
         field_lines(fields);
}

std::string refill_system_prompt() {
  return "You read the corresponding values out of a new source document to refill fields that were copied from a "
         "different source. You return the new source's values verbatim and never carry over the old ones.";
}

json fill_slots_tool() {
  json fill = {{"type", "object"},
               {"properties",
                {{"index", {{"type", "integer"}, {"description", "The 1-based field number from the list."}}},
                 {"value",
                  {{"type", "string"}, {"description", "The corresponding value read from the new source, verbatim."}}}}},
               {"required", {"index", "value"}}};
  return {{"type", "function"},
          {"function",
           {{"name", "fill_slots"},
            {"description",
             "Given a NEW source document and a numbered list of fields previously copied from a DIFFERENT source, "
             "return each field's corresponding value from the new source \u2014 the same KIND of value (same role), at "
             "the analogous place \u2014 NOT the old value. Return values verbatim from the new source. Omit a field "
             "entirely if the new source genuinely has no corresponding value (its old value is kept)."},
            {"parameters",
             {{"type", "object"},
              {"properties", {{"fills", {{"type", "array"}, {"items", fill}}}}},
              {"required", {"fills"}}}}}}};
}

void apply_slot_fills(const json& assistant_message, RefillResult& result) {
  const std::optional<json> arguments = first_call_arguments(assistant_message);
  if (!arguments || !arguments->is_object()) return;
  auto fills = arguments->find("fills");
  if (fills == arguments->end() || !fills->is_array()) return;
  for (const json& fill : *fills) {
    if (!fill.is_object()) continue;
    auto index = fill.find("index");
    auto value = fill.find("value");
    if (index == fill.end() || value == fill.end() || !value->is_string()) continue;
    // An integer only: 2.0 is a float in the model's JSON and names no field.
    if (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<std::int64_t>() >= 0)) continue;
    const std::uint64_t n = index->get<std::uint64_t>();
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || n < 1 || n > result.size()) continue;
    result[n - 1] = text;
  }
}

Task<RefillResult> request_slot_fills(const AdaptationContext& context, std::string user_prompt, std::string label,
                                      std::string system_prompt, std::size_t field_count) {
  if (field_count == 0) co_return RefillResult{};
  HarnessTranscript transcript = new_transcript(std::move(label), std::move(system_prompt));
  append_user_message(transcript, std::move(user_prompt));
  ToolCallValidator accept = [](const json& message) -> Result<json> {
    if (has_tool_calls(message)) return message;
    return fail(std::string("no fill_slots call in the response \u2014 call fill_slots with the fields you could fill "
                            "(return nothing for a field not in the document)"));
  };
  auto asking = request_tool_call_or_keep(context, transcript, fill_slots_tool(), "fill_slots", std::move(accept),
                                          "Slot-fill did not return usable fills", "keeping the recorded values.");
  std::optional<json> reply = co_await std::move(asking);
  RefillResult result(field_count);
  if (!reply) co_return result;
  apply_slot_fills(*reply, result);
  co_return result;
}

Task<RefillResult> refill_fields_from_source(const AdaptationContext& context, std::string new_source,
                                             std::vector<RefillField> fields, std::string workflow_description) {
  std::string prompt = refill_prompt(new_source, fields, workflow_description);
  auto asking = request_slot_fills(context, std::move(prompt), "fill_slots", refill_system_prompt(), fields.size());
  co_return co_await std::move(asking);
}

std::string format_row_line(const std::vector<std::string>& cells) { return "  [" + joined(cells, " | ") + "]"; }

std::string line_item_refill_prompt(std::string_view new_source, const std::vector<std::string>& columns,
                                    const std::vector<std::vector<std::string>>& recorded_rows) {
  return "A line-item table was filled from a previous source; the user now wants it filled from the NEW source below "
         "instead. Return ALL of the new source's line items as `rows` \u2014 there may be more or fewer than before. "
         "Each row is the cell values in this column order:\n  " +
         joined(columns, " | ") +
         "\n\nThe previously-recorded rows (for column order + formatting \u2014 keep a unit suffix like \"/per\" if "
         "they have one):\n" +
         rows_text(recorded_rows) + "\n\nNEW SOURCE:\n" + std::string(new_source);
}

std::string repeating_table_refill_prompt(std::string_view new_source, const std::vector<std::string>& columns,
                                          const std::vector<bool>& reasoned, const std::vector<std::string>& offered_values,
                                          const std::vector<std::vector<std::string>>& recorded_rows) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool reason = i < reasoned.size() && reasoned[i];
    labels.push_back(columns[i] + (reason ? " (REASON this one)" : " (copy verbatim)"));
  }
  std::string offered;
  if (!offered_values.empty()) {
    offered = "\n\nValues the form already offers for the reasoned column \u2014 prefer the best-fitting one; if none "
              "fits a row, return a suitable value of your own:\n  " +
              joined(offered_values, "\n  ");
  }
  return "A repeating table was filled from a previous source; refill its rows from the NEW source below. Return EVERY "
         "entry the new source contains as a row of `rows` \u2014 there may be more or fewer than before. Count them "
         "carefully: do not stop early, merge two entries, or invent one, and include only the repeating entries "
         "themselves, not any summary or aggregate line the source may show. Each row is the cell values in this "
         "column order:\n  " +
         joined(labels, " | ") +
         "\n\nFor a \"copy verbatim\" column, take the value straight from the entry, formatted exactly like the "
         "recorded rows show (same shape and units \u2014 a field that rejected a stray symbol or unit in the recording "
         "will reject it again). For the \"REASON this one\" column, choose the value that fits the entry based on WHAT "
         "it is." +
         offered + "\n\nThe previously-recorded rows (for column order + formatting):\n" + rows_text(recorded_rows) +
         "\n\nNEW SOURCE:\n" + std::string(new_source);
}

std::optional<std::uint64_t> first_unsigned_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // One token: the bytes up to the next Unicode white space.
    std::size_t end = at;
    while (end < text.size()) {
      std::size_t length = 1;
      const std::optional<char32_t> c = decode_utf8_at(text, end, length);
      if (c && is_unicode_white_space(*c)) break;
      end += std::max<std::size_t>(length, 1);
    }
    std::string_view token = text.substr(at, end - at);
    if (token.starts_with('+')) token.remove_prefix(1);
    // Read whole, leading zeros and all: only a value past the 64-bit range fails the token.
    bool number = !token.empty();
    std::uint64_t value = 0;
    for (char c : token) {
      if (!number) break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      number = c >= '0' && c <= '9' && value <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
      value = value * 10 + digit;
    }
    if (number) return value;
    at = end;
    while (at < text.size()) {
      std::size_t length = 1;
      const std::optional<char32_t> c = decode_utf8_at(text, at, length);
      if (!(c && is_unicode_white_space(*c))) break;
      at += std::max<std::size_t>(length, 1);
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::cua
