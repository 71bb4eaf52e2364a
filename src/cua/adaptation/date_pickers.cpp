#include "cua/adaptation/date_pickers.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/line_items.hpp"

namespace tavrin::cua {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const std::string* page_css(const ReplayStep& step) {
  return step.selector && step.selector->dom ? &step.selector->dom->css : nullptr;
}

std::optional<std::string> aria_label(std::string_view css) {
  const std::string_view marker = "aria-label=\"";
  const std::size_t at = css.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = css.find('"', at + marker.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(css.substr(at + marker.size(), end - at - marker.size()));
}

// The words of a label split at Unicode white space: a page's date label may part its words with a
// no-break space ("Mar\u00a03,\u00a02025"). A malformed byte belongs to its word.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, at, length);
    length = std::max<std::size_t>(length, 1);
    if (c && is_unicode_white_space(*c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, length));
    }
    at += length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool names_a_day(std::string_view label) {
  const bool month = std::any_of(kMonths.begin(), kMonths.end(),
                                 [&](std::string_view m) { return label.find(m.substr(0, 3)) != std::string_view::npos; });
  const std::vector<std::string> words = tokens(label);
  const bool year = std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w.size() == 4 && std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_digit(c); });
  });
  return month && year;
}

std::optional<std::pair<std::size_t, std::size_t>> picker_span(const DatePickerSteps& picker) {
  std::size_t low = picker.day;
  std::size_t high = picker.day;
  for (const std::optional<std::size_t>& p : {picker.opener, picker.month_select, picker.year_select}) {
    if (!p) continue;
    low = std::min(low, *p);
    high = std::max(high, *p);
  }
  return std::pair<std::size_t, std::size_t>{low, high + 1};
}

void settle(ReplayStep& step) {
  step.kind = StepKind::deterministic;
  step.promoted_from.reset();
}

// One pattern against the whole text; a blank in the pattern takes one or more blanks.
std::optional<std::chrono::year_month_day> match_date(std::string_view text, std::string_view pattern) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::size_t at = 0;
  const auto digits = [&](std::size_t min, std::size_t max) -> std::optional<unsigned> {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < max && at + n < text.size() && is_ascii_digit(text[at + n])) value = value * 10 + unsigned(text[at + n++] - '0');
    if (n < min) return std::nullopt;
    at += n;
    return value;
  };
  const auto name = [&](bool full) -> std::optional<unsigned> {
    for (unsigned m = 0; m < kMonths.size(); ++m) {
      const std::string_view word = full ? kMonths[m] : kMonths[m].substr(0, 3);
      if (ascii_lower(text.substr(at, word.size())) == ascii_lower(word)) {
        at += word.size();
        return m + 1;
      }
    }
    return std::nullopt;
  };
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '%' && p + 1 < pattern.size()) {
      const char field = pattern[++p];
      std::optional<unsigned> value;
      if (field == 'd') value = digits(1, 2), day = value.value_or(0);
      else if (field == 'm') value = digits(1, 2), month = value.value_or(0);
      else if (field == 'Y') value = digits(4, 4), year = int(value.value_or(0));
      else if (field == 'b' || field == 'B') value = name(field == 'B'), month = value.value_or(0);
      else if (field == 'a') {
        for (std::string_view weekday : kWeekdays) {
          if (ascii_lower(text.substr(at, 3)) == ascii_lower(weekday)) {
            at += 3;
            value = 0;
            break;
          }
        }
      }
      if (!value) return std::nullopt;
    } else if (pattern[p] == ' ') {
      if (at >= text.size() || text[at] != ' ') return std::nullopt;
      while (at < text.size() && text[at] == ' ') ++at;
    } else {
      if (at >= text.size() || text[at] != pattern[p]) return std::nullopt;
      ++at;
    }
  }
  if (at != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

std::string format_date(std::chrono::year_month_day date, std::string_view pattern) {
  const unsigned month = unsigned(date.month());
  const unsigned day = unsigned(date.day());
  const auto two = [](unsigned n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  std::string out;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '%' || p + 1 == pattern.size()) {
      out.push_back(pattern[p]);
      continue;
    }
    switch (pattern[++p]) {
      case 'a': out += kWeekdays[std::chrono::weekday(std::chrono::sys_days(date)).c_encoding()]; break;
      case 'b': out += kMonths[month - 1].substr(0, 3); break;
      case 'B': out += kMonths[month - 1]; break;
      case 'd': out += two(day); break;
      case 'm': out += two(month); break;
      case 'Y': out += std::to_string(int(date.year())); break;
      default: out.push_back('%'), out.push_back(pattern[p]);
    }
  }
  return out;
}

std::optional<DatePickerSteps> find_date_picker(const std::vector<ReplayStep>& steps) {
  DatePickerSteps picker;
  bool found = false;
  for (std::size_t p = 0; p < steps.size() && !found; ++p) {
    const std::string* css = page_css(steps[p]);
    if (css == nullptr) continue;
    std::optional<std::string> label = aria_label(*css);
    if (!label || !names_a_day(*label)) continue;
    picker.day = p;
    picker.day_label = std::move(*label);
    found = true;
  }
  if (!found) return std::nullopt;
  for (std::size_t p = 0; p < steps.size(); ++p) {
    const std::string* css = page_css(steps[p]);
    if (css == nullptr) continue;
    if (!picker.month_select && css->find("name=\"month\"") != std::string::npos) picker.month_select = p;
    if (!picker.year_select && css->find("name=\"year\"") != std::string::npos) picker.year_select = p;
  }
  for (std::size_t p = picker.month_select.value_or(picker.day); p-- > 0;) {
    if (steps[p].action_type == "click") {
      picker.opener = p;
      break;
    }
  }
  return picker;
}

std::vector<StepSpan> adaptation_spans(const std::vector<ReplayStep>& steps) {
  std::vector<StepSpan> spans;
  const auto row_step = [](const ReplayStep& s) { return s.action_type == "add_row" || line_item_slot_role(s).has_value(); };
  const auto first = std::find_if(steps.begin(), steps.end(), row_step);
  if (first != steps.end()) {
    const auto last = std::find_if(steps.rbegin(), steps.rend(), row_step);
    std::size_t end = static_cast<std::size_t>(steps.rend() - last);
    while (end < steps.size() && !steps[end].instruction_edited && is_line_item_step(steps[end])) ++end;
    spans.push_back({static_cast<std::size_t>(first - steps.begin()), end, "adapt line-item rows"});
  }
  if (std::optional<DatePickerSteps> picker = find_date_picker(steps)) {
    const auto [start, end] = *picker_span(*picker);
    spans.push_back({start, end, "rewrite a date picker"});
  }
  return spans;
}

Result<std::size_t> rewrite_date_picker(std::vector<ReplayStep>& steps, const DatePickerSteps& picker,
                                        std::chrono::year_month_day date) {
  const auto [start, end] = *picker_span(picker);
  TAVRIN_RETURN_IF_ERROR(refuse_edited_steps(steps, start, end, "rewrite a date picker"));
  const int year = int(date.year());
  std::size_t count = 0;
  std::size_t day = picker.day;
  if (picker.opener) {
    settle(steps[*picker.opener]);
    ++count;
  }
  if (picker.month_select) {
    ReplayStep& month = steps[*picker.month_select];
    month.typed_text = std::to_string(unsigned(date.month()) - 1);
    month.hint = "Select " + format_date(date, "%B %Y") + " in the date picker";
    settle(month);
    ++count;
  }
  if (picker.year_select) {
    ReplayStep& year_step = steps[*picker.year_select];
    year_step.typed_text = std::to_string(year);
    settle(year_step);
    ++count;
  } else if (picker.month_select) {
    const std::vector<std::string> words = tokens(picker.day_label);
    bool same_year = false;
    if (!words.empty()) {
      std::string_view last = words.back();
      if (last.starts_with('+') || last.starts_with('-')) last.remove_prefix(1);
      same_year = !last.empty() && last.size() <= 9 && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }) &&
                  (words.back().starts_with('-') ? -std::stoi(std::string(last)) : std::stoi(std::string(last))) == year;
    }
    const std::string* css = page_css(steps[*picker.month_select]);
    if (!same_year && css != nullptr && css->find("month") != std::string::npos) {
      ReplayStep copy = steps[*picker.month_select];
      std::string& copied_css = copy.selector->dom->css;
      for (std::size_t at = copied_css.find("month"); at != std::string::npos; at = copied_css.find("month", at + 4)) {
        copied_css.replace(at, 5, "year");
      }
      copy.typed_text = std::to_string(year);
      copy.hint = "Select year " + std::to_string(year) + " in the date picker";
      settle(copy);
      steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(*picker.month_select + 1), std::move(copy));
      if (day > *picker.month_select) ++day;
      ++count;
    }
  }
  ReplayStep& day_step = steps[day];
  if (day_step.selector && day_step.selector->dom) {
    std::string& css = day_step.selector->dom->css;
    const std::string marker = "aria-label=\"";
    if (const std::size_t at = css.find(marker); at != std::string::npos) {
      const std::size_t from = at + marker.size();
      if (const std::size_t close = css.find('"', from); close != std::string::npos) {
        css.replace(from, close - from, format_date(date, "%a %b %d %Y"));
      }
    }
  }
  day_step.hint = "Select " + format_date(date, "%b %d %Y") + " in the date picker";
  settle(day_step);
  return count + 1;
}

std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  for (std::string_view pattern : {"%b %d %Y", "%B %d %Y", "%Y-%m-%d", "%m/%d/%Y", "%d %b %Y", "%d %B %Y", "%a %b %d %Y"}) {
    if (std::optional<std::chrono::year_month_day> date = match_date(trimmed, pattern)) return date;
  }
  return std::nullopt;
}

}  // namespace tavrin::cua
