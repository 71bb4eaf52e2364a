// The maker-cloud transport's shared pieces: the one HTTP client for the maker cloud, the server clock
// offset that keeps proofs acceptable, the reading of the service's DPoP challenges, header checks,
// and the two-attempt send of one signed request with a fresh proof per attempt.
//
//   OwnerSnapshot owner{account, services.session->generation(), services.credential_owner, services.session};
//   Task<Result<HttpBodyStream>> sending = open_signed_request(client, request, token, owner, signer);
//   TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response, co_await std::move(sending));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/dpop/proof.hpp"
#include "auth/personal/session.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::accounts {
class CredentialOwner;
}

namespace tavrin::auth {
struct CloudClockOffset;
}

namespace tavrin::auth::personal {

inline constexpr std::string_view kCloudUnconfirmedText = "Cloud request unconfirmed. Check your connection.";
inline constexpr std::string_view kCheckClockText = "Check your device date and time, then retry cloud access";
inline constexpr std::string_view kProofRejectedText =
    "personal_proof_rejected: Tavrin could not verify this device\u2019s cloud proof. Retry cloud access.";
inline constexpr std::string_view kAccessDeniedText =
    "personal_access_denied: This account does not have permission for this cloud operation.";
inline constexpr std::string_view kServiceUnavailableText =
    "personal_service_unavailable: Tavrin cloud authentication is temporarily unavailable. Try again later.";
inline constexpr std::string_view kInvalidCloudCredentialText = "Invalid cloud credential";

// The process-wide maker-cloud client (HTTPS only, TLS 1.2 or newer, no redirects, no proxy, 300 s per
// request unless the request says otherwise), built once; "Cannot initialize the cloud connection"
// for the life of the process when that build failed.
// Tests talk to a loopback fake through the client of their own services record (auth/services.hpp).
// `ca_files`: the process's, read by the first call.
[[nodiscard]] Result<HttpClient> cloud_http_client(const std::shared_ptr<ExtraCaFiles>& ca_files);

// The maker API origin followed by `path`: `base` when given (a services record's), else the program's; the
// not-configured text while the origin is empty.
[[nodiscard]] Result<std::string> maker_api_url(std::string_view path, const std::optional<std::string>& base);

// `clock`'s wall clock in whole Unix seconds (0 before 1970).
std::uint64_t unix_now_secs(const Clock& clock);
// unix_now_secs() plus `offset` (the server's clock less ours), saturating at 0 and at the largest value.
std::uint64_t cloud_now_secs(const Clock& clock, std::int64_t offset);

// Server seconds minus `local_secs` from an HTTP date (IMF-fixdate, RFC 850 or asctime) not before
// 1970 and at most 900 s away; otherwise the check-your-clock text.
[[nodiscard]] Result<std::int64_t> server_clock_offset(std::optional<std::string_view> date, std::uint64_t local_secs);
// The code of a 401's first WWW-Authenticate value of the exact form DPoP error="<code>".
std::optional<std::string> dpop_error_code(int status, const HttpHeaders& headers);
// The texts for 403 and 500 to 599.
std::optional<std::string> personal_cloud_status_error(int status);
// The value itself, or "Invalid cloud credential" for a control byte other than TAB.
[[nodiscard]] Result<std::string> credential_header_value(std::string_view value);

// The account and credential generation a call started under.
struct OwnerSnapshot {
  std::string account_id;
  std::uint64_t generation = 0;
  // Whose lock on the personal credentials counts; none: the process's.
  std::shared_ptr<const accounts::CredentialOwner> credential_owner{};
  // Whose generation `generation` was read from.
  std::shared_ptr<const PersonalSessionState> session{};
};
// The snapshot is still current: same generation, and personal_cloud_account names the same account.
[[nodiscard]] Status ensure_owner_current(const OwnerSnapshot& owner);

// At most two attempts (the second only after a clock resync, kept in `cloud_clock`), each with a fresh
// proof dated by `cloud_clock` in `DPoP` and, with a token, `Authorization: DPoP <token>`. A response other
// than the proof challenges is returned as it came, whatever its status, with its body unread.
[[nodiscard]] Task<Result<HttpBodyStream>> open_signed_request(HttpClient client, HttpClientRequest request,
                                                               std::optional<std::string> access_token,
                                                               OwnerSnapshot owner, dpop::DpopSigner signer,
                                                               std::shared_ptr<CloudClockOffset> cloud_clock);
// The same without an access token and without an owner check: the sign-in exchange, whose account
// is not known before the answer.
[[nodiscard]] Task<Result<HttpBodyStream>> open_unowned_signed_request(HttpClient client, HttpClientRequest request,
                                                                       dpop::DpopSigner signer,
                                                                       std::shared_ptr<CloudClockOffset> cloud_clock);

}  // namespace tavrin::auth::personal
