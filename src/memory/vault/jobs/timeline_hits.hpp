// Time machine search hits and the reciprocal rank fusion that merges the six sources' ranked lists
// (screen text, accessibility text, audio, UI events, memories, video chunks) into one relevance order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::memory::vault::jobs {

struct TimelineHit {
  std::int64_t id = 0;
  std::string timestamp;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> full_text;
  std::string source;  // ocr, a11y, audio, ui_event, memory or video_chunk
  std::optional<float> score;  // set by fusion only
  friend bool operator==(const TimelineHit&, const TimelineHit&) = default;
};

// Members in field order; absent values as null.
nlohmann::ordered_json timeline_hit_json(const TimelineHit& hit);

struct TimelineHitKey {
  std::string source;
  std::int64_t id = 0;
  friend bool operator==(const TimelineHitKey&, const TimelineHitKey&) = default;
};

// Every occurrence of a key adds 1 / (position + k + 1) (k 0 counts as 1). Best first; equal scores keep
// the order in which their keys first appear (list, then position).
std::vector<std::pair<TimelineHitKey, float>> reciprocal_rank_fusion(const std::vector<std::vector<TimelineHitKey>>& lists,
                                                                     std::uint32_t k);

// Where a fused key first occurs among the lists (list, then position), with its fused score.
struct FusedPlace {
  std::size_t list = 0;
  std::size_t position = 0;
  float score = 0;
};

// The keys fused with k = 60: at most `limit` places, best first, one per key.
std::vector<FusedPlace> fuse_timeline_keys(const std::vector<std::vector<TimelineHitKey>>& lists, std::size_t limit);

// The lists fused with k = 60: at most `limit` hits, one per key (the first occurrence's fields), each
// with its fused score. Any hit record with `source`, `id` and `score` fuses so: the recall search's
// records as well as these.
template <class Hit = TimelineHit>
std::vector<Hit> fuse_timeline_hits(std::vector<std::vector<Hit>> lists, std::size_t limit) {
  std::vector<std::vector<TimelineHitKey>> keys;
  keys.reserve(lists.size());
  for (const auto& list : lists) {
    auto& list_keys = keys.emplace_back();
    list_keys.reserve(list.size());
    for (const Hit& hit : list) list_keys.push_back({hit.source, hit.id});
  }
  std::vector<Hit> out;
  for (const FusedPlace& place : fuse_timeline_keys(keys, limit)) {
    // Each place is a different key's first occurrence, so no hit is taken twice.
    Hit& hit = out.emplace_back(std::move(lists[place.list][place.position]));
    hit.score = place.score;
  }
  return out;
}

}  // namespace tavrin::memory::vault::jobs
