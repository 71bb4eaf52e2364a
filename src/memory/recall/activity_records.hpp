// The records the activity cards' generation shares: the failure kinds of a pass, what a pass reports to
// the job, the job's memory of a batch that keeps failing, observations and the cards a batch yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/recall/activities.hpp"
#include "database/recall/activity_revision.hpp"

namespace tavrin::memory::recall {

using database::recall::ActivityProcessingState;
using database::recall::ActivitySegment;
using database::recall::EvidenceFrame;

inline constexpr std::int64_t kActivitySecondNs = 1'000'000'000;
// Frames further apart than this are separate stretches of capture.
inline constexpr std::int64_t kActivityGapNs = 120 * kActivitySecondNs;

// One line on standard error.
void activity_log_line(std::string_view line);

enum class ActivityFailureKind {
  timeout,
  provider_unavailable,
  personal_sign_in_required,
  managed_request_unconfirmed,
  provider_rejected,
  empty_response,
  invalid_json,
  invalid_assignment,
  session_too_long,  // reported as "invalid_assignment"; carries the item's observations
  storage,
};
std::string_view activity_failure_text(ActivityFailureKind kind);

struct ActivityFailure {
  ActivityFailureKind kind = ActivityFailureKind::storage;
  std::size_t first_observation = 0;  // session_too_long only
  std::size_t last_observation = 0;
};

struct ActivityPassReport {
  std::optional<std::string> processor;  // "local" or "cloud"
  std::uint64_t cards_created = 0;
  std::uint32_t model_failures = 0;
  std::uint32_t local_fallbacks = 0;
};

struct ActivityFailureTracker {
  std::string cursor;  // of the last failed batch
  std::uint32_t count = 0;
};

struct ActivityObservation {
  std::optional<std::string> label;
  std::size_t first_frame = 0;
  std::size_t last_frame = 0;  // inclusive
};

// A card to store: `id` set when it extends that stored card.
using ActivityCard = database::recall::ActivitySegmentDraft;

}  // namespace tavrin::memory::recall
