// Turning one batch of captured frames into activity cards without the database: frames grouped by clock
// minute, a model's reply checked and mapped onto them (sessions cut at capture gaps, short ones absorbed,
// neighbours of one title merged, the previous card extended), and the local labels used when no model
// reply can be had.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/recall/activity_records.hpp"

namespace tavrin::memory::recall {

// Whitespace runs become one space; the first `n` characters stay.
std::string normalize_text(std::string_view text, std::size_t n);
// RFC 3339 (a space for the "T" too) → Unix ns; the error "invalid capture timestamp".
[[nodiscard]] Result<std::int64_t> capture_instant(std::string_view text);

[[nodiscard]] Result<std::vector<ActivityObservation>> group_by_minute(const std::vector<EvidenceFrame>& frames);
// `previous` starts in the recap day of `frame` and `frame` follows its end by 0 to 120 s.
bool continues_activity(const infra::bridge::TimeSource& time, const ActivitySegment& previous,
                        const EvidenceFrame& frame);

ActivityCard build_activity_card(const std::vector<EvidenceFrame>& frames, std::size_t first, std::size_t last,
                                 std::int64_t window_end_ns, std::string title, std::string summary);
std::string local_activity_title(const std::vector<EvidenceFrame>& frames, std::size_t first, std::size_t last);

[[nodiscard]] std::expected<std::vector<ActivityCard>, ActivityFailure> map_generated_activities(
    const infra::bridge::TimeSource& time, std::string_view reply, const std::vector<EvidenceFrame>& frames,
    const std::vector<ActivityObservation>& observations, const std::optional<ActivitySegment>& previous,
    std::int64_t window_end_ns);
[[nodiscard]] Result<std::vector<ActivityCard>> label_locally(const std::vector<EvidenceFrame>& frames,
                                                              std::int64_t window_end_ns);

}  // namespace tavrin::memory::recall
