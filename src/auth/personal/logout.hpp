// Personal sign-out, local first: a durable clear marker is written before anything is deleted, every
// clearing step can run twice, and the revocation of the cloud session is a sealed to-do record in
// pending-personal-logout that a background loop sends until the maker cloud answers 204. A revocation
// that can never be carried out leaves the unconfirmed-personal-logout marker until acknowledged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/personal_credential.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth::personal {

// All three with the services' credential lock held by the caller. Marking writes the clear marker, makes
// the services' cached credentials stale and records that no account is current; the local sign-out then
// clears.
[[nodiscard]] Status mark_local_sign_out(std::string_view account_id, const AuthServices& services);
// The old key's retirement failure goes to the services' analytics.
[[nodiscard]] Task<Status> sign_out_local_account(std::string account_id,
                                                  const AuthServices& services = program_auth_services());
[[nodiscard]] Task<Status> clear_local_account(std::string account_id,
                                               const AuthServices& services = program_auth_services());

// One pass over unfinished clearings and pending revocations.
Task<void> complete_pending_sign_outs_once(const AuthServices& services = program_auth_services());
// Passes forever, `pause` apart; the first starts at once.
Task<void> complete_pending_sign_outs(std::chrono::milliseconds pause,
                                      const AuthServices& services = program_auth_services());

[[nodiscard]] Result<std::filesystem::path> pending_sign_out_dir();
[[nodiscard]] Result<std::filesystem::path> unconfirmed_marker_path();
[[nodiscard]] Status queue_session_revocation(const Credentials& cloud);
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_pending_sign_outs();
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_pending_clears();
// Whether a sign-out is queued or its clearing of local data is unfinished; the clears are listed only
// when no sign-out is queued. The listing's failure text otherwise.
[[nodiscard]] Result<bool> has_pending_personal_sign_out();
[[nodiscard]] Status remove_sign_out_file(const std::filesystem::path& path);
// Whether the account's database failed to open in a way after which its stored credential can never be
// read: the storage error nearest the outside of the chain is a missing or invalid key or a file that is
// not a database. Any other failure may pass.
bool credential_database_never_readable(const Error& open_failure);
// 43 characters of unpadded base64url that decode to 32 bytes.
bool is_valid_revocation_handle(std::string_view handle);
// Both under the services' sign-out lock.
[[nodiscard]] Status mark_sign_out_unconfirmed(const AuthServices& services);
[[nodiscard]] Result<std::optional<std::string>> read_unconfirmed_sign_out();
[[nodiscard]] Status acknowledge_unconfirmed_sign_out(std::string_view id, const AuthServices& services);

// POST /auth/v2/logout with the handle, no proof and no token, within the services' logout wait: true only
// on 204.
[[nodiscard]] Task<bool> send_logout_request(std::string handle,
                                             const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth::personal
