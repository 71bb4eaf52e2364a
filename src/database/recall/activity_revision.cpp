#include "database/recall/activity_revision.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/bound_statement.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::recall {

namespace {

// Full precision: julian days and the table's checks blur sub-millisecond spans.
Result<std::int64_t> instant(std::string_view text) {
  Result<std::int64_t> ns = parse_activity_instant(text);
  if (!ns) return fail(Error("invalid activity timestamp"));
  return ns;
}

Status check_segments(std::vector<ActivitySegmentDraft>& segments, bool revision, std::int64_t revision_start,
                      std::int64_t new_cursor) {
  std::optional<std::int64_t> previous_end;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ActivitySegmentDraft& segment = segments[i];
    TAVRIN_ASSIGN_OR_RETURN(segment.start_at, normalize_activity_timestamp(segment.start_at));
    TAVRIN_ASSIGN_OR_RETURN(segment.end_at, normalize_activity_timestamp(segment.end_at));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t start, instant(segment.start_at));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t end, instant(segment.end_at));
    if (!(start < end && end <= new_cursor && end > revision_start)) return fail("Activity lies outside the batch");
    if (segment.id) {
      if (revision || i > 0) return fail("Only an append may extend the preceding activity");
    } else {
      if (start < revision_start) return fail("Activity begins before the revision window");
      if (previous_end && start < *previous_end) return fail("Activities must be chronological and non-overlapping");
    }
    previous_end = end;
    if (trim_unicode_space(segment.title).empty() || utf8_character_count(segment.title) > 160) {
      return fail("Invalid generated activity title");
    }
    if (segment.source_frame_ids.empty()) return fail("Activity has no evidence");
    if (segment.representative_frame_id &&
        std::find(segment.source_frame_ids.begin(), segment.source_frame_ids.end(), *segment.representative_frame_id) ==
            segment.source_frame_ids.end()) {
      return fail("Representative frame is not part of activity evidence");
    }
  }
  return {};
}

bool holds(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Result<std::vector<ActivitySegment>> newest_cards(Connection& conn, std::size_t count) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT " + std::string(kActivityColumns) +
                                                  " FROM activity_segments ORDER BY JULIANDAY(start_at) DESC, start_at "
                                                  "DESC, id DESC LIMIT ?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, static_cast<std::int64_t>(count)));
  TAVRIN_ASSIGN_OR_RETURN(auto cards,
                          collect_rows<ActivitySegment>(stmt, [](const Statement& row) { return read_activity_row(row); }));
  std::reverse(cards.begin(), cards.end());
  return cards;
}

Status write_segment(Connection& conn, const ActivitySegmentDraft& segment, std::string_view now) {
  // App names come from stored frames, whose bytes need not be UTF-8: the writer would throw on this
  // thread, inside the open transaction, where nothing catches it.
  const std::string apps = nlohmann::json(segment.apps).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return database::app::exec_bound(
      conn,
      "INSERT INTO activity_segments (id, start_at, end_at, title, summary, apps, source_frame_ids, "
      "representative_frame_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO "
      "UPDATE SET start_at = excluded.start_at, end_at = excluded.end_at, title = excluded.title, summary = "
      "excluded.summary, apps = excluded.apps, source_frame_ids = excluded.source_frame_ids, "
      "representative_frame_id = excluded.representative_frame_id, updated_at = excluded.updated_at",
      segment.id, segment.start_at, segment.end_at, segment.title, segment.summary, apps,
      nlohmann::json(segment.source_frame_ids).dump(), segment.representative_frame_id, now);
}

// Inside the transaction: false when the pass's view is stale.
Result<bool> commit(Connection& conn, const std::string& expected, const std::string& new_cursor,
                    const std::string& revision_bound, const std::vector<ActivitySegment>& prior,
                    std::vector<ActivitySegmentDraft>& segments, std::string_view now) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "UPDATE activity_processing_state SET cursor = ?1 WHERE id = 1 AND "
      "cursor = ?2 AND revision_since <= ?3",
      new_cursor, expected, revision_bound));
  if (conn.changes() == 0) return false;
  if (!prior.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(auto stored, newest_cards(conn, prior.size()));
    if (stored != prior) return false;
    for (const ActivitySegment& card : prior) {
      const bool kept = std::any_of(segments.begin(), segments.end(),
                                    [&](const ActivitySegmentDraft& s) { return s.id == card.id; });
      if (kept) continue;
      TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
          conn,
          "DELETE FROM activity_segments WHERE id = ?1",
          card.id));
    }
  } else if (!segments.empty() && segments.front().id) {
    ActivitySegmentDraft& first = segments.front();
    TAVRIN_ASSIGN_OR_RETURN(
        auto latest,
        database::app::prepare_bound(
            conn,
            "SELECT representative_frame_id FROM activity_segments WHERE id = ?1 AND start_at = ?2 AND end_at "
            "<= ?3 AND user_title IS NULL AND id = (SELECT id FROM activity_segments ORDER BY JULIANDAY(end_at) "
            "DESC, end_at DESC, id DESC LIMIT 1)",
            *first.id, first.start_at, expected));
    TAVRIN_ASSIGN_OR_RETURN(auto row, first_row<std::optional<std::int64_t>>(
                                          latest, [](RowReader& r) { return r.optional_int64(0); }));
    if (!row) return false;
    if (*row && holds(first.source_frame_ids, **row)) first.representative_frame_id = *row;
  }
  for (const ActivitySegmentDraft& segment : segments) TAVRIN_RETURN_IF_ERROR(write_segment(conn, segment, now));
  return true;
}

}  // namespace

Status validate_activity_revision(const std::vector<ActivitySegment>& prior, std::vector<ActivitySegmentDraft>& segments) {
  std::unordered_map<std::int64_t, std::size_t> owner;
  for (std::size_t p = 0; p < prior.size(); ++p) {
    for (std::int64_t frame : prior[p].source_frame_ids) owner[frame] = p;
  }
  struct Candidate {
    std::size_t shared;
    bool representative;
    std::size_t prior;
    std::size_t segment;
  };
  std::vector<Candidate> candidates;
  std::unordered_set<std::int64_t> seen;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    std::map<std::size_t, std::size_t> shared;
    for (std::int64_t frame : segments[s].source_frame_ids) {
      if (!seen.insert(frame).second) return fail("Activity revision assigns a frame more than once");
      if (auto it = owner.find(frame); it != owner.end()) ++shared[it->second];
    }
    for (const auto& [p, count] : shared) {
      const auto& rep = prior[p].representative_frame_id;
      candidates.push_back({count, rep && holds(segments[s].source_frame_ids, *rep), p, s});
    }
  }
  for (const ActivitySegment& card : prior) {
    for (std::int64_t frame : card.source_frame_ids) {
      if (!seen.contains(frame)) return fail("Activity revision omitted prior evidence");
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::make_tuple(b.shared, b.representative, a.prior, a.segment) <
           std::make_tuple(a.shared, a.representative, b.prior, b.segment);
  });
  std::set<std::size_t> used;
  for (const Candidate& c : candidates) {
    if (segments[c.segment].id || used.contains(c.prior)) continue;
    segments[c.segment].id = prior[c.prior].id;
    used.insert(c.prior);
    if (c.representative) segments[c.segment].representative_frame_id = prior[c.prior].representative_frame_id;
  }
  return {};
}

Result<ActivityCommit> replace_activity_segments(Connection& conn, std::string_view expected_cursor,
                                                 std::string_view new_cursor, const std::vector<ActivitySegment>& prior,
                                                 std::vector<ActivitySegmentDraft> segments, std::string_view now) {
  TAVRIN_ASSIGN_OR_RETURN(std::string expected, normalize_activity_timestamp(expected_cursor));
  TAVRIN_ASSIGN_OR_RETURN(std::string next, normalize_activity_timestamp(new_cursor));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t expected_ns, instant(expected));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t next_ns, instant(next));
  if (next_ns <= expected_ns) return fail("Activity cursor must advance");
  // A card the user renamed is never revised.
  if (std::any_of(prior.begin(), prior.end(), [](const ActivitySegment& card) { return card.title_edited; })) {
    return ActivityCommit{};
  }
  const bool revision = !prior.empty();
  std::int64_t revision_start = expected_ns;
  if (revision) {
    // A stored card's time that does not parse is named by the parser, not taken for a generated one.
    TAVRIN_ASSIGN_OR_RETURN(revision_start, parse_activity_instant(prior.front().start_at));
  }
  if (revision_start > expected_ns) return fail("Revision history begins after the cursor");
  TAVRIN_RETURN_IF_ERROR(check_segments(segments, revision, revision_start, next_ns));
  if (revision) TAVRIN_RETURN_IF_ERROR(validate_activity_revision(prior, segments));
  const std::size_t created = static_cast<std::size_t>(
      std::count_if(segments.begin(), segments.end(), [](const ActivitySegmentDraft& s) { return !s.id; }));
  const std::string bound = revision            ? prior.front().start_at
                            : !segments.empty() ? segments.front().start_at
                                                : expected;
  // Not applied rolls back as well: the cursor update may already have landed.
  std::optional<bool> applied;
  Status done = with_immediate_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(bool ok, commit(c, expected, next, bound, prior, segments, now));
    applied = ok;
    if (!ok) return fail("not applied");
    return {};
  });
  if (applied && !*applied) return ActivityCommit{};
  TAVRIN_RETURN_IF_ERROR(done);
  return ActivityCommit{.applied = true, .created = created};
}

}  // namespace tavrin::database::recall
