// Pop-up calendars in a web form's steps: finding the opener, month and year lists and the day button,
// rewriting them for another date, reading a date out of a document's text, and the spans of steps that
// adaptation rebuilds (line-item rows, the date picker), which the step editor keeps read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/editing.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

struct DatePickerSteps {
  std::optional<std::size_t> opener;
  std::optional<std::size_t> month_select;
  std::optional<std::size_t> year_select;
  std::string day_label;
  std::size_t day = 0;
};

std::optional<DatePickerSteps> find_date_picker(const std::vector<ReplayStep>& steps);
// The line-item span ("adapt line-item rows") first, then the picker's ("rewrite a date picker").
std::vector<StepSpan> adaptation_spans(const std::vector<ReplayStep>& steps);
// The number of steps rewritten.
[[nodiscard]] Result<std::size_t> rewrite_date_picker(std::vector<ReplayStep>& steps, const DatePickerSteps& picker,
                                                      std::chrono::year_month_day date);
// "Mar 03 2025", "March 03 2025", "2025-03-03", "03/03/2025", "03 Mar 2025", "03 March 2025", "Mon Mar 03 2025".
std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text);
// strftime's %a %b %B %d %m %Y with English names; other characters are copied.
std::string format_date(std::chrono::year_month_day date, std::string_view pattern);

}  // namespace tavrin::cua
