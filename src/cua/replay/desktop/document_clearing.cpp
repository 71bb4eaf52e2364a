#include "cua/replay/desktop/document_clearing.hpp"

#include <set>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/desktop/target_matching.hpp"

namespace tavrin::cua::replay {
namespace {

std::string process_name_lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr std::string_view kEnumerationText = "cannot enumerate every app window before clearing a document";

}  // namespace

Result<ElementSelector> native_document_selector(const ReplayStep& step) {
  const auto refused = [] { return fail(std::string(kNotNativeDocumentText)); };
  if (step.kind != StepKind::deterministic || !step.selector) return refused();
  const ElementSelector& s = *step.selector;
  if (s.row || s.dom || s.column_header) return refused();
  // The role alone (with the ordinal) is how an unnamed editor is kept.
  if (s.role != "TextArea" && s.role != "WebArea") return refused();
  return s;
}

Result<std::vector<TargetCandidate>> find_document_candidates(ax::AxService& ax,
                                                              const std::vector<platform::AccessibleRef>& windows,
                                                              const ElementSelector& s) {
  if (windows.size() > ax::kTreeNodeLimit) return fail(std::string(kNodeLimitText));
  const ax::TreeWalk walk = ax.walk_tree(windows, 1u << 22);
  if (walk.node_limit) return fail(std::string(kNodeLimitText));
  if (walk.depth_limit) return fail(std::string(kDepthLimitText));
  std::vector<TargetCandidate> out;
  std::vector<bool> nameless;
  bool label_names_one = false;
  // Unnamed editors of the role seen so far in each window, and the root each element lies under.
  std::vector<std::uint64_t> editors_in_window(windows.size(), 0);
  std::size_t window = 0;
  for (const ax::TreeElement& element : walk.elements) {
    if (element.depth == 0) {
      for (std::size_t w = 0; w < windows.size(); ++w) {
        if (ax::AxService::same_element(windows[w], element.ref)) window = w;
      }
    }
    if (!element.info || element.info->role.empty()) return fail(std::string(kUnreadableRoleText));
    std::string_view role = element.info->role;
    if (role.starts_with("AX")) role.remove_prefix(2);
    if (!s.role || *s.role != role) continue;
    const platform::AccessibleInfo& info = *element.info;
    // An unnamed editor is found whatever it shows: by its role in the application's windows, and its
    // place among its likes in its window. Two windows alike still tie.
    const bool unnamed_editor = info.name.empty() && ax::is_editable_text(info);
    std::int32_t score = 0;
    if (unnamed_editor) {
      const std::uint64_t place = window < editors_in_window.size() ? editors_in_window[window]++ : 0;
      score = kUnnamedEditorScore + (place == s.ordinal ? 10 : 0);
    }
    if (given(s.identifier) && info.identifier == *s.identifier) {
      score += looks_generated_identifier(*s.identifier) ? 10 : 100;
    }
    if (given(s.label) && !unnamed_editor) {
      const std::string own = ax::element_name(info);
      const std::int32_t before = score;
      if (own == *s.label) score += 50;
      else if (normalize_label(own) == normalize_label(*s.label)) score += 30;
      label_names_one = label_names_one || score != before;
    }
    if (given(s.labeled_by)) {
      if (auto by = ax.labelled_by_text(element.ref)) {
        if (*by == *s.labeled_by) score += 60;
        else if (normalize_label(*by) == normalize_label(*s.labeled_by)) score += 45;
      }
    }
    if (score > 0) {
      out.push_back({element.ref, score});
      nameless.push_back(unnamed_editor);
    }
  }
  // A label naming a document designates it; an unnamed editor stays in the running only when the label
  // names none (an older recording kept the editor's text as its label).
  if (label_names_one) {
    std::vector<TargetCandidate> named;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!nameless[i]) named.push_back(out[i]);
    }
    return named;
  }
  return out;
}

std::optional<platform::AccessibleRef> pick_document_element(const std::vector<TargetCandidate>& candidates) {
  const TargetCandidate* best = nullptr;
  bool tied = false;
  for (const TargetCandidate& candidate : candidates) {
    if (best == nullptr || candidate.score > best->score) {
      best = &candidate;
      tied = false;
    } else if (candidate.score == best->score) {
      tied = true;
    }
  }
  if (best == nullptr || best->score < 40 || tied) return std::nullopt;
  return best->element;
}

Result<std::vector<platform::AccessibleRef>> application_window_elements(computer::DesktopContext& context,
                                                                         std::string_view app) {
  const std::string name = process_name_lower(computer::strip_exe_suffix(app));
  if (name.empty()) return fail(std::string(kEnumerationText));
  platform::ComputerDesktop& desktop = *context.desktop;
  const std::uint32_t own = desktop.own_pid();
  std::set<std::uint32_t> pids;
  for (const platform::DesktopProcess& process : desktop.processes()) {
    if (process.pid == own) continue;
    if (process_name_lower(computer::strip_exe_suffix(lossy_utf8(process.executable))) == name) pids.insert(process.pid);
  }
  std::vector<platform::AccessibleRef> out;
  if (pids.empty()) return out;
  auto windows = desktop.list_windows();
  if (!windows) return fail(std::string(kEnumerationText));
  for (const platform::DesktopWindow& window : *windows) {
    if (!window.pid || !pids.contains(*window.pid)) continue;
    std::optional<platform::AccessibleRef> element = desktop.window_element(window.id);
    if (!element) return fail(std::string(kEnumerationText));
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace tavrin::cua::replay
