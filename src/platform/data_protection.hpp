// User-scoped data protection: blobs that only the same user on this machine can open, optionally
// bound to extra "entropy" bytes that must be given again to open them. AES-256-GCM under a random
// 256-bit key kept owner-only in ${XDG_CONFIG_HOME:-$HOME/.config}/tavrin-protection/user.key, outside
// the data root, so a copied data folder opens nothing. It guards against other users and copies of the
// data, not against programs running as the same user.
//
//   TAVRIN_ASSIGN_OR_RETURN(Bytes blob, protect_data(byte_view(secret), entropy));
//   TAVRIN_ASSIGN_OR_RETURN(SecretBytes plain, unprotect_data(blob, entropy));
#pragma once

#include <filesystem>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/secret_bytes.hpp"

namespace tavrin::platform {

// The key file's path.
[[nodiscard]] Result<std::filesystem::path> data_protection_key_path();

// Ready when the key file exists (or can be created) and is a regular file of this user with no
// permissions for others; otherwise an error with code "protection_unavailable". A key file that is a
// link, belongs to another user, is open to others or has the wrong size is never used or replaced.
[[nodiscard]] Status data_protection_available();

// Seals `plaintext` under the user's key (created on first use) with `entropy` as associated data.
[[nodiscard]] Result<Bytes> protect_data(ByteView plaintext, ByteView entropy = {});

// Opens a blob of protect_data. Code "unprotect_failed" when the blob is malformed, of another user or
// was protected with other entropy; "protection_unavailable" as above.
[[nodiscard]] Result<SecretBytes> unprotect_data(ByteView blob, ByteView entropy = {});

}  // namespace tavrin::platform
