// The failures of computer use as the agent reads them. An Error of one of the kinds below carries the
// bare text; computer_use_error_text, called once where an answer leaves for the agent, puts the kind's
// prefix before it ("agent error: …", "AX error: …", "io error: …", "http error: …"). An error of no kind
// (the broker's own sentences) is shown as it stands.
//
//   if (!window) co_return fail(ax_failure("window 7 is gone"));
//   write_answer(answer ? answer->dump() : computer_use_error_text(answer.error()));
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kAgentErrorKind = "agent";  // the agent asked for something that cannot be done
inline constexpr std::string_view kAxErrorKind = "ax";        // the desktop or its accessibility tree refused
inline constexpr std::string_view kIoErrorKind = "io";        // a file or folder of the program failed
inline constexpr std::string_view kHttpErrorKind = "http";    // the model call failed

Error agent_failure(std::string message);
Error ax_failure(std::string message);
Error io_failure(std::string message);
Error http_failure(std::string message);

std::string computer_use_error_text(const Error& error);

}  // namespace tavrin::cua
