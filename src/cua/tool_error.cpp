#include "cua/tool_error.hpp"

namespace tavrin::cua {

Error agent_failure(std::string message) { return Error(std::move(message), std::string(kAgentErrorKind)); }
Error ax_failure(std::string message) { return Error(std::move(message), std::string(kAxErrorKind)); }
Error io_failure(std::string message) { return Error(std::move(message), std::string(kIoErrorKind)); }
Error http_failure(std::string message) { return Error(std::move(message), std::string(kHttpErrorKind)); }

std::string computer_use_error_text(const Error& error) {
  const std::string& kind = error.code();
  if (kind == kAgentErrorKind) return "agent error: " + error.what();
  if (kind == kAxErrorKind) return "AX error: " + error.what();
  if (kind == kIoErrorKind) return "io error: " + error.what();
  if (kind == kHttpErrorKind) return "http error: " + error.what();
  return error.what();
}

}  // namespace tavrin::cua
