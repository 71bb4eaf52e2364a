// JSON parsing on nlohmann-json. The library on its own keeps the last of two equal keys, throws on bad
// input and takes any depth; these helpers refuse too deep nesting, the strict ones duplicate object keys at
// any depth too, and every problem is an Error that says where it is:
// "invalid JSON at byte 9 (line 2, column 2): duplicate key \"a\"".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin {

// The deepest nesting of arrays and objects any of these accept; deeper input fails with "json_too_deep". Copying
// and writing a value recurse once per level, so a value nested tens of thousands deep would overflow the stack of
// whoever touched it next. Every parse of outside input goes through this file.
inline constexpr int kMaxJsonDepth = 256;

// Error codes: "json_syntax", "json_duplicate_key" and "json_too_deep". Comments and trailing commas are syntax
// errors.
[[nodiscard]] Result<nlohmann::json> parse_json_strict(std::string_view text);
// The same, keeping object members in document order.
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

// For peers whose documents may repeat a key (the last value wins, as the library has it): otherwise as strict,
// nesting limit included; codes "json_syntax" and "json_too_deep".
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text);
// parse_ordered_json of the one value the text starts with; whatever follows it is not read (a peer that
// writes more after its answer).
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json_first_value(std::string_view text);
// A key that one object of a document gives more than once: the way to that object from the outermost
// value (member names, and array indices in decimal) and the key.
struct RepeatedKey {
  std::vector<std::string> object;
  std::string key;
  bool operator==(const RepeatedKey&) const = default;
};

// parse_json, with every array under a member named `key` whose items are all integers 0 to 255 read
// straight into a binary value holding all of them (a value taken as it is gets them back as sent, so
// none may be dropped); an array holding anything else stays an array, as sent. With `repeated`, every
// key an object gives again is noted there, once for each repeat (the value kept is still the last).
[[nodiscard]] Result<nlohmann::json> parse_json_with_byte_arrays(std::string_view text, std::string_view key,
                                                                std::vector<RepeatedKey>* repeated = nullptr);

// parse_json, noting in `repeated` every key an object gives again, once for each repeat (the value kept
// is the last): for readers that refuse a repeat only of the members they read.
[[nodiscard]] Result<nlohmann::json> parse_json_noting_repeats(std::string_view text,
                                                               std::vector<RepeatedKey>& repeated);
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json_noting_repeats(std::string_view text,
                                                                               std::vector<RepeatedKey>& repeated);

// parse_json that keeps only the scalars at the top: the members (or elements) of the outermost value
// that are arrays or objects are read and checked as parse_json checks them, but left out. For reading a
// few plain members of a large document without building the rest.
[[nodiscard]] Result<nlohmann::json> parse_json_top_level(std::string_view text);

// parse_json for callers that only test the outcome with is_discarded(): a discarded value for any input
// parse_json refuses.
nlohmann::json parse_json_or_discarded(std::string_view text);

// Whether the text opens more than `limit` arrays and objects inside one another, counted on the text itself
// (brackets inside strings skipped): for a caller whose own limit is below kMaxJsonDepth, so that no deeper
// value is ever built. Closers that close nothing count down too: such a text is no JSON, and the parser refuses
// it at that byte.
bool json_text_deeper_than(std::string_view text, int limit);

// The member `key` of `value`, or nullptr when `value` is no object or has no such member; valid while
// `value` is.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& value, std::string_view key);

// The text member `key` of `object`; none when it is missing or null. A member of another type gives none
// too and sets `wrong_type`, so that a reader takes several members and refuses once.
std::optional<std::string> optional_text_member(const nlohmann::json& object, std::string_view key,
                                                bool& wrong_type);

// For answering input that parse_json refused as too deep: the same text read with every array and object
// that would open past the nesting limit left out (an array drops the element, an object the member).
// Code "json_syntax" only.
[[nodiscard]] Result<nlohmann::json> parse_json_pruned(std::string_view text);

// The same value in the other object representation, copied node by node: to `json` its object members sort
// by key, to `ordered_json` they keep the source's order. Unlike a trip through text, the copy keeps each
// number's kind and takes strings as they are (writing text throws on a string that is not UTF-8).
nlohmann::json to_plain_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

}  // namespace tavrin
