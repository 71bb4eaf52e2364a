#include "integrations/managed/start_input.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;

Result<std::string> required_text(const json& value, const char* key) {
  auto found = value.find(key);
  if (found == value.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return found->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& value, const char* key) {
  auto found = value.find(key);
  if (found == value.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string or null");
  return std::optional<std::string>(found->get<std::string>());
}

constexpr std::string_view kUnicodeSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The byte length of the white-space character at the front (or back) of `text`, 0 when none.
std::size_t space_at(std::string_view text, bool front) {
  for (std::string_view space : kUnicodeSpaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

// A member naming one of an enum's variants; an unknown one is quoted back, cut short.
template <class Variant>
Result<Variant> required_variant(const json& value, const char* key,
                                 std::optional<Variant> (*parse)(std::string_view) noexcept, std::string_view expected) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, required_text(value, key));
  auto parsed = parse(text);
  if (!parsed) {
    return fail(std::string(key) + ": unknown variant `" + short_excerpt(text, kQuotedInputBytes) + "`, expected " +
                std::string(expected));
  }
  return *parsed;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return std::string(text);
}

Result<StartInput> read_start_input(const json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct StartInput");
  StartInput input;
  TAVRIN_ASSIGN_OR_RETURN(input.provider_id, required_text(value, "provider_id"));
  TAVRIN_ASSIGN_OR_RETURN(input.auth_method,
                          required_variant(value, "auth_method", database::app::parse_auth_method, "`oauth` or `api_key`"));
  TAVRIN_ASSIGN_OR_RETURN(input.access_mode, required_variant(value, "access_mode", database::app::parse_access_mode,
                                                              "`read` or `read_write`"));
  TAVRIN_ASSIGN_OR_RETURN(input.region, optional_text(value, "region"));
  TAVRIN_ASSIGN_OR_RETURN(input.api_key, optional_text(value, "api_key"));
  TAVRIN_ASSIGN_OR_RETURN(input.connection_id, optional_text(value, "connection_id"));
  return input;
}

Result<std::string> checked_api_key(const std::optional<std::string>& key) {
  if (!key || key->size() > 4096 || key->find_first_of("\r\n") != std::string::npos) {
    return fail("Enter a valid API key");
  }
  std::string trimmed = trim_unicode_space(*key);
  if (trimmed.empty()) return fail("Enter a valid API key");
  return trimmed;
}

Result<std::string> check_start_input(const IntegrationCatalogue& catalogue, const StartInput& input) {
  TAVRIN_RETURN_IF_ERROR(catalogue.provider(input.provider_id));
  TAVRIN_RETURN_IF_ERROR(catalogue.check_build_availability(input.provider_id, input.auth_method));
  TAVRIN_ASSIGN_OR_RETURN(std::string endpoint, catalogue.resolve_provider_endpoint(
                                                    input.provider_id, input.auth_method, input.access_mode, input.region));
  if (input.auth_method == AuthMethod::ApiKey) {
    TAVRIN_RETURN_IF_ERROR(checked_api_key(input.api_key));
  } else {
    TAVRIN_RETURN_IF_ERROR(catalogue.oauth_client_setup(input.provider_id));
  }
  return endpoint;
}

}  // namespace tavrin::integrations::managed
