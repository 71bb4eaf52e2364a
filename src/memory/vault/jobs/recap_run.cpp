#include "memory/vault/jobs/recap_run.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/infra/job_loop.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/write.hpp"
#include "models/routing/decision.hpp"
#include "platform/account_context.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

namespace fs = std::filesystem;
using models::routing::RoutedCompletionError;

constexpr std::size_t kSubWindows = 24;
constexpr std::uint32_t kHitsPerSubWindow = 4;
constexpr std::size_t kSamplesPerSubWindow = 2;
constexpr std::uint32_t kMeetingLimit = 50;
constexpr std::size_t kSegmentsShown = 20;
constexpr std::string_view kSamplesHeading = "\nRepresentative screen/activity samples (chronological across the day):\n";
constexpr std::string_view kCutMarker = "  ...\n";

// The first `count` runs of characters between Unicode white space, joined by single spaces.
std::string first_words(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t words = 0;
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < text.size() && words <= count) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (length == 0) length = 1;
    const bool space = c && is_unicode_white_space(*c);
    if (space) {
      if (in_word) ++words;
      in_word = false;
    } else {
      if (!in_word) {
        if (words == count) break;
        if (!out.empty()) out += ' ';
      }
      in_word = true;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

RecapServices with_stand_ins(RecapServices services) {
  if (!services.search_timeline) {
    services.search_timeline = [](std::string, std::string, std::uint32_t) -> Task<Result<std::vector<TimelineHit>>> {
      co_return std::vector<TimelineHit>();
    };
  }
  if (!services.list_meetings) {
    services.list_meetings = [](std::optional<std::string>, std::optional<std::string>,
                                std::uint32_t) -> Task<Result<std::vector<MeetingRecord>>> {
      co_return std::vector<MeetingRecord>();
    };
  }
  if (!services.load_transcripts) {
    services.load_transcripts = [](std::vector<MeetingRecord>) -> Task<Result<MeetingTranscripts>> {
      co_return MeetingTranscripts();
    };
  }
  if (!services.complete) {
    services.complete = [road = services.model_road](std::string operation, nlohmann::json body) {
      return models::routing::complete_message_on_road(road, std::move(operation), std::move(body), false);
    };
  }
  if (!services.retry_pause) {
    services.retry_pause = []() -> Task<void> {
      const auto delay = MemoryJobTimings{}.recap_retry_delay;
      co_await sleep_for(delay);
    };
  }
  return services;
}

bool retryable(const RoutedCompletionError& error) {
  if (error.kind != RoutedCompletionError::Kind::backend) return false;
  using Kind = models::providers::BackendError::Kind;
  if (error.backend.kind == Kind::transport || error.backend.kind == Kind::undecodable) return true;
  if (!error.backend.status) return false;
  const std::uint16_t status = *error.backend.status;
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The sample key: a frame's accessibility text and its screen text are one sample.
std::pair<std::string, std::int64_t> sample_key(const TimelineHit& hit) {
  return {hit.source == "a11y" || hit.source == "ocr" ? std::string("frames") : hit.source, hit.id};
}

Task<Result<std::vector<TimelineHit>>> collect_samples(const RecapServices& services, std::string_view start,
                                                       std::string_view end) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto windows, split_recap_window(start, end, kSubWindows));
  std::set<std::pair<std::string, std::int64_t>> seen;
  std::vector<TimelineHit> samples;
  for (auto& [from, to] : windows) {
    Result<std::vector<TimelineHit>> hits = co_await services.search_timeline(from, to, kHitsPerSubWindow);
    if (!hits) co_return fail(std::move(hits.error()));
    std::size_t taken = 0;
    for (TimelineHit& hit : *hits) {
      if (taken == kSamplesPerSubWindow) break;
      if (!seen.insert(sample_key(hit)).second) continue;
      samples.push_back(std::move(hit));
      ++taken;
    }
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const TimelineHit& a, const TimelineHit& b) { return a.timestamp < b.timestamp; });
  co_return samples;
}

Task<Status> write_recap_page(const VaultHandle& vault, const std::string& date, std::string_view body) {
  const std::string slug = "daily-recap-" + date;
  const std::string text = fmt::format("---\ntitle: Daily recap {}\nkind: daily-recap\ntags: [timeline, daily-recap]\n---\n{}\n",
                                       date, trim_unicode_space(body));
  Task<Result<std::int64_t>> writing = put_vault_page(vault, parse_vault_page(slug, text));
  Result<std::int64_t> written = co_await std::move(writing);
  if (!written) co_return fail(std::move(written.error()).add_context("write " + slug));
  job_log_line("memory::recap wrote " + slug);
  co_return Status{};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> split_recap_window(std::string_view start,
                                                                          std::string_view end, std::size_t count) {
  if (count == 0) return fail("Time machine recap bucket count must be positive");
  auto from = parse_rfc3339_ns(start);
  if (!from) return fail(std::move(from.error()).add_context("parse Time machine recap start"));
  auto to = parse_rfc3339_ns(end);
  if (!to) return fail(std::move(to.error()).add_context("parse Time machine recap end"));
  if (*to <= *from) return fail("Time machine recap window must end after it starts");
  const std::int64_t total_ms = (*to - *from) / 1'000'000;
  auto bound = [&](std::size_t i) {
    const std::int64_t offset_ms = static_cast<std::int64_t>(i) * total_ms / static_cast<std::int64_t>(count);
    const std::string text = format_rfc3339_ns(*from + offset_ms * 1'000'000, 9);
    return infra::bridge::normalize_rfc3339_opt(text).value_or(text);
  };
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(bound(i), bound(i + 1));
  return out;
}

std::string format_capture_line(const TimelineHit& sample) {
  // Captured text is not always valid UTF-8, and the request that carries the evidence is JSON.
  return lossy_utf8(fmt::format("- [{}] {} / {} / {}: {}\n", sample.timestamp, sample.source, sample.app_name.value_or("unknown app"),
                     sample.window_name.value_or("unknown window"),
                     sample.full_text ? first_words(*sample.full_text, 80) : std::string()));
}

std::string format_meeting_block(const MeetingRecord& meeting, const MeetingTranscripts& transcripts) {
  std::string out = fmt::format("- {}: {} ({} to {})\n", meeting.app_name.value_or("Meeting"),
                                meeting.title.value_or("Untitled meeting"), meeting.started_at.value_or("unknown start"),
                                meeting.ended_at.value_or("unknown end"));
  auto found = transcripts.find(meeting.id);
  if (found == transcripts.end()) return lossy_utf8(out);
  const auto& segments = found->second;
  auto line = [&](const MeetingTranscriptSegment& s) {
    out += fmt::format("  - [{}] {}: {}\n", s.timestamp, s.device_name, first_words(s.text, 50));
  };
  if (segments.size() <= kSegmentsShown) {
    for (const auto& s : segments) line(s);
  } else {
    const std::size_t n = segments.size();
    for (std::size_t i = 0; i < kSegmentsShown; ++i) line(segments[i * (n - 1) / (kSegmentsShown - 1)]);
  }
  return lossy_utf8(out);
}

void fit_blocks_to_budget(std::string& text, const std::vector<std::string>& blocks, std::size_t budget) {
  std::size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  if (total <= budget) {
    for (const auto& block : blocks) text += block;
    return;
  }
  const std::size_t share = budget / blocks.size();
  for (const auto& block : blocks) {
    if (block.size() <= share) {
      text += block;
    } else if (share >= kCutMarker.size() + 1) {
      text += utf8_prefix(block, share - kCutMarker.size());
      text += kCutMarker;
    } else {
      text += utf8_prefix(block, share);
    }
  }
}

std::string build_recap_evidence(std::string_view date, std::string_view window_start, std::string_view window_end,
                                 const std::vector<TimelineHit>& samples, std::vector<MeetingRecord> meetings,
                                 const MeetingTranscripts& transcripts) {
  const std::string header = fmt::format("Time machine day: {}\nBounds: {} to {}\n\n", date, window_start, window_end);
  std::stable_sort(meetings.begin(), meetings.end(), [](const MeetingRecord& a, const MeetingRecord& b) {
    if (!a.started_at || !b.started_at) return !a.started_at && b.started_at;
    return *a.started_at < *b.started_at;
  });
  std::vector<std::string> meeting_blocks;
  for (const auto& meeting : meetings) meeting_blocks.push_back(format_meeting_block(meeting, transcripts));
  std::string meetings_section = "Meetings:\n";
  fit_blocks_to_budget(meetings_section, meeting_blocks, kRecapMeetingBudget);

  std::size_t remaining = kRecapEvidenceBudget;
  remaining -= std::min(remaining, header.size());
  remaining -= std::min(remaining, meetings_section.size());
  std::string samples_section(kSamplesHeading);
  std::vector<std::string> lines;
  for (const auto& sample : samples) lines.push_back(format_capture_line(sample));
  fit_blocks_to_budget(samples_section, lines, remaining - std::min(remaining, kSamplesHeading.size()));
  return header + meetings_section + samples_section;
}

nlohmann::json build_recap_request(std::string_view date, std::string_view evidence,
                                   const std::optional<std::string>& target) {
  nlohmann::json body;
  body["model"] = target ? *target : std::string("strategy:auto");
  body["messages"] = nlohmann::json::array(
      {{{"role", "system"},
        {"content",
         "You write concise private daily Time machine recaps from local device data. Return only markdown body text. "
         "Do not mention missing tooling."}},
       {{"role", "user"},
        {"content", fmt::format("Write a daily Time machine recap for {}. Summarize projects touched, meetings, notable "
                                "tasks, and loose ends. Keep it skimmable with short headings/bullets. If the material is "
                                "sparse, say so briefly.\n\n{}",
                                date, evidence)}}});
  body["temperature"] = 0.2;
  body["max_tokens"] = 1200;
  body["stream"] = false;
  return body;
}

std::string fallback_recap_body(std::string_view date, const std::vector<TimelineHit>& samples,
                                std::size_t meeting_count) {
  std::set<std::string> apps;
  for (const auto& sample : samples) {
    if (sample.app_name) apps.insert(*sample.app_name);
  }
  std::string app_list;
  std::size_t named = 0;
  for (const auto& app : apps) {
    if (named == 12) break;
    if (named++ > 0) app_list += ", ";
    app_list += app;
  }
  if (app_list.empty()) app_list = "No app activity was captured.";
  return fmt::format(
      "## Daily recap\n\nThe Time machine captured activity for {}, but the local model did not return a usable "
      "summary.\n\n- Captured activity samples: {}\n- Meetings: {}\n- Apps seen: {}\n",
      date, samples.size(), meeting_count, app_list);
}

Result<std::pair<fs::path, bool>> managed_work_marker(std::string_view name, std::string_view content) {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(fs::path profile, platform::profile_dir_for_user(account));
  const fs::path path = profile / "data" / fmt::format("pending-{}.txt", name);
  Result<std::string> held = read_state_file(path);
  if (held && *held == content) return std::pair{path, true};
  if (!held && !is_not_found(held.error())) return fail(std::move(held.error()));
  // The account's data folder is the owner's alone, as when the account start-up makes it; kept elsewhere
  // through a link of its own, it is used where the link leads.
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir_through_link(path.parent_path()), fmt::format("create {}", path.parent_path().string()));
  TAVRIN_RETURN_IF_ERROR(atomic_write_file(path, content));
  return std::pair{path, false};
}

Status clear_managed_work_marker(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(errno_error(fmt::format("remove {}", path.string()), ec.value()).add_context("clear managed work marker"));
  return {};
}

bool is_sign_in_required_text(std::string_view text) {
  return text.find("personal_sign_in_required") != std::string_view::npos ||
         text.find("The enrolled signing key was lost. Sign in again for cloud access") != std::string_view::npos;
}

Task<Status> run_timeline_recap(std::optional<std::string> target, VaultHandle vault, std::string date,
                                std::string window_start, std::string window_end, RecapServices given) {
  const RecapServices services = with_stand_ins(std::move(given));
  const auto normalized_start = infra::bridge::normalize_rfc3339_opt(window_start);
  const auto normalized_end = infra::bridge::normalize_rfc3339_opt(window_end);

  Result<std::vector<TimelineHit>> samples = co_await collect_samples(services, window_start, window_end);
  if (!samples) co_return fail(std::move(samples.error()).add_context("read Time machine capture rows"));
  Result<std::vector<MeetingRecord>> meetings =
      co_await services.list_meetings(normalized_start, normalized_end, kMeetingLimit);
  if (!meetings) co_return fail(std::move(meetings.error()).add_context("read Time machine meetings"));
  MeetingTranscripts transcripts;
  std::vector<MeetingRecord> named;
  std::copy_if(meetings->begin(), meetings->end(), std::back_inserter(named),
               [](const MeetingRecord& m) { return m.app_name.has_value(); });
  if (!named.empty()) {
    Result<MeetingTranscripts> read = co_await services.load_transcripts(std::move(named));
    if (!read) co_return fail(std::move(read.error()).add_context("read meeting transcripts"));
    transcripts = std::move(*read);
  }
  if (samples->empty() && meetings->empty()) {
    job_log_line("memory::recap no activity for " + date + "; no page written");
    co_return Status{};
  }
  const std::string evidence = build_recap_evidence(date, window_start, window_end, *samples, *meetings, transcripts);

  const bool cloud = target && target->find(':') != std::string::npos && target->substr(0, target->find(':')) == "tavrin";
  const bool managed = !target || cloud;
  std::optional<fs::path> marker;
  bool skip_model = false;
  if (managed) {
    TAVRIN_CO_ASSIGN_OR_RETURN(auto held, managed_work_marker("timeline-recap", date));
    marker = held.first;
    skip_model = held.second;
  }

  std::string answer;
  if (!skip_model) {
    // Before the request: a consent change while it runs leaves its result unreported.
    std::optional<std::uint64_t> snapshot;
    if (cloud && services.consent_snapshot && services.report_unattended) snapshot = services.consent_snapshot();
    std::optional<RoutedCompletionError> failure;
    for (int attempt = 1; attempt <= kRecapAttempts; ++attempt) {
      auto reply = co_await services.complete(std::string(kRecapOperation), build_recap_request(date, evidence, target));
      if (reply) {
        failure.reset();
        auto content = reply->find("content");
        if (content != reply->end() && content->is_string()) {
          answer = std::string(trim_unicode_space(content->get_ref<const std::string&>()));
        }
        break;
      }
      failure = std::move(reply.error());
      if (!retryable(*failure) || attempt == kRecapAttempts) break;
      job_log_line(fmt::format("memory::recap generation failed, retrying ({}/{}): {}", attempt, kRecapAttempts,
                               models::routing::cloud_error_text(*failure)));
      co_await services.retry_pause();
    }
    const std::string failure_text = failure ? models::routing::cloud_error_text(*failure) : std::string();
    if (snapshot) services.report_unattended(*snapshot, "timeline_recap", failure && is_sign_in_required_text(failure_text));
    if (failure && failure->kind != RoutedCompletionError::Kind::managed_unconfirmed) {
      if (marker) TAVRIN_CO_RETURN_IF_ERROR(clear_managed_work_marker(*marker));
      co_return fail(Error(failure_text).add_context("generate Time machine recap"));
    }
  }
  const std::string body = answer.empty() ? fallback_recap_body(date, *samples, meetings->size()) : answer;
  co_return co_await write_recap_page(vault, date, body);
}

}  // namespace tavrin::memory::vault::jobs
