#include "memory/recall/activity_shaping.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/vault/jobs/recap.hpp"

namespace tavrin::memory::recall {

namespace {

constexpr std::int64_t kActivitySessionNs = 3600 * kActivitySecondNs;
constexpr std::size_t kCardTitleChars = 140;
constexpr std::size_t kCardSummaryChars = 600;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trimmed(const std::optional<std::string>& text) {
  return text ? trim_unicode_space(*text) : std::string_view();
}

Result<std::vector<std::int64_t>> frame_times(const std::vector<EvidenceFrame>& frames) {
  std::vector<std::int64_t> times;
  times.reserve(frames.size());
  for (const EvidenceFrame& frame : frames) {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t ns, capture_instant(frame.timestamp));
    times.push_back(ns);
  }
  return times;
}

std::optional<std::string> dominant_title(const std::vector<EvidenceFrame>& frames, std::size_t first,
                                          std::size_t last) {
  std::map<std::pair<std::string, std::string>, std::size_t> pairs;
  std::size_t counted = 0;
  for (std::size_t i = first; i <= last; ++i) {
    std::string_view app = trimmed(frames[i].app_name);
    std::string_view window = trimmed(frames[i].window_name);
    if (app.empty() || window.empty() || ascii_iequal(app, window)) continue;
    ++pairs[{std::string(app), std::string(window)}];
    ++counted;
  }
  const std::pair<std::string, std::string>* best = nullptr;
  std::size_t most = 0;
  for (const auto& [pair, count] : pairs) {
    if (count > most) best = &pair, most = count;
  }
  if (!best || most < 2 || 2 * most <= counted) return std::nullopt;
  std::size_t same_app = 0;
  for (std::size_t i = first; i <= last; ++i) same_app += trimmed(frames[i].app_name) == best->first ? 1 : 0;
  if (2 * same_app <= last - first + 1) return std::nullopt;
  return normalize_text(best->first + " \u00b7 " + best->second, kCardTitleChars);
}

std::vector<std::string> distinct_apps(const std::vector<EvidenceFrame>& frames, std::size_t first, std::size_t last) {
  std::set<std::string> apps;
  for (std::size_t i = first; i <= last; ++i) {
    if (frames[i].app_name && !frames[i].app_name->empty()) apps.insert(*frames[i].app_name);
  }
  return {apps.begin(), apps.end()};
}

void merge_apps(std::vector<std::string>& into, const std::vector<std::string>& more) {
  into.insert(into.end(), more.begin(), more.end());
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

ActivityCard card_over(const std::vector<EvidenceFrame>& frames, const std::vector<std::int64_t>& times,
                       std::size_t first, std::size_t last, std::int64_t window_end_ns, std::string title,
                       std::string summary) {
  ActivityCard card;
  card.start_at = database::recall::timeline_utc_text(times[first]);
  const std::int64_t next = last + 1 < frames.size() ? times[last + 1] : window_end_ns;
  card.end_at = database::recall::timeline_utc_text(std::min({times[last] + 1'000'000, next, window_end_ns}));
  card.apps = distinct_apps(frames, first, last);
  for (std::size_t i = first; i <= last; ++i) card.source_frame_ids.push_back(frames[i].id);
  card.representative_frame_id = frames[first + (last - first + 1) / 2].id;
  card.title = std::move(title);
  card.summary = std::move(summary);
  return card;
}

// Runs of frames [first, last] without a capture gap inside.
std::vector<std::pair<std::size_t, std::size_t>> gapless_runs(const std::vector<std::int64_t>& times,
                                                              std::size_t first, std::size_t last) {
  std::vector<std::pair<std::size_t, std::size_t>> runs{{first, first}};
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (times[i] - times[i - 1] > kActivityGapNs) {
      runs.emplace_back(i, i);
    } else {
      runs.back().second = i;
    }
  }
  return runs;
}

struct SessionSegment {
  std::string title;
  std::string summary;
  std::size_t first_frame = 0;
  std::size_t last_frame = 0;
  bool continued = false;
};

struct Shaper {
  const std::vector<EvidenceFrame>& frames;
  const std::vector<std::int64_t>& times;
  std::int64_t previous_start = 0;  // with a continued segment

  std::int64_t start_of(const SessionSegment& s) const { return s.continued ? previous_start : times[s.first_frame]; }
  std::int64_t length_of(const SessionSegment& s) const { return times[s.last_frame] - start_of(s); }
  bool gap_between(std::size_t earlier) const { return times[earlier + 1] - times[earlier] > kActivityGapNs; }

  bool may_merge(const SessionSegment& a, const SessionSegment& b) const {
    return b.first_frame == a.last_frame + 1 && !gap_between(a.last_frame) &&
           times[b.last_frame] - start_of(a) <= kActivitySessionNs;
  }

  void absorb_short(std::vector<SessionSegment>& segments) const {
    const std::size_t n = frames.size();
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = 0; i < segments.size() && !changed; ++i) {
        const std::size_t s = segments[i].first_frame;
        const std::size_t e = segments[i].last_frame;
        const bool gap_before = s == 0 || gap_between(s - 1);
        const bool has_after = e + 1 < n;
        const bool gap_after = has_after && gap_between(e);
        if ((!has_after && gap_before) || (has_after && gap_before && gap_after)) continue;
        const std::int64_t end = gap_after || !has_after ? times[e] : times[e + 1];
        const std::int64_t limit = (has_after ? 600 : 180) * kActivitySecondNs;
        if (end - start_of(segments[i]) >= limit) continue;
        std::size_t a = i;
        if (i > 0 && may_merge(segments[i - 1], segments[i])) {
          a = i - 1;
        } else if (!(i + 1 < segments.size() && may_merge(segments[i], segments[i + 1]))) {
          continue;
        }
        SessionSegment& earlier = segments[a];
        SessionSegment& later = segments[a + 1];
        if (length_of(later) > length_of(earlier)) {
          earlier.title = later.title;
          earlier.summary = later.summary;
        }
        earlier.last_frame = later.last_frame;
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(a) + 1);
        changed = true;
      }
    }
  }
};

Result<std::int64_t> card_instant(const std::string& text) { return capture_instant(text); }

void push_or_merge(std::vector<ActivityCard>& cards, ActivityCard card, bool contiguous) {
  if (!cards.empty() && contiguous && ascii_iequal(cards.back().title, card.title) && !card.summary.empty() &&
      std::none_of(card.apps.begin(), card.apps.end(),
                   [&](const std::string& app) { return ascii_iequal(card.title, app); })) {
    ActivityCard& last = cards.back();
    Result<std::int64_t> start = card_instant(last.start_at);
    Result<std::int64_t> end = card_instant(card.end_at);
    if (start && end && *end - *start <= kActivitySessionNs) {
      last.end_at = card.end_at;
      if (last.summary.find(card.summary) == std::string::npos) {
        last.summary = normalize_text(last.summary + " " + card.summary, kCardSummaryChars);
      }
      last.source_frame_ids.insert(last.source_frame_ids.end(), card.source_frame_ids.begin(),
                                   card.source_frame_ids.end());
      merge_apps(last.apps, card.apps);
      return;
    }
  }
  cards.push_back(std::move(card));
}

struct GeneratedActivity {
  std::size_t first = 0;
  std::size_t last = 0;
  std::string title;
  std::string summary;
  bool continues_previous = false;
};

std::optional<std::vector<GeneratedActivity>> parse_reply(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  nlohmann::json parsed = parse_json_or_discarded(reply.substr(open, close - open + 1));
  if (!parsed.is_object()) return std::nullopt;
  auto list = parsed.find("activities");
  if (list == parsed.end() || !list->is_array()) return std::nullopt;
  std::vector<GeneratedActivity> items;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto first = item.find("first_observation");
    auto last = item.find("last_observation");
    if (first == item.end() || last == item.end() || !first->is_number_unsigned() || !last->is_number_unsigned()) {
      return std::nullopt;
    }
    GeneratedActivity activity;
    activity.first = first->get<std::size_t>();
    activity.last = last->get<std::size_t>();
    auto text = [&](const char* key, std::string& out) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text("title", activity.title) || !text("summary", activity.summary)) return std::nullopt;
    if (auto cont = item.find("continues_previous"); cont != item.end() && !cont->is_null()) {
      if (!cont->is_boolean()) return std::nullopt;
      activity.continues_previous = cont->get<bool>();
    }
    items.push_back(std::move(activity));
  }
  return items;
}

}  // namespace

std::string normalize_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t characters = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && characters < n) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (length == 0) length = 1;
    const bool space = c && trim_unicode_space(text.substr(pos, length)).empty();
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        if (++characters == n) break;
        pending_space = false;
      }
      out.append(text.substr(pos, length));
      ++characters;
    }
    pos += length;
  }
  return out;
}

Result<std::int64_t> capture_instant(std::string_view text) {
  Result<std::int64_t> ns = database::recall::parse_activity_instant(text);
  if (!ns) return fail(Error("invalid capture timestamp"));
  return ns;
}

Result<std::vector<ActivityObservation>> group_by_minute(const std::vector<EvidenceFrame>& frames) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> times, frame_times(frames));
  auto minute = [](std::int64_t ns) {
    const std::int64_t seconds = ns >= 0 ? ns / kActivitySecondNs : -((-ns + kActivitySecondNs - 1) / kActivitySecondNs);
    return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
  };
  std::vector<ActivityObservation> observations;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!observations.empty() && minute(times[i]) == minute(times[observations.back().first_frame])) {
      observations.back().last_frame = i;
    } else {
      observations.push_back({.label = std::nullopt, .first_frame = i, .last_frame = i});
    }
  }
  return observations;
}

bool continues_activity(const infra::bridge::TimeSource& time, const ActivitySegment& previous,
                        const EvidenceFrame& frame) {
  Result<std::int64_t> at = capture_instant(frame.timestamp);
  Result<std::int64_t> start = capture_instant(previous.start_at);
  Result<std::int64_t> end = capture_instant(previous.end_at);
  if (!at || !start || !end) return false;
  const std::int64_t day_start_ms = vault::jobs::recap_day_window(time, *at / 1'000'000).end_ms;
  const std::int64_t after = *at - *end;
  return *start >= day_start_ms * 1'000'000 && after >= 0 && after <= kActivityGapNs;
}

ActivityCard build_activity_card(const std::vector<EvidenceFrame>& frames, std::size_t first, std::size_t last,
                                 std::int64_t window_end_ns, std::string title, std::string summary) {
  std::vector<std::int64_t> times;
  for (const EvidenceFrame& frame : frames) times.push_back(capture_instant(frame.timestamp).value_or(window_end_ns));
  return card_over(frames, times, first, last, window_end_ns, std::move(title), std::move(summary));
}

std::string local_activity_title(const std::vector<EvidenceFrame>& frames, std::size_t first, std::size_t last) {
  if (std::optional<std::string> dominant = dominant_title(frames, first, last)) return *dominant;
  std::map<std::string, std::size_t> counts;
  for (std::size_t i = first; i <= last; ++i) {
    // An empty name is no name: it would lead the title with a bare ", ".
    if (frames[i].app_name && !frames[i].app_name->empty()) ++counts[*frames[i].app_name];
  }
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string joined;
  for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) joined += (i ? ", " : "") + ranked[i].first;
  std::string title = normalize_text(joined, kCardTitleChars);
  return title.empty() ? std::string("Screen activity") : title;
}

std::expected<std::vector<ActivityCard>, ActivityFailure> map_generated_activities(
    const infra::bridge::TimeSource& time, std::string_view reply, const std::vector<EvidenceFrame>& frames,
    const std::vector<ActivityObservation>& observations, const std::optional<ActivitySegment>& previous,
    std::int64_t window_end_ns) {
  auto failure = [](ActivityFailureKind kind, std::size_t a = 0, std::size_t b = 0) {
    return std::unexpected(ActivityFailure{kind, a, b});
  };
  Result<std::vector<std::int64_t>> times = frame_times(frames);
  if (!times) return failure(ActivityFailureKind::storage);
  std::optional<std::vector<GeneratedActivity>> items = parse_reply(reply);
  if (!items) return failure(ActivityFailureKind::invalid_json);
  if (items->empty() || items->size() > 64) return failure(ActivityFailureKind::invalid_assignment);

  Shaper shaper{frames, *times};
  if (previous) {
    Result<std::int64_t> start = capture_instant(previous->start_at);
    if (!start) return failure(ActivityFailureKind::storage);
    shaper.previous_start = *start;
  }
  std::vector<SessionSegment> segments;
  std::size_t expected = 0;
  for (const GeneratedActivity& item : *items) {
    if (item.first != expected || item.last < item.first || item.last >= observations.size()) {
      return failure(ActivityFailureKind::invalid_assignment);
    }
    const std::string title = normalize_text(item.title, kCardTitleChars);
    const std::string summary = normalize_text(item.summary, kCardSummaryChars);
    for (auto [first, last] :
         gapless_runs(*times, observations[item.first].first_frame, observations[item.last].last_frame)) {
      SessionSegment segment{.title = title, .summary = summary, .first_frame = first, .last_frame = last, .continued = false};
      if (title.empty()) {
        segment.title = local_activity_title(frames, first, last);
      } else {
        bool names_app = false;
        for (std::size_t i = first; i <= last && !names_app; ++i) names_app = ascii_iequal(trimmed(frames[i].app_name), title);
        if (names_app) segment.title = dominant_title(frames, first, last).value_or(title);
      }
      segment.continued = previous && item.continues_previous && segments.empty() &&
                          continues_activity(time, *previous, frames[first]);
      if (shaper.length_of(segment) > kActivitySessionNs) {
        return failure(ActivityFailureKind::session_too_long, item.first, item.last);
      }
      segments.push_back(std::move(segment));
    }
    expected = item.last + 1;
  }
  if (expected != observations.size()) return failure(ActivityFailureKind::invalid_assignment);
  shaper.absorb_short(segments);

  std::vector<ActivityCard> cards;
  for (SessionSegment& segment : segments) {
    ActivityCard card = card_over(frames, *times, segment.first_frame, segment.last_frame, window_end_ns,
                                  std::move(segment.title), std::move(segment.summary));
    if (segment.continued) {
      card.id = previous->id;
      card.start_at = previous->start_at;
      std::vector<std::int64_t> ids = previous->source_frame_ids;
      ids.insert(ids.end(), card.source_frame_ids.begin(), card.source_frame_ids.end());
      card.source_frame_ids = std::move(ids);
      merge_apps(card.apps, previous->apps);
    }
    const std::size_t s = segment.first_frame;
    const bool contiguous = s != 0 && (*times)[s] - (*times)[s - 1] <= kActivityGapNs;
    push_or_merge(cards, std::move(card), contiguous);
  }
  return cards;
}

Result<std::vector<ActivityCard>> label_locally(const std::vector<EvidenceFrame>& frames, std::int64_t window_end_ns) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> times, frame_times(frames));
  std::vector<ActivityCard> cards;
  if (frames.empty()) return cards;
  for (auto [first, last] : gapless_runs(times, 0, frames.size() - 1)) {
    for (std::size_t start = first; start <= last;) {
      std::size_t end = start;
      while (end + 1 <= last && times[end + 1] - times[start] <= kActivitySessionNs) ++end;
      cards.push_back(card_over(frames, times, start, end, window_end_ns, local_activity_title(frames, start, end), ""));
      start = end + 1;
    }
  }
  return cards;
}

void activity_log_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fputs(out.c_str(), stderr);
}

std::string_view activity_failure_text(ActivityFailureKind kind) {
  switch (kind) {
    case ActivityFailureKind::timeout: return "timeout";
    case ActivityFailureKind::provider_unavailable: return "provider_unavailable";
    case ActivityFailureKind::personal_sign_in_required: return "personal_sign_in_required";
    case ActivityFailureKind::managed_request_unconfirmed: return "managed_request_unconfirmed";
    case ActivityFailureKind::provider_rejected: return "provider_rejected";
    case ActivityFailureKind::empty_response: return "empty_response";
    case ActivityFailureKind::invalid_json: return "invalid_json";
    case ActivityFailureKind::invalid_assignment:
    case ActivityFailureKind::session_too_long: return "invalid_assignment";
    case ActivityFailureKind::storage: return "storage";
  }
  return "storage";
}

}  // namespace tavrin::memory::recall
