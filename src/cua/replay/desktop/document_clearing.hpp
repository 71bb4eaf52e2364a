// Emptying the one document a `clear_document` step names before a workflow types it afresh: the step
// must carry a native editor selector, every window of the application is searched within the tree
// limits, and only a single best match scoring 40 or more is cleared. Each refuses rather than guesses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "cua/ax/ax.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/replay/desktop/target_matching.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

inline constexpr std::string_view kNotNativeDocumentText =
    "document reconstruction requires a deterministic clear with a native editor selector; replay stopped before "
    "typing";
inline constexpr std::string_view kNodeLimitText = "document lookup exceeded its node limit; no document was cleared";
inline constexpr std::string_view kDepthLimitText = "document lookup exceeded its depth limit; no document was cleared";
inline constexpr std::string_view kCannotLocateDocumentText =
    "cannot locate the document to clear; replay stopped before typing";
inline constexpr std::string_view kUnreadableRoleText =
    "cannot read an element's role while locating the document to clear";

// The clear step's selector when it fits a deterministic clear of a native editor.
[[nodiscard]] Result<ElementSelector> native_document_selector(const ReplayStep& step);

// The elements of the windows' trees that match the selector, with their scores and the window each lies
// under, in the order found. Only documents that are showing count: a hidden tab's never does. An unnamed
// editor is found by its role and place only for a selector with nothing but its role; one that names a
// document finds only that document.
[[nodiscard]] Result<std::vector<TargetCandidate>> find_document_candidates(
    ax::AxService& ax, const std::vector<platform::AccessibleRef>& windows, const ElementSelector& selector);

// The single candidate with the highest score, when that score is 40 or more and no other shares it.
std::optional<platform::AccessibleRef> pick_document_element(const std::vector<TargetCandidate>& candidates);

// The document a clear step empties among the candidates of the application's windows (front one first):
// the single best match of the front window, scoring 40 or more; where several share that score, the
// one holding the keyboard focus. Otherwise why none can be chosen, in words for the user (no document
// showing, only one behind the front window, none matching closely enough, a tie).
[[nodiscard]] Result<platform::AccessibleRef> choose_document_element(
    ax::AxService& ax, const std::vector<platform::AccessibleRef>& windows,
    const std::vector<TargetCandidate>& candidates, const ElementSelector& selector, std::string_view app);

// The window elements of every process of the application (its executable name without ".exe",
// lower-cased), this program's own left out; the active window first, then front to back; empty when
// none runs. Fails when a window or its element cannot be had.
[[nodiscard]] Result<std::vector<platform::AccessibleRef>> application_window_elements(
    computer::DesktopContext& context, std::string_view app);

}  // namespace tavrin::cua::replay
