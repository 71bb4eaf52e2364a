// User-scoped data protection: blobs that only the same user on this machine can open, optionally
// bound to extra "entropy" bytes that must be given again to open them. AES-256-GCM under a random
// 256-bit key kept owner-only in ${XDG_CONFIG_HOME:-$HOME/.config}/tavrin-protection/user.key, outside
// the data root, so a copied data folder opens nothing. It guards against other users and copies of the
// data, not against programs running as the same user.
//
//   TAVRIN_ASSIGN_OR_RETURN(Bytes blob, protect_data(byte_view(secret), entropy, data_exists));
//   TAVRIN_ASSIGN_OR_RETURN(SecretBytes plain, unprotect_data(blob, entropy));
#pragma once

#include <filesystem>
#include <functional>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin::platform {

// The key file's path. Each call below takes another key file in `key_file` (a store kept for another
// home); empty: this one.
[[nodiscard]] Result<std::filesystem::path> data_protection_key_path();

// Asked only when the key file is missing: whether data sealed under an earlier key may exist. The caller
// knows where its data lies; when it answers yes no key is made, since a new key would open none of that
// data, and the failure (code "protection_key_missing") says that the key is missing and the data kept.
using SealedDataProbe = std::function<bool()>;

// Ready when the key file exists (or may be and has been created) and is a regular file of this user with
// no permissions for others, in an owner-only folder; otherwise an error with code "protection_unavailable"
// that says what is wrong with it, or "protection_key_missing". A key file that is a link, belongs to
// another user, is open to others or has the wrong size is never used or replaced. A key folder open to
// others is made owner-only; one that is a link or another user's is refused.
[[nodiscard]] Status data_protection_available(const SealedDataProbe& sealed_data_exists,
                                              const std::filesystem::path& key_file = {});

// Seals `plaintext` under the user's key with `entropy` as associated data; the key is created on first
// use unless `sealed_data_exists` answers yes.
[[nodiscard]] Result<Bytes> protect_data(ByteView plaintext, ByteView entropy,
                                         const SealedDataProbe& sealed_data_exists,
                                         const std::filesystem::path& key_file = {});

// Opens a blob of protect_data; never creates a key. Code "unprotect_failed" when the blob is malformed,
// of another user or was protected with other entropy; "protection_unavailable" or
// "protection_key_missing" as above.
[[nodiscard]] Result<SecretBytes> unprotect_data(ByteView blob, ByteView entropy = {},
                                                 const std::filesystem::path& key_file = {});

}  // namespace tavrin::platform
