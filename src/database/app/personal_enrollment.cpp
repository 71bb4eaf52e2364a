#include "database/app/personal_enrollment.hpp"

#include <unistd.h>

#include <cctype>

#include "core/secret_wipe.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/app/legacy_credentials.hpp"
#include "database/connection.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::database::app {

namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Moves a credential text into wiped memory and zeroes the original.
SecretBytes take(std::string& text) {
  SecretBytes bytes = SecretBytes::from_string(text);
  wipe_string(text);
  return bytes;
}

}  // namespace

Status save_enrollment_credentials(Connection& conn, const CredentialKey& key, std::string_view new_text,
                                   std::string_view account_id) {
  return with_immediate_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> stored, get_secret(c, key, kPersonalCredentialKey));
    if (stored) {
      SecretBytes stored_bytes = take(*stored);
      TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> archive, get_secret(c, key, kLegacyPersonalArchiveKey));
      if (archive) {
        SecretBytes archive_bytes = take(*archive);
        LegacyArchiveDecision decision = scrub_legacy_personal_archive(stored_bytes.as_string_view(),
                                                                       archive_bytes.as_string_view(), account_id);
        switch (decision.kind) {
          case LegacyArchiveDecision::Kind::Keep:
            break;
          case LegacyArchiveDecision::Kind::Delete:
            TAVRIN_RETURN_IF_ERROR(delete_secret(c, key, kLegacyPersonalArchiveKey));
            break;
          case LegacyArchiveDecision::Kind::Replace: {
            SecretBytes replacement = take(decision.replacement);
            TAVRIN_RETURN_IF_ERROR(put_secret(c, key, kLegacyPersonalArchiveKey, replacement.as_string_view()));
            break;
          }
        }
      }
    }
    return put_secret(c, key, kPersonalCredentialKey, new_text);
  });
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex_digit(c)) return std::nullopt;
    }
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  return out;
}

Result<std::filesystem::path> pending_keys_path() {
  auto root = platform::app_data_root();
  if (!root) return fail("Account storage unavailable");
  return *root / "pending-personal-keys";
}

void remove_pending_personal_key(std::string_view reference) {
  auto folder = pending_keys_path();
  if (!folder) return;
  auto uuid = canonical_uuid(reference);
  if (!uuid) return;
  const std::filesystem::path entry = *folder / *uuid;
  (void)::unlink(entry.c_str());
}

}  // namespace tavrin::database::app
