#include "cua/adaptation/uploads.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/browser_names.hpp"

namespace tavrin::cua {
namespace {

constexpr std::chrono::milliseconds kCompanionClickWindow{50};

std::string upload_file_name(std::string_view path) {
  const std::size_t at = path.find_last_of("\\/");
  return std::string(trim_unicode_space(at == std::string_view::npos ? path : path.substr(at + 1)));
}

bool css_has_file_input(const RecordedAction& action) {
  return action.selector && action.selector->dom && ascii_lower(action.selector->dom->css).find("[type=file]") != std::string::npos;
}

bool is_dialog_attach(const RecordedAction& action) { return action.action_type == "attach" && !action.selector; }

std::string strip_www(std::string_view text) {
  while (text.starts_with("www.")) text.remove_prefix(4);
  return ascii_lower(text);
}

std::string_view cut_at_path(std::string_view text) { return text.substr(0, text.find_first_of("#/?")); }

bool is_host_label_text(std::string_view text) {
  if (text.empty() || text.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool names_host(std::string_view typed, const std::string& host) {
  const std::string_view text = trim_unicode_space(typed);
  if (text.starts_with("http://") || text.starts_with("https://")) {
    if (normalized_host(text) == host) return true;
  } else {
    const std::string_view cut = cut_at_path(text);
    const bool spaced = std::any_of(cut.begin(), cut.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
    if (!spaced && is_host_label_text(cut) && strip_www(cut) == host) return true;
  }
  // A partly typed address that the browser completed.
  const std::string partial = strip_www(text);
  return partial.size() >= 5 && partial.find('.') != std::string::npos && partial.front() != '.' &&
         host.find(partial) != std::string::npos;
}

std::optional<std::string> selector_identity(const ReplayStep& step) {
  if (!step.selector) return std::nullopt;
  if (step.selector->identifier) {
    if (step.selector->identifier->empty()) return std::nullopt;
    return *step.selector->identifier;
  }
  if (step.selector->label && !step.selector->label->empty()) return *step.selector->label;
  return std::nullopt;
}

}  // namespace

bool is_file_upload_typing(const RecordedAction& action) {
  return action.action_type == "type" && css_has_file_input(action) && action.typed_text &&
         ascii_lower(*action.typed_text).find("fakepath") != std::string::npos;
}

std::set<std::string> uploaded_file_names(const std::vector<RecordedAction>& actions) {
  std::set<std::string> names;
  for (const RecordedAction& action : actions) {
    if (is_file_upload_typing(action)) names.insert(upload_file_name(*action.typed_text));
  }
  return names;
}

std::vector<RecordedAction> fold_file_uploads(std::vector<RecordedAction> actions) {
  if (std::none_of(actions.begin(), actions.end(), is_file_upload_typing)) return actions;
  std::map<std::string, std::string> dialog_paths;
  for (const RecordedAction& action : actions) {
    if (!is_dialog_attach(action) || !action.typed_text) continue;
    const std::string name = upload_file_name(*action.typed_text);
    if (!name.empty() && name.find('.') != std::string::npos) dialog_paths.emplace(name, *action.typed_text);
  }
  const std::set<std::string> uploaded = uploaded_file_names(actions);
  std::vector<RecordedAction> out;
  for (RecordedAction& action : actions) {
    if (is_file_upload_typing(action)) {
      const auto known = dialog_paths.find(upload_file_name(*action.typed_text));
      std::string path = known != dialog_paths.end() ? known->second : *action.typed_text;
      while (!out.empty() && out.back().action_type == "click" && css_has_file_input(out.back())) {
        const ActionTime removed = out.back().timestamp;
        out.pop_back();
        if (!out.empty() && out.back().action_type == "click" && out.back().selector && out.back().selector->dom &&
            !css_has_file_input(out.back())) {
          // Recorded times are compared in whole milliseconds: 50.4 ms apart is still within 50.
          const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(out.back().timestamp - removed);
          if (gap <= kCompanionClickWindow && gap >= -kCompanionClickWindow) out.pop_back();
        }
      }
      action.action_type = "attach";
      action.typed_text = std::move(path);
      out.push_back(std::move(action));
    } else if (is_dialog_attach(action)) {
      const std::string name = action.typed_text ? upload_file_name(*action.typed_text) : std::string();
      if (action.typed_text && !uploaded.contains(name) && name.find('.') != std::string::npos) out.push_back(std::move(action));
    } else {
      out.push_back(std::move(action));
    }
  }
  return out;
}

std::optional<std::string> normalized_host(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else if (address.starts_with("http://")) {
    rest = address.substr(7);
  } else {
    return std::nullopt;
  }
  std::string host = strip_www(cut_at_path(rest));
  if (host.empty()) return std::nullopt;
  return host;
}

void drop_address_bar_typing(std::vector<ReplayStep>& steps) {
  std::vector<bool> marked(steps.size(), false);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const ReplayStep& navigate = steps[k];
    if (navigate.action_type != "navigate") continue;
    const std::optional<std::string> address =
        navigate.selector && navigate.selector->url ? navigate.selector->url : navigate.typed_text;
    if (!address) continue;
    const std::optional<std::string> host = normalized_host(*address);
    if (!host) continue;
    std::vector<std::size_t> candidates;
    std::vector<std::size_t> pending;
    bool matched = false;
    bool enter_seen = false;
    std::optional<std::string> identity;
    for (std::size_t p = k; p-- > 0;) {
      const ReplayStep& step = steps[p];
      if (step.selector && step.selector->dom) break;
      if (!browser_family(step.app)) break;
      if (step.action_type == "key_press") {
        if (matched) {
          pending.push_back(p);
        } else if (!enter_seen) {
          const std::string key = step.key_name ? ascii_lower(trim_unicode_space(*step.key_name)) : std::string();
          if (key.empty() || key == "enter" || key == "return") {
            candidates.push_back(p);
            enter_seen = true;
          }
        }
        continue;
      }
      if (step.action_type != "type") break;
      const bool names = step.typed_text && names_host(*step.typed_text, *host);
      const std::optional<std::string> own = selector_identity(step);
      if (names) {
        identity = own;
      } else if (!(matched && identity && own && *own == *identity)) {
        break;
      }
      candidates.push_back(p);
      candidates.insert(candidates.end(), pending.begin(), pending.end());
      pending.clear();
      matched = true;
    }
    if (matched) {
      for (std::size_t p : candidates) marked[p] = true;
    }
  }
  std::vector<ReplayStep> kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!marked[i]) kept.push_back(std::move(steps[i]));
  }
  steps = std::move(kept);
}

}  // namespace tavrin::cua
