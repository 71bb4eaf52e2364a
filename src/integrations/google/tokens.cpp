#include "integrations/google/tokens.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace tavrin::integrations::google {
namespace {

constexpr JsonField kTokenFields[] = {
    {"refresh_token", JsonFieldType::string, true}, {"access_token", JsonFieldType::string, true},
    {"expires_at", JsonFieldType::u64, true},       {"email", JsonFieldType::string, true},
    {"client_id", JsonFieldType::string, true},     {"client_secret", JsonFieldType::string, true},
    {"granted_scopes", JsonFieldType::optional_string},
};

}  // namespace

Result<GoogleToken> read_google_token_json(std::string_view text) {
  auto document = parse_ordered_json_strict(text);
  // The parser's message quotes the text it read last: here that would be part of a token.
  if (!document) return fail("Google token JSON is malformed", document.error().code());
  TAVRIN_RETURN_IF_ERROR(check_json_record(*document, "struct GoogleToken", kTokenFields));
  GoogleToken token;
  token.refresh_token = (*document)["refresh_token"].get<std::string>();
  token.access_token = (*document)["access_token"].get<std::string>();
  token.expires_at = (*document)["expires_at"].get<std::uint64_t>();
  token.email = (*document)["email"].get<std::string>();
  token.client_id = (*document)["client_id"].get<std::string>();
  token.client_secret = (*document)["client_secret"].get<std::string>();
  if (auto scopes = document->find("granted_scopes"); scopes != document->end() && !scopes->is_null())
    token.granted_scopes = scopes->get<std::string>();
  return token;
}

}  // namespace tavrin::integrations::google
