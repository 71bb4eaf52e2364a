// One activity-generator pass committed: its cards checked, the ids of the stored cards it revises handed
// to the new ones that share the most evidence, and cards and cursor written in one immediate
// transaction that is not applied when the database moved under the pass (another commit, an advanced
// cursor, a renamed or changed card).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/recall/activities.hpp"

namespace tavrin::database::recall {

struct ActivitySegmentDraft {
  std::optional<std::int64_t> id;  // present: extends or replaces a stored card
  std::optional<std::int64_t> representative_frame_id;
  std::string start_at;
  std::string end_at;
  std::string title;
  std::string summary;
  std::vector<std::string> apps;
  std::vector<std::int64_t> source_frame_ids;
};

struct ActivityCommit {
  bool applied = false;
  std::size_t created = 0;  // cards written as new
};

// Sets ids (and a carried representative frame) on `segments` from `prior` by shared evidence; refuses a
// frame given twice or a prior frame given to none.
[[nodiscard]] Status validate_activity_revision(const std::vector<ActivitySegment>& prior,
                                                std::vector<ActivitySegmentDraft>& segments);

// `prior` empty: an append, whose first card may extend the latest stored one by its id. Otherwise the
// newest stored cards, oldest first, which `segments` replace. `now` is the cards' updated-at text.
[[nodiscard]] Result<ActivityCommit> replace_activity_segments(Connection& conn, std::string_view expected_cursor,
                                                               std::string_view new_cursor,
                                                               const std::vector<ActivitySegment>& prior,
                                                               std::vector<ActivitySegmentDraft> segments,
                                                               std::string_view now);

}  // namespace tavrin::database::recall
