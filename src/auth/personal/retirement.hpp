// The end of an enrolled credential while cloud calls run: the maker API revoked its session, or its
// device key is gone. The verdict lands only on the stored credential the failing call's session came
// from; a given-up credential's platform key is deleted, or left on the pending list for a later retry.
#pragma once

#include "auth/personal/key.hpp"
#include "auth/personal/session.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth::personal {

// key_lost: mark the credential's key lost; otherwise remove the enrolled credential and retire its key.
// Runs under the services' credential lock, on the services' app database.
[[nodiscard]] Task<Status> retire_enrolled_credential(PersonalSession session, bool key_lost,
                                                      const AuthServices& services);
// The same with that credential lock already held by the caller.
[[nodiscard]] Task<Status> retire_enrolled_credential_locked(PersonalSession session, bool key_lost,
                                                             const AuthServices& services);

// The transport's form: like retire_enrolled_credential, except that a stored record without an
// enrolled credential (or none at all) is left as it is and counts as done.
[[nodiscard]] Task<Status> commit_pending_key_change(PersonalSession session, bool key_lost,
                                                     const AuthServices& services);

// Deletes a platform key (other kinds need nothing). A refusal is reported to `analytics` (none: not
// reported) and the key stays on the pending list. Blocks on the key store and the file write.
void retire_device_key(const Key& key, PlatformKeyStore& store = platform_key_store(),
                       const AuthAnalytics* analytics = nullptr);

}  // namespace tavrin::auth::personal
