// Finding a step's desktop element again: every element of the application window's tree scored against
// the step's selector (identifier, labelling element, label, grid column, role), the winner chosen with
// the recorded ordinal breaking ties, the step locator's thresholds, and the last-resort search for the
// one element whose label extends the recorded one. Every walk keeps to the tree limits of cua/ax.
//
//   if (auto hit = locate_step_element(context, "gnome-calculator", selector, false)) press(*hit);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/ax/ax.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

struct TargetCandidate {
  platform::AccessibleRef element;
  std::int32_t score = 0;
  std::size_t window = 0;  // which of the searched roots it lies under
  bool hidden = false;     // an editable text that is not showing: counted for the ordinal, never chosen
};

// What an editable text without a name scores for a selector of its role: it is told apart from its likes
// by the ordinal alone, never by the text it shows.
inline constexpr std::int32_t kUnnamedEditorScore = 40;

// The scored elements under the root (root included) in document order. `role` empty: any role;
// `label` the selector's label through normalize_label, none when it has no label. An editable text
// without a name scores kUnnamedEditorScore whatever its text when the selector has nothing but its role
// (no label, identifier, labelling element nor column header) to go by.
// An editable text that is not showing (a hidden tab's, one scrolled away) is listed marked hidden.
// `cut_short`, when given, tells whether the walk stopped at the tree limits of cua/ax.
std::vector<TargetCandidate> score_target_candidates(ax::AxService& ax, const platform::AccessibleRef& root,
                                                     const ElementSelector& selector, std::string_view role,
                                                     const std::optional<std::string>& label,
                                                     bool* cut_short = nullptr);

// The element the selector designates under the root, with its score: of the candidates tied at the best
// score of a showing one, counted with the hidden editors among them as the recorder counted them, the one
// at the selector's ordinal; when that one is hidden or the ordinal is beyond them, the showing one at the
// ordinal, else the last showing one. None for a selector without an anchor or without showing
// candidates, and none when a walk cut short at the tree limits would have to count ties or an ordinal
// to choose.
std::optional<TargetCandidate> resolve_desktop_target(ax::AxService& ax, const platform::AccessibleRef& root,
                                                      const ElementSelector& selector);

// The selector's element in the running application's window, when it scores at least 25 (40 for a weak
// step or a selector with a labelling element or a column header).
std::optional<platform::AccessibleRef> locate_step_element(computer::DesktopContext& context, std::string_view app,
                                                           const ElementSelector& selector, bool weak);

// The one element of the selector's role whose label extends the recorded one at a word boundary; none
// when that one is an editor that is not showing.
std::optional<platform::AccessibleRef> find_by_label_extension(ax::AxService& ax, const ElementSelector& selector,
                                                               const platform::AccessibleRef& root);

// Among the elements of that role word and label before the target in document order, how many; 0 when
// the target is not there.
std::uint64_t element_ordinal(ax::AxService& ax, const platform::AccessibleRef& root, std::string_view role,
                              std::string_view label, const platform::AccessibleRef& target);

}  // namespace tavrin::cua::replay
