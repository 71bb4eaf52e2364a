// The recorded action: one meaningful thing the user did during a recording (a click, a run of typing, a
// key press, a file picked in a dialog, a switch of application, a document's final text, a navigation),
// with the two records it carries: where its target element is (`ElementSelector`, with the page part
// `DomSelector`) and the text it brought in from a file or a window (`SourceCapture`). A draft written by
// one run of the program is read back unchanged by the next.
//
//   RecordedAction action{.timestamp = now, .app = "mousepad", .action_type = "type"};
//   std::string line = compact_json_text(to_json(action));
//   TAVRIN_ASSIGN_OR_RETURN(RecordedAction again, parse_recorded_action(line));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::cua {

// A page element as the browser extension describes it; `frame` and `optionSet` pass through unchanged.
struct DomSelector {
  std::string css{};
  std::vector<std::string> ancestors{};  // written only when not empty
  std::optional<std::string> nearby_text{};
  std::optional<std::string> tag{};
  std::optional<std::string> role{};
  std::optional<std::string> frame{};
  std::optional<std::uint64_t> nth{};
  std::optional<std::vector<std::string>> option_set{};  // an empty list is kept and written
  friend bool operator==(const DomSelector&, const DomSelector&) = default;
};

// Where an element is, so that a replay can find it again. Equality is exact on every member (no case
// folding, no trimming): it tells that two actions aim at the same element.
struct ElementSelector {
  std::optional<std::string> role{};
  std::optional<std::string> label{};
  std::optional<std::string> identifier{};
  std::optional<std::string> placeholder{};
  std::optional<std::string> url{};
  std::optional<std::string> labeled_by{};
  std::optional<std::string> column_header{};
  std::optional<std::uint64_t> row{};
  std::optional<std::uint64_t> caret_offset{};
  std::uint64_t ordinal = 0;  // among the elements with the same role word and label, 0 for the first
  std::optional<DomSelector> dom{};
  friend bool operator==(const ElementSelector&, const ElementSelector&) = default;
};

struct SourceCapture {
  std::string text{};
  std::optional<std::string> label{};  // the file name, or the window's title
  friend bool operator==(const SourceCapture&, const SourceCapture&) = default;
};

using ActionTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct RecordedAction {
  ActionTime timestamp{};  // UTC
  std::string app{};          // executable name; for a switch the app switched to
  std::string action_type{};  // "click", "type", "key_press", "attach", "file_open", "app_switch", "doc_text", "navigate"
  // Written as null when absent.
  std::optional<std::string> element_role{};
  std::optional<std::string> element_label{};
  std::optional<std::string> typed_text{};
  std::optional<std::string> key_name{};
  std::optional<std::string> ax_tree{};  // the tree before the action
  // Left out when absent.
  std::optional<ElementSelector> selector{};
  std::optional<SourceCapture> source{};
  std::optional<std::string> dom_after{};
  std::optional<std::string> value_before{};
  std::optional<std::string> ax_tree_after{};  // filled at most once, after the action was built
  friend bool operator==(const RecordedAction&, const RecordedAction&) = default;
};

// The role word of a password entry. What is typed there is never kept: written, an action on such a
// field carries no typed text and no value before.
inline constexpr std::string_view kSecureFieldRole = "SecureTextField";
bool targets_secure_field(const RecordedAction& action);

// "2024-05-01T12:34:56Z", with ".250" (milliseconds), 6 or 9 fraction digits only as the time needs them.
std::string format_action_time(ActionTime time);
// An RFC 3339 date-time with "Z" or an offset under a day, converted to UTC.
[[nodiscard]] Result<ActionTime> parse_action_time(std::string_view text);

// Objects with the members in record order; absent members as the record says (null or left out). An
// action on a password field is written without its typed text and value before.
nlohmann::ordered_json to_json(const DomSelector& selector);
nlohmann::ordered_json to_json(const ElementSelector& selector);
nlohmann::ordered_json to_json(const SourceCapture& capture);
nlohmann::ordered_json to_json(const RecordedAction& action);

// From an object, or from an array holding the members in record order. Unknown
// members are skipped; a repeated member ("duplicate field `key_name`"), a missing required one ("missing
// field `app`") or a wrong type fails the read.
[[nodiscard]] Result<DomSelector> dom_selector_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<ElementSelector> element_selector_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<SourceCapture> source_capture_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<RecordedAction> recorded_action_from_json(const nlohmann::ordered_json& value);

// The same from one JSON text (only white space after the value).
[[nodiscard]] Result<SourceCapture> parse_source_capture(std::string_view text);
[[nodiscard]] Result<RecordedAction> parse_recorded_action(std::string_view text);
[[nodiscard]] Result<ElementSelector> parse_element_selector(std::string_view text);

}  // namespace tavrin::cua
