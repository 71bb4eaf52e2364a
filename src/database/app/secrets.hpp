// The secret store's side of the app database connection: its set-up on a new connection and the
// background scrub of freed pages after plaintext credentials were sealed. The sealing store itself is
// not built yet: init_secret_store only prepares the connection and hands out an empty state.
#pragma once

#include <memory>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

// The secret store's shared state, kept and copied with the app database handle.
struct SecretStoreState {};

// Runs on the connection thread once per connection set-up, after the migrations. Turns `secure_delete`
// on. It never creates the `secret_encryption` row: that row's absence is what later makes the sealing
// store seal every plaintext value left in `secrets`.
[[nodiscard]] Result<std::shared_ptr<SecretStoreState>> init_secret_store(Connection& conn);

// "PRAGMA wal_checkpoint(TRUNCATE)"; fails with "credential cleanup checkpoint is busy" (an SQLite busy
// error) when another connection keeps the log from being truncated.
[[nodiscard]] Status checkpoint_or_busy(Connection& conn);

// When `cleanup_pending` is 1: checkpoint, VACUUM, checkpoint, then clear the flag. The first failing
// step's error is answered and the flag stays 1. Without the row, or with 0, nothing is done.
[[nodiscard]] Status finish_credential_cleanup(Connection& conn);

}  // namespace tavrin::database::app
