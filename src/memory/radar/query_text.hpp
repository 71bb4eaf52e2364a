// Free text and cursors of the Radar bridge routes turned into what the cache queries take: a full-text
// MATCH expression, a decoded page cursor, and a thread's bodies held to a size budget.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "memory/radar/cache_queries.hpp"

namespace tavrin::memory::radar {

// Words split at Unicode white space, each quoted (inner quotes doubled); a word of at least 3 bytes made
// only of letters, digits, '-' and '_' matches as a prefix. AND of the terms; `""` for no word.
std::string fts_phrase_query(std::string_view text);

// "<signed decimal position>:<non-empty key>"; none for no cursor; else "invalid Radar page cursor".
[[nodiscard]] Result<std::optional<RadarPageCursor>> parse_radar_page_cursor(std::optional<std::string_view> cursor);

// From the newest message (last) back: a body keeps at most min(4000, what is left of 16000) characters;
// once the budget is spent older bodies become empty. Missing bodies stay null and cost nothing.
void cap_thread_bodies(std::vector<nlohmann::json>& messages);

}  // namespace tavrin::memory::radar
