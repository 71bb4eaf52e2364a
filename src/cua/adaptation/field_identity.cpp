#include "cua/adaptation/field_identity.hpp"

#include <algorithm>
#include <map>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/selector_strength.hpp"

namespace tavrin::cua {
namespace {

bool is_generated_id(std::string_view id) {
  const auto digit = [](char c) { return is_ascii_digit(c); };
  if (std::all_of(id.begin(), id.end(), digit)) return true;
  for (std::size_t i = 0; i + 3 < id.size(); ++i) {
    if (digit(id[i]) && digit(id[i + 1]) && digit(id[i + 2]) && digit(id[i + 3])) return true;
  }
  std::vector<std::string> pieces{""};
  for (char c : id) {
    if (c == '-' || c == '_') pieces.emplace_back();
    else pieces.back().push_back(c);
  }
  if (pieces.size() > 1 && !pieces.back().empty() && std::all_of(pieces.back().begin(), pieces.back().end(), digit)) {
    return true;
  }
  for (const std::string& piece : pieces) {
    if (piece.size() >= 2) {
      for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
        if (digit(piece[i]) && is_ascii_letter(piece[i + 1])) return true;
      }
    }
    if (piece.size() >= 6) {
      const bool lower = std::any_of(piece.begin(), piece.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      const bool upper_or_digit =
          std::any_of(piece.begin(), piece.end(), [&](char c) { return (c >= 'A' && c <= 'Z') || digit(c); });
      if (lower && upper_or_digit) return true;
    }
  }
  return false;
}

const DomSelector* page_selector(const ReplayStep& step) {
  return step.selector && step.selector->dom ? &*step.selector->dom : nullptr;
}

bool is_bare_container(std::string_view css) {
  const std::string_view compound = css.substr(0, css.find_first_of(" >"));
  if (compound.find_first_of("#:[") != std::string_view::npos) return false;
  const std::string_view element = compound.substr(0, compound.find('.'));
  return element == "li" || element == "ul" || element == "ol" || element == "div" || element == "nav" ||
         element == "section";
}

}  // namespace

std::string field_identity_key(const DomSelector& dom) {
  const std::string& css = dom.css;
  const std::string tag = dom.tag && !dom.tag->empty() ? *dom.tag : css.substr(0, css.find_first_of(" #.>["));
  const std::string aria = "[aria-label=\"";
  if (auto at = css.find(aria); at != std::string::npos) {
    const std::size_t start = at + aria.size();
    if (auto end = css.find('"', start); end != std::string::npos) return tag + "|label:" + css.substr(start, end - start);
  }
  if (css.find_first_of(" >") != std::string::npos || css.find('#') == std::string::npos) return css;
  const std::size_t hash = css.find('#');
  const std::size_t end = css.find_first_of(".:[", hash + 1);
  const std::string id = css.substr(hash + 1, end == std::string::npos ? std::string::npos : end - hash - 1);
  if (id.empty() || !is_generated_id(id)) return css;
  if (dom.nearby_text) {
    const std::string nearby(trim_unicode_space(*dom.nearby_text));
    if (!nearby.empty()) return tag + "|label:" + nearby;
  }
  return tag + "|volatile";
}

std::optional<RepeatedFieldRows> group_repeated_field_steps(const std::vector<ReplayStep>& steps) {
  std::map<FieldKey, std::size_t> counts;
  std::vector<std::optional<std::string>> keys(steps.size());
  for (std::size_t p = 0; p < steps.size(); ++p) {
    if (const DomSelector* dom = page_selector(steps[p])) {
      keys[p] = field_identity_key(*dom);
      ++counts[{steps[p].app, *keys[p]}];
    }
  }
  RepeatedFieldRows rows{.row_of_step = std::vector<std::optional<std::uint64_t>>(steps.size()),
                         .row_starts = std::vector<bool>(steps.size()),
                         .container_steps = std::vector<bool>(steps.size()),
                         .field_pairs = {}};
  std::uint64_t row = 0;
  std::set<std::string> current;
  std::optional<std::string> previous;
  bool restarted = false;
  for (std::size_t p = 0; p < steps.size(); ++p) {
    const DomSelector* dom = page_selector(steps[p]);
    if (dom == nullptr) continue;
    const std::string& key = *keys[p];
    if (counts[{steps[p].app, key}] < 2) continue;
    if (is_list_option_element(*dom)) continue;
    if (is_bare_container(dom->css)) {
      if (!current.empty()) rows.container_steps[p] = true;
      continue;
    }
    if (!current.empty() && current.count(key) > 0 && previous != key) {
      current.clear();
      ++row;
      rows.row_starts[p] = true;
      restarted = true;
    }
    rows.row_of_step[p] = row;
    rows.field_pairs.insert({steps[p].app, key});
    current.insert(key);
    previous = key;
  }
  if (!restarted) return std::nullopt;
  return rows;
}

std::pair<std::size_t, std::size_t> changed_step_span(const RepeatedFieldRows& rows) {
  const std::size_t count = rows.row_of_step.size();
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < count; ++i) {
    const bool marked = rows.row_of_step[i] || (i < rows.row_starts.size() && rows.row_starts[i]) ||
                        (i < rows.container_steps.size() && rows.container_steps[i]);
    if (!marked) continue;
    if (!first) first = i;
    last = i;
  }
  return {first.value_or(0), last.value_or(count == 0 ? 0 : count - 1)};
}

std::string field_label_from_hint(std::string_view hint) {
  // Only the leading blanks go before the prefixes are matched, so that a bare "Type " leaves nothing.
  const std::string_view trimmed = trim_unicode_space(hint);
  if (trimmed.empty()) return "value";
  std::string_view text = hint.substr(static_cast<std::size_t>(trimmed.data() - hint.data()));
  for (std::string_view prefix : {"Determine the ", "Determine ", "Enter the ", "Enter ", "Type the ", "Type "}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (const std::size_t from = text.find(" from "); from != std::string_view::npos) text = text.substr(0, from);
  text = trim_unicode_space(text);
  return text.empty() ? std::string("value") : std::string(text);
}

}  // namespace tavrin::cua
