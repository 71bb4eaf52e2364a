// What the settings page sends to connect (or reconnect) a managed integration, and the checks a start
// runs on it before anything is stored or any provider is contacted.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "integrations/managed_providers.hpp"

namespace tavrin::integrations::managed {

struct StartInput {
  std::string provider_id;
  AuthMethod auth_method = AuthMethod::OAuth;
  AccessMode access_mode = AccessMode::Read;
  std::optional<std::string> region;
  std::optional<std::string> api_key;
  std::optional<std::string> connection_id;  // the saved connection a reconnect replaces
};

// Absent and null mean not given; other keys are ignored. A missing required key, a value of the wrong
// type or an unknown enum text fails with the reader's text.
[[nodiscard]] Result<StartInput> read_start_input(const nlohmann::json& value);

// The key a connection keeps: given, at most 4096 bytes, no CR or LF, not blank; trimmed of Unicode
// white space. "Enter a valid API key" otherwise.
[[nodiscard]] Result<std::string> checked_api_key(const std::optional<std::string>& key);

// The start checks in order (provider, build availability, endpoint, then the method's own
// prerequisite); the connection's MCP endpoint on success.
[[nodiscard]] Result<std::string> check_start_input(const IntegrationCatalogue& catalogue, const StartInput& input);

// Leading and trailing Unicode white space removed.
std::string trim_unicode_space(std::string_view text);

}  // namespace tavrin::integrations::managed
