// The text a replayed step types, opens or attaches (its template filled from the clock and the run's
// noted values), the introduction the step agent reads about the workflow, and the two checks that typed
// text arrived in a desktop field.
//
//   std::string text = render_step_template(step, run.notes, *run.services.clock);
//   if (typed_text_visible(ax, field, text) == TypedTextCheck::visible) ...
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "cua/ax/ax.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

using Notes = std::map<std::string, std::string>;

enum class TypedTextCheck { visible = 0, not_visible = 1, unreadable = 2 };

// A dynamic step's template with its clock tokens filled from `local_time`, else the typed text; then
// every "{{note:name}}" whose name was noted replaced by the note.
std::string render_step_template(const ReplayStep& step, const Notes& notes, const std::tm& local_time);
// The same at the clock's local time now.
std::string render_step_template(const ReplayStep& step, const Notes& notes, const tavrin::Clock& clock);

std::string replay_context_preamble(const ReplayWorkflow& workflow);

// The letter-and-digit runs of at least three characters, lower-cased.
std::vector<std::string> text_words(std::string_view text);
// Without U+200B–U+200F, U+202A–U+202E, U+2060–U+206F and U+FEFF, trimmed, lower-cased.
std::string normalize_label(std::string_view text);

TypedTextCheck typed_text_visible(ax::AxService& ax, const platform::AccessibleRef& element, std::string_view text);
// The second opinion for a document whose value cannot be read: the typed text's first line (40
// characters) in the text of the element's subtree.
bool typed_text_in_subtree(ax::AxService& ax, const platform::AccessibleRef& element, std::string_view text);

}  // namespace tavrin::cua::replay
