// Payload arguments of desktop commands: the compact declaration form of the command table, and the
// decoding of an invocation's payload against it, with the rejection texts the interface receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/commands/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin::app::commands {

// Parses a declaration such as "name:text ?limit:u32 ids:[text] mode:(cloud|local|off)".
// Types: text, bool, u8, u16, u32, u64, i32, i64, number, uuid, json (any value), [T] (array), <T> (object
// of text keys to T), (a|b|...) (one of these strings), {Record} or {Record|member,...} (an object, with
// members declared like arguments and separated by commas; {=Record|...} takes the parsed object as it
// stands, where a member given twice kept its last value, instead of refusing the repeat). A leading "?" makes an argument optional,
// absent or null; a leading "*" makes it optional when absent, while a null must still fit the type.
// A record's last members may add "~" after that mark ("?~key:text"): a record given as an array may
// then end before them.
[[nodiscard]] Result<std::vector<ArgSpec>> parse_params(std::string_view params);

// Decodes `payload` for `command` against `args`, in declared order. Success: an object with the
// present arguments only (an optional one that is absent or null is left out). Failure: the text the
// call is rejected with, for the first argument in declared order that fails. `repeated` lists the keys
// the payload's text gave more than once (paths from the payload): a record refuses a member given twice.
[[nodiscard]] Result<nlohmann::json> decode_args(std::string_view command, const std::vector<ArgSpec>& args,
                                               const nlohmann::json& payload,
                                               const std::vector<RepeatedKey>* repeated = nullptr);

// What a type is called in decoding failures ("a string", "u32", "struct Redaction").
std::string expected_text(const ArgType& type);

}  // namespace tavrin::app::commands
