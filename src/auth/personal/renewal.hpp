// Getting a personal session for a cloud call: from the services' session cache while the cached session is
// usable, else by reading the stored credential and renewing it at the maker API (POST
// /auth/v2/refresh with a proof signed by the device key). One renewal serves every call queued behind
// it; the stored refresh token is rotated with a write-ahead marker, so an answer that never arrives is
// remembered across restarts.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(PersonalSession session, co_await cached_personal_session(true, std::nullopt));
#pragma once

#include <optional>

#include "auth/personal/session.hpp"
#include "auth/services.hpp"
#include "auth/personal/storage.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth::personal {

inline constexpr std::string_view kDiagnosticsWaitText = "Cloud diagnostics will resume after the next cloud operation";

// A usable session. `allow_renewal` false (diagnostics): only a cached one, nothing read or renewed.
// `rejected_session`: the session the maker API just refused; it is dropped and never handed out again.
// Sessions are judged against the services' clock, and renewed through their cloud client and key store.
[[nodiscard]] Task<Result<PersonalSession>> cached_personal_session(
    bool allow_renewal, std::optional<PersonalSession> rejected_session,
    const AuthServices& services = program_auth_services());

// Trades the stored refresh token for a new session, its deadlines from the services' clock.
// `credential_guard` is the held credential lock of the services; the renewal lets go of it for the network
// exchange.
[[nodiscard]] Task<Result<PersonalSession>> renew_personal_session(Profile profile, std::string stored_text,
                                                                   database::app::AppSecretStore store,
                                                                   AsyncMutex::Lock credential_guard,
                                                                   const AuthServices& services);

}  // namespace tavrin::auth::personal
