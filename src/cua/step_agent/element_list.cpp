#include "cua/step_agent/element_list.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/run/values.hpp"

namespace tavrin::cua::step_agent {
namespace {

bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

std::string_view trim_leading_space(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

std::vector<std::string_view> split_lines(std::string_view text, bool drop_cr) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (drop_cr && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

constexpr std::array<std::string_view, 24> kInteractiveRoles = {
    "tab",       "edit",     "link",     "cell",     "input",     "button",      "slider",      "select",
    "option",    "tabitem",  "spinner",  "textbox",  "combobox",  "checkbox",    "menuitem",    "listitem",
    "treeitem",  "textarea", "hyperlink", "textfield", "radiobutton", "splitbutton", "searchfield", "popupbutton"};
constexpr std::array<std::string_view, 5> kFeedbackRoles = {"alert", "banner", "status", "statusbar", "progressbar"};

bool is_interactive(std::string_view role) {
  return std::find(kInteractiveRoles.begin(), kInteractiveRoles.end(), role) != kInteractiveRoles.end();
}

std::vector<std::string> snapshot_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : split_lines(text, true)) {
    std::string_view line = trim_unicode_space(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close != std::string_view::npos &&
          std::all_of(line.begin() + 1, line.begin() + static_cast<std::ptrdiff_t>(close),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        const std::string_view rest = trim_unicode_space(line.substr(close + 1));
        if (rest.empty()) continue;
        out.emplace_back(rest);
        continue;
      }
    }
    out.emplace_back(line);
  }
  return out;
}

void write_group(std::string& out, const std::vector<std::string>& lines, char sign) {
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) {
    out += "  ";
    out += sign;
    out += ' ';
    out += replay::clip_with_ellipsis(lines[i], 120);
    out += '\n';
  }
  if (lines.size() > 10) {
    out += "  ";
    out += sign;
    out += " … " + std::to_string(lines.size() - 10) + " more\n";
  }
}

}  // namespace

std::string strip_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (length == 0) length = 1;
    if (!c || !is_invisible(*c)) out.append(text, pos, length);
    pos += length;
  }
  return out;
}

std::string normalize_label(std::string_view text) { return replay::normalize_label(text); }

std::string normalize_loose(std::string_view text) { return normalize_label(ocr::normalize_typography(text)); }

bool contains_normalized(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return unicode_lowercase(ocr::normalize_typography(haystack))
             .find(unicode_lowercase(ocr::normalize_typography(needle))) != std::string::npos;
}

std::vector<std::string> step_focus_words(const ReplayStep& step) {
  std::vector<std::string> candidates;
  if (step.instruction_edited) {
    candidates.push_back(step.hint);
  } else {
    if (step.selector) {
      const ElementSelector& s = *step.selector;
      for (const auto* field : {&s.label, &s.labeled_by, &s.placeholder, &s.column_header}) {
        if (*field) candidates.push_back(**field);
      }
      if (s.dom && s.dom->nearby_text) candidates.push_back(*s.dom->nearby_text);
    }
    if (step.guard && step.guard->locator) candidates.push_back(*step.guard->locator);
  }
  std::vector<std::string> words;
  for (const std::string& candidate : candidates) {
    const std::string normal = normalize_label(candidate);
    std::size_t pos = 0;
    while (pos < normal.size()) {
      std::size_t length = 1;
      std::size_t start = pos;
      // A word runs up to the next white space character.
      while (pos < normal.size()) {
        const std::optional<char32_t> c = decode_utf8_at(normal, pos, length);
        if (length == 0) length = 1;
        if (c && is_unicode_white_space(*c)) break;
        pos += length;
      }
      if (pos - start > 2) words.push_back(normal.substr(start, pos - start));
      if (pos < normal.size()) pos += length;
    }
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.size() > 12) words.resize(12);
  return words;
}

std::string line_role_word(std::string_view line) {
  const std::string_view t = trim_leading_space(line);
  const std::size_t mark = t.find("] ");
  if (mark == std::string_view::npos) return {};
  const std::string_view rest = t.substr(mark + 2);
  return ascii_lower(rest.substr(0, rest.find_first_of(" \"")));
}

ClippedList clip_element_list(std::string_view text, std::size_t budget, const std::vector<std::string>& focus_words) {
  if (text.size() <= budget) return {std::string(text), false};
  const std::vector<std::string_view> lines = split_lines(text, false);
  struct Scored {
    std::size_t position;
    int score;
    bool interactive;
  };
  std::vector<Scored> scored;
  scored.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_leading_space(lines[i]);
    const std::string role = line_role_word(lines[i]);
    const bool interactive = is_interactive(role);
    int score = 0;
    if (interactive) score += 3;
    if (std::find(kFeedbackRoles.begin(), kFeedbackRoles.end(), role) != kFeedbackRoles.end()) score += 4;
    if (t.find('"') != std::string_view::npos) score += 1;
    if (!focus_words.empty()) {
      const std::string normal = normalize_label(t);
      if (std::any_of(focus_words.begin(), focus_words.end(),
                      [&](const std::string& w) { return normal.find(w) != std::string::npos; })) {
        score += 3;
      }
    }
    scored.push_back({i, score, interactive});
  }
  std::vector<Scored> ordered = scored;
  std::stable_sort(ordered.begin(), ordered.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::size_t room = budget < 140 ? 0 : budget - 140;
  std::vector<bool> kept(lines.size(), false);
  for (const Scored& s : ordered) {
    const std::size_t cost = lines[s.position].size() + 1;
    if (cost <= room) {
      kept[s.position] = true;
      room -= cost;
    }
  }
  std::string out;
  std::size_t hidden = 0;
  std::size_t interactive = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kept[i]) {
      out.append(lines[i]);
      out += '\n';
    } else {
      ++hidden;
      if (scored[i].interactive) ++interactive;
    }
  }
  out += "… " + std::to_string(hidden) + " element(s) hidden to fit context (" + std::to_string(interactive) +
         " interactive). read_subtree(index) expands a container shown above; scroll reveals off-screen content.\n";
  return {std::move(out), true};
}

std::optional<std::string> find_element_line(std::string_view text, std::size_t index) {
  const std::string prefix = "[" + std::to_string(index) + "] ";
  for (std::string_view line : split_lines(text, true)) {
    const std::string_view t = trim_leading_space(line);
    if (t.starts_with(prefix)) return std::string(t);
  }
  return std::nullopt;
}

std::string element_subtree_lines(std::string_view text, std::size_t index) {
  const std::string prefix = "[" + std::to_string(index) + "] ";
  const std::vector<std::string_view> lines = split_lines(text, true);
  std::size_t i = 0;
  std::size_t depth = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view t = trim_leading_space(lines[i]);
    if (t.starts_with(prefix)) {
      depth = lines[i].size() - t.size();
      break;
    }
  }
  if (i == lines.size()) return {};
  std::string out;
  for (++i; i < lines.size(); ++i) {
    const std::string_view t = trim_leading_space(lines[i]);
    if (t.empty()) continue;
    if (lines[i].size() - t.size() <= depth) break;
    if (!out.empty()) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string snapshot_diff(std::string_view previous, std::string_view current) {
  const std::vector<std::string> before = snapshot_lines(previous);
  const std::vector<std::string> after = snapshot_lines(current);
  std::unordered_map<std::string, std::size_t> counts;
  for (const std::string& line : before) ++counts[line];
  std::vector<std::string> appeared;
  for (const std::string& line : after) {
    auto it = counts.find(line);
    if (it != counts.end() && it->second > 0) {
      --it->second;
    } else {
      appeared.push_back(line);
    }
  }
  std::vector<std::string> disappeared;
  for (const std::string& line : before) {
    auto it = counts.find(line);
    if (it != counts.end() && it->second > 0) {
      --it->second;
      disappeared.push_back(line);
    }
  }
  if (appeared.empty() && disappeared.empty()) {
    return "Observed since your last action: no visible change in the element snapshot.\n\n";
  }
  std::string out =
      "Observed since your last action (+ appeared / - disappeared) — weigh this against the step's recorded "
      "response before repeating any action:\n";
  write_group(out, appeared, '+');
  write_group(out, disappeared, '-');
  out += '\n';
  return out;
}

}  // namespace tavrin::cua::step_agent
