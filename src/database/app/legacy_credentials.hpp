// Credential files that earlier versions left as loose JSON files in the profile folder are moved
// into the secret store: each file's exact bytes are archived (base64) under "legacy.file." + its
// relative path, and the file is deleted only once the archive is known to hold those very bytes.
//
//   TAVRIN_ASSIGN_OR_RETURN(AppSecretStore store, secret_store_on(database));
//   co_await protect_legacy_credentials(profile_dir, store);  // failures are logged, never returned
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/secret_store.hpp"

namespace tavrin::database::app {

// Relative to the profile folder, in the order they are imported.
inline constexpr std::array<std::string_view, 10> kLegacyCredentialFiles = {
    "secrets/auth.json",
    "secrets/codex_auth.json",
    "codex/auth.json",
    "secrets/providers.json",
    "secrets/google/gmail.json",
    "secrets/google/calendar.json",
    "secrets/google/drive.json",
    "integrations/google/gmail.json",
    "integrations/google/calendar.json",
    "integrations/google/drive.json",
};

inline constexpr std::string_view kLegacyArchivePrefix = "legacy.file.";
inline constexpr std::string_view kLegacyPersonalArchiveKey = "legacy.file.secrets/auth.json";

// Archives and deletes every legacy file that still exists. Skipped in a helper process and when the
// store's credential key cannot seal. Each failure is one "[secrets] Legacy credential cleanup
// deferred: " line on standard error; the remaining files go on and the next run retries.
Task<void> protect_legacy_credentials(std::filesystem::path profile_dir, AppSecretStore store);

// One file: absent is success. A link anywhere below the profile folder is refused, a file whose
// archive holds other bytes stays, and a file that changed while it was archived stays.
[[nodiscard]] Task<Status> archive_legacy_credential_file(std::filesystem::path profile_dir, AppSecretStore store,
                                                          std::string relative_path);

// What to do with the archived personal credential file once new personal credentials are stored.
struct LegacyArchiveDecision {
  enum class Kind { Keep, Delete, Replace };
  Kind kind = Kind::Keep;
  std::string replacement;  // the new archive text, for Replace only

  friend bool operator==(const LegacyArchiveDecision&, const LegacyArchiveDecision&) = default;
};

// Drops from the archived personal file (base64 of a JSON object) the `token` and `refresh_token` that
// the stored credentials (JSON) of `account_id` already hold. Anything unexpected keeps the archive.
[[nodiscard]] LegacyArchiveDecision scrub_legacy_personal_archive(std::string_view stored_credentials,
                                                                  std::string_view archive_text,
                                                                  std::string_view account_id);

}  // namespace tavrin::database::app
