#include "memory/vault/jobs/timeline_hits.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "database/record_fields.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

struct KeyHash {
  std::size_t operator()(const TimelineHitKey& key) const noexcept {
    return std::hash<std::string>()(key.source) ^ (std::hash<std::int64_t>()(key.id) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

nlohmann::ordered_json timeline_hit_json(const TimelineHit& hit) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(id, timestamp, app_name, window_name, full_text, source, score);
  return database::record_json(hit, kFields, database::RecordKeys::member_name);
}

std::vector<std::pair<TimelineHitKey, float>> reciprocal_rank_fusion(const std::vector<std::vector<TimelineHitKey>>& lists,
                                                                     std::uint32_t k) {
  const float base = static_cast<float>(k == 0 ? 1 : k);
  std::unordered_map<TimelineHitKey, std::size_t, KeyHash> slot;
  std::vector<std::pair<TimelineHitKey, float>> scored;
  for (const auto& list : lists) {
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
      const float share = 1.0F / (static_cast<float>(rank) + base + 1.0F);
      auto [it, fresh] = slot.try_emplace(list[rank], scored.size());
      if (fresh) {
        scored.emplace_back(list[rank], share);
      } else {
        scored[it->second].second += share;
      }
    }
  }
  // Stable: keys of equal score stay in the order they were first met.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return scored;
}

std::vector<FusedPlace> fuse_timeline_keys(const std::vector<std::vector<TimelineHitKey>>& lists, std::size_t limit) {
  std::unordered_map<TimelineHitKey, std::pair<std::size_t, std::size_t>, KeyHash> first;
  for (std::size_t list = 0; list < lists.size(); ++list) {
    for (std::size_t position = 0; position < lists[list].size(); ++position) {
      first.try_emplace(lists[list][position], list, position);
    }
  }
  std::vector<FusedPlace> out;
  for (const auto& [key, score] : reciprocal_rank_fusion(lists, 60)) {
    if (out.size() >= limit) break;
    const auto& [list, position] = first.at(key);
    out.push_back({list, position, score});
  }
  return out;
}

}  // namespace tavrin::memory::vault::jobs
