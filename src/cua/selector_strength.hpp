// Small judgements about a step's element selector that the runner, the agents and the workflow
// library make alike: whether its anchor can be trusted, whether an automation identifier was generated
// by a UI framework, whether a step is low-confidence, how a selector reads in a line, whether a web
// target is an option of a pop-up list, and the fingerprint of a saved workflow.
//
//   step.low_confidence = step_is_low_confidence(step);
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// A dom part, or one of role, label, identifier, placeholder, url, labeledBy, columnHeader non-empty.
bool selector_is_anchored(const ElementSelector& selector);
bool selector_is_weak(const ElementSelector& selector);
bool looks_generated_identifier(std::string_view identifier);
bool step_is_low_confidence(const ReplayStep& step);
bool is_list_option_element(const DomSelector& dom);
// A text entry (tag "input" or "textarea", or role combobox or textbox in any letter case) inside a
// combobox or autocompleter, as its ancestors' markup tells.
bool is_combobox_like(const DomSelector& dom);
// `Button "Save"`, `element (#main > a)`, `ListItem in "Total" column, row 3`, …
std::string describe_selector(const ElementSelector& selector);
// SHA-256 of the pretty workflow.json text, lower-case hex; the serialisation's failure otherwise.
[[nodiscard]] Result<std::string> workflow_content_digest(const ReplayWorkflow& workflow);

// The selector, without white space and quotes and lower-cased, contains "[type=file]".
bool css_targets_file_input(std::string_view css);

}  // namespace tavrin::cua
