// The digest's place in the raw event log: the single row (id 1) of `digest_cursor` in the memory index,
// the timestamp of the newest event already turned into pages. Texts are stored and returned unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::vault {

inline constexpr std::string_view kDigestCursorEpoch = "1970-01-01T00:00:00Z";

// The row's `last_ts`; a missing row is the connection's no-rows error.
[[nodiscard]] Result<std::string> get_digest_cursor(Connection& conn);
// Sets `last_ts` and stamps `updated_at`; answers the rows changed (0 without the row, which is not made).
[[nodiscard]] Result<std::int64_t> set_digest_cursor(Connection& conn, std::string_view last_ts);
// Back to the epoch, `updated_at` left as it was.
[[nodiscard]] Result<std::int64_t> reset_digest_cursor(Connection& conn);

}  // namespace tavrin::database::vault
