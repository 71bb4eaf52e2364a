#include "cua/replay/desktop/step_text.hpp"

#include <chrono>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/ocr/textnorm.hpp"

namespace tavrin::cua::replay {
namespace {

void replace_all(std::string& text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string fill_clock_tokens(std::string text, const std::tm& t) {
  char iso[32] = {};
  std::strftime(iso, sizeof iso, "%Y-%m-%d", &t);
  const std::string date =
      std::to_string(t.tm_mon + 1) + "/" + std::to_string(t.tm_mday) + "/" + std::to_string(t.tm_year + 1900);
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  const std::string time = std::to_string(hour12) + ":" + two_digits(t.tm_min) + (t.tm_hour < 12 ? " AM" : " PM");
  replace_all(text, "{{date_iso}}", iso);
  replace_all(text, "{{datetime}}", date + " " + time);
  replace_all(text, "{{date}}", date);
  replace_all(text, "{{time24}}", two_digits(t.tm_hour) + ":" + two_digits(t.tm_min));
  replace_all(text, "{{time}}", time);
  replace_all(text, "{{year}}", std::to_string(t.tm_year + 1900));
  replace_all(text, "{{month}}", std::to_string(t.tm_mon + 1));
  replace_all(text, "{{day}}", std::to_string(t.tm_mday));
  return text;
}

std::string fill_notes(const std::string& text, const Notes& notes) {
  constexpr std::string_view kOpen = "{{note:";
  if (text.find(kOpen) == std::string::npos) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, pos);
    if (open == std::string::npos) break;
    out.append(text, pos, open - pos);
    const std::size_t close = text.find("}}", open + kOpen.size());
    if (close == std::string::npos) {
      pos = open;
      break;
    }
    const std::string name = text.substr(open + kOpen.size(), close - open - kOpen.size());
    if (auto it = notes.find(name); it != notes.end()) out += it->second;
    else out.append(text, open, close + 2 - open);
    pos = close + 2;
  }
  out.append(text, pos);
  return out;
}

bool invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

std::string without_invisible(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    length = std::max<std::size_t>(length, 1);
    if (!c || !invisible_format(*c)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

// Typography folded, invisible characters removed, trimmed and lower-cased as whole texts are (a word's
// last sigma final), so a field that shows ΟΔΟΣ holds the typed οδος.
std::string comparable(std::string_view text) {
  return unicode_lowercase(trim_unicode_space(without_invisible(ocr::normalize_typography(text))), true);
}

}  // namespace

std::string render_step_template(const ReplayStep& step, const Notes& notes, const std::tm& local_time) {
  std::string base = step.kind == StepKind::dynamic && step.template_text ? fill_clock_tokens(*step.template_text, local_time)
                                                                          : step.typed_text.value_or("");
  return fill_notes(base, notes);
}

std::string render_step_template(const ReplayStep& step, const Notes& notes, const tavrin::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  localtime_r(&now, &local);
  return render_step_template(step, notes, local);
}

std::string replay_context_preamble(const ReplayWorkflow& workflow) {
  std::string out;
  const std::string& title = workflow.display_title ? *workflow.display_title : workflow.name;
  if (!title.empty()) out += "You are replaying the recorded workflow \"" + title + "\".\n";
  if (workflow.intent) {
    if (!workflow.intent->goal.empty()) out += "Its purpose: " + workflow.intent->goal + "\n";
    if (!workflow.intent->notes.empty()) {
      out += "Understanding this workflow:\n";
      for (const std::string& note : workflow.intent->notes) out += "- " + note + "\n";
    }
  }
  if (const auto& item = workflow.batch_item) {
    out += "This run is batch item " + std::to_string(item->position) + " of " + std::to_string(item->count) +
           ": it processes \"" + item->document +
           "\" \xE2\x80\x94 every value must come from THIS item's document, not the recording's original.\n";
  }
  if (!out.empty()) out += "\n";
  return out;
}

std::vector<std::string> text_words(std::string_view text) {
  // Letters count by the Alphabetic property, so the vowel signs of Indic scripts stay inside their
  // words; a malformed byte ends a run like any separator.
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t scalars = 0;
  const auto end_run = [&](std::size_t at) {
    if (scalars >= 3) words.push_back(unicode_lowercase(text.substr(start, at - start), true));
    scalars = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (!c) length = 1;
    if (c && is_unicode_alphanumeric(*c)) {
      if (scalars == 0) start = pos;
      ++scalars;
    } else {
      end_run(pos);
    }
    pos += length;
  }
  end_run(text.size());
  return words;
}

std::string normalize_label(std::string_view text) {
  return unicode_lowercase(trim_unicode_space(without_invisible(text)));
}

TypedTextCheck typed_text_visible(ax::AxService& ax, const platform::AccessibleRef& element, std::string_view text) {
  const std::string value = ax.read_element_attribute(element, "AXValue").value_or("");
  if (value.empty()) {
    const std::string role = ax.element_role_word(element);
    if (role == "WebArea") return TypedTextCheck::unreadable;
    // A password field never shows what it holds, so what was typed is taken as entered: judged unseen,
    // the step would go to the model with the password in its prompt, and be typed again.
    if (role == ax::kSecureRole) return TypedTextCheck::visible;
  }
  const std::vector<std::string> words = text_words(text);
  if (words.empty()) return TypedTextCheck::visible;
  // Lower-cased as a whole text, as the words are: a capital sigma ending a word becomes the final sigma
  // the user typed.
  const std::string lower = unicode_lowercase(value, true);
  std::size_t found = 0;
  for (const std::string& word : words) found += lower.find(word) != std::string::npos ? 1 : 0;
  if (words.size() == 1) return found == 1 ? TypedTextCheck::visible : TypedTextCheck::not_visible;
  return 3 * found < 2 * words.size() ? TypedTextCheck::not_visible : TypedTextCheck::visible;
}

bool typed_text_in_subtree(ax::AxService& ax, const platform::AccessibleRef& element, std::string_view text) {
  // The observation lines of the whole subtree, walked within the tree limits.
  const ax::TreeWalk walk = ax.walk_tree({element}, 81);
  std::string listing;
  for (std::size_t i = 0; i < walk.elements.size(); ++i) {
    if (!walk.elements[i].info) continue;
    if (auto line = computer::element_line(i, *walk.elements[i].info)) {
      if (!listing.empty()) listing += '\n';
      listing += *line;
    }
  }
  const std::string tree = comparable(computer::compact_tree_text(listing));
  if (tree.empty()) return true;
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string line = comparable(first);
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < line.size() && count < 40; ++count) {
    std::size_t length = 1;
    (void)decode_utf8_at(line, pos, length);
    pos += std::max<std::size_t>(length, 1);
  }
  line = std::string(trim_unicode_space(std::string_view(line).substr(0, pos)));
  if (line.empty()) return true;
  return tree.find(line) != std::string::npos;
}

}  // namespace tavrin::cua::replay
