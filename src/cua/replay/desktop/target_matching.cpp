#include "cua/replay/desktop/target_matching.hpp"

#include <algorithm>

#include "cua/computer/live.hpp"
#include "cua/replay/run/app_probes.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"

namespace tavrin::cua::replay {
namespace {

constexpr std::size_t kLabelValueLimit = 1u << 16;

// The title, else the value (never a password's nor an editable text's), empty when neither.
std::string label_of(const platform::AccessibleInfo& info) { return ax::element_name(info); }

bool alnum_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<TargetCandidate> score_target_candidates(ax::AxService& ax, const platform::AccessibleRef& root,
                                                     const ElementSelector& s, std::string_view role,
                                                     const std::optional<std::string>& label, bool* cut_short) {
  std::vector<TargetCandidate> out;
  const bool wants_label = given(s.label);
  // Only a selector with nothing but its role to go by finds an unnamed editor by its place: one that names
  // a label, an identifier, a labelling element or a column leaves an editor that has none of them out,
  // so that a field not there (yet) is not replaced by whichever unnamed one is.
  const bool role_alone = !wants_label && !given(s.identifier) && !given(s.labeled_by) && !given(s.column_header);
  const ax::TreeWalk walk = ax.walk_tree({root}, wants_label ? kLabelValueLimit : 0);
  if (cut_short) *cut_short = walk.node_limit || walk.depth_limit;
  for (const ax::TreeElement& element : walk.elements) {
    if (!element.info) continue;
    const platform::AccessibleInfo& info = *element.info;
    if (!role.empty() && info.role != role) continue;
    // Text goes only where the user sees it arrive; a hidden editor is still counted among its likes, as
    // the recorder counted it for the ordinal.
    const bool hidden = ax::is_editable_text(info) && !ax::is_showing(info);
    const bool unnamed_editor = role_alone && !role.empty() && info.name.empty() && ax::is_editable_text(info);
    std::int32_t score = unnamed_editor ? kUnnamedEditorScore : 0;
    if (given(s.identifier) && info.identifier == *s.identifier) {
      score = looks_generated_identifier(*s.identifier) ? 10 : 100;
    }
    if (given(s.labeled_by)) {
      if (auto by = ax.labelled_by_text(element.ref)) {
        if (*by == *s.labeled_by) score += 60;
        else if (normalize_label(*by) == normalize_label(*s.labeled_by)) score += 45;
      }
    }
    if (wants_label) {
      const std::string own = label_of(info);
      if (own == *s.label) score += 50;
      else if (label && *label == normalize_label(own)) score += 30;
    }
    if (given(s.column_header)) {
      if (auto cell = ax.grid_cell_position(element.ref)) {
        if (normalize_label(cell->column_header) == normalize_label(*s.column_header)) {
          score += s.row && cell->row == s.row ? 60 : 40;
        }
      }
    }
    // Placeholders and addresses have no attribute to read on this desktop: they add nothing.
    if (score == 0 && !role.empty() && !s.identifier && !s.label) score = 5;
    if (score > 0) out.push_back({.element = element.ref, .score = score, .hidden = hidden});
  }
  return out;
}

std::optional<TargetCandidate> resolve_desktop_target(ax::AxService& ax, const platform::AccessibleRef& root,
                                                      const ElementSelector& selector) {
  if (!selector_is_anchored(selector)) return std::nullopt;
  std::optional<std::string> label;
  if (selector.label) label = normalize_label(*selector.label);
  bool cut_short = false;
  const std::vector<TargetCandidate> candidates =
      score_target_candidates(ax, root, selector, selector.role.value_or(""), label, &cut_short);
  if (candidates.empty()) return std::nullopt;
  std::int32_t best = 0;
  for (const TargetCandidate& candidate : candidates) {
    if (!candidate.hidden) best = std::max(best, candidate.score);
  }
  if (best == 0) return std::nullopt;
  // The ties in document order, hidden editors included: the recorded ordinal counted them too.
  std::vector<const TargetCandidate*> kept;
  std::size_t showing = 0;
  for (const TargetCandidate& candidate : candidates) {
    if (candidate.score != best) continue;
    kept.push_back(&candidate);
    if (!candidate.hidden) ++showing;
  }
  // A walk cut short at the tree limits read the tree level by level, so its ties are not the first ones in
  // document order and the recorded ordinal may point past them: counting would act on another element.
  if (cut_short && (showing > 1 || selector.ordinal > 0)) return std::nullopt;
  if (selector.ordinal < kept.size() && !kept[std::size_t(selector.ordinal)]->hidden) {
    return *kept[std::size_t(selector.ordinal)];
  }
  // The recorded place is hidden now (another tab in front) or beyond the ties: the ordinal picks among
  // the showing ones, the last of them when it is beyond them.
  std::vector<const TargetCandidate*> shown;
  for (const TargetCandidate* candidate : kept) {
    if (!candidate->hidden) shown.push_back(candidate);
  }
  return *shown[selector.ordinal < shown.size() ? std::size_t(selector.ordinal) : shown.size() - 1];
}

std::optional<platform::AccessibleRef> locate_step_element(computer::DesktopContext& context, std::string_view app,
                                                           const ElementSelector& selector, bool weak) {
  if (!selector_is_anchored(selector)) return std::nullopt;
  const std::optional<ElementRef> root = app_window_element(context, app);
  if (!root) return std::nullopt;
  ax::AxService ax(*context.desktop);
  const std::optional<TargetCandidate> hit = resolve_desktop_target(ax, computer::element_ref(*root), selector);
  if (!hit) return std::nullopt;
  const bool strict = weak || given(selector.labeled_by) || given(selector.column_header);
  if (hit->score < (strict ? 40 : 25)) return std::nullopt;
  return hit->element;
}

std::optional<platform::AccessibleRef> find_by_label_extension(ax::AxService& ax, const ElementSelector& selector,
                                                               const platform::AccessibleRef& root) {
  if (!given(selector.role) || !selector.label) return std::nullopt;
  const std::string recorded = normalize_label(*selector.label);
  if (recorded.size() < 4) return std::nullopt;
  const ax::TreeWalk walk = ax.walk_tree({root}, kLabelValueLimit);
  std::vector<platform::AccessibleRef> found;
  bool hidden = false;
  for (const ax::TreeElement& element : walk.elements) {
    if (!element.info || element.info->role != *selector.role) continue;
    const std::string own = normalize_label(label_of(*element.info));
    if (own.size() < 4 || own == recorded) continue;
    const std::string& shorter = own.size() < recorded.size() ? own : recorded;
    const std::string& longer = own.size() < recorded.size() ? recorded : own;
    if (!longer.starts_with(shorter) || alnum_byte(longer[shorter.size()])) continue;
    // A hidden editor still makes the label ambiguous, and is never typed into.
    found.push_back(element.ref);
    hidden = ax::is_editable_text(*element.info) && !ax::is_showing(*element.info);
    if (found.size() == 2) return std::nullopt;
  }
  if (found.size() == 1 && !hidden) return found.front();
  return std::nullopt;
}

std::uint64_t element_ordinal(ax::AxService& ax, const platform::AccessibleRef& root, std::string_view role,
                              std::string_view label, const platform::AccessibleRef& target) {
  return ax.ordinal_under(root, target, role, label);
}

}  // namespace tavrin::cua::replay
