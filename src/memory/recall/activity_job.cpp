#include "memory/recall/activity_job.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/recall/activity_revision.hpp"
#include "memory/recall/activity_shaping.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "memory/vault/jobs/recap_run.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::memory::recall {

namespace {

namespace db = database::recall;
using Kind = ActivityFailureKind;

constexpr std::int64_t kPassSecond = kActivitySecondNs;
constexpr std::int64_t kPassMsNs = 1'000'000;
constexpr std::int64_t kBatchWindowNs = 900 * kPassSecond;
constexpr std::int64_t kLookBackNs = 2700 * kPassSecond;
constexpr int kBatchesPerPass = 4;
constexpr std::int64_t kEvidenceRows = 1501;
constexpr std::size_t kObservationsPerBatch = 64;
constexpr std::size_t kRevisionFrames = 1500;

std::string pass_utc(std::int64_t ns) { return db::timeline_utc_text(ns); }

// The start of the recap day holding `ns`, in ns.
std::int64_t recap_day_start_ns(const infra::bridge::TimeSource& time, std::int64_t ns) {
  const std::int64_t ms = ns >= 0 ? ns / kPassMsNs : -((-ns + kPassMsNs - 1) / kPassMsNs);
  return vault::jobs::recap_day_window(time, ms).end_ms * kPassMsNs;
}


// Whether the task running this coroutine was told to stop (its handle's abort).
Task<bool> aborted() {
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// The work of one pass after its gates; `status` is left to the caller.
struct Pass {
  const ActivityServices& services;
  ActivityFailureTracker& tracker;
  ActivityPassReport& report;
  database::DatabaseHandle handle;
  std::string target;
  bool managed = false;

  ActivityPassOutcome storage_failure(const std::string& text) {
    activity_log_line("activity summaries: storage failure: " + text);
    return std::unexpected(Kind::storage);
  }

  template <class Query>
  auto query(Query q) {
    return handle.call(std::move(q));
  }

  // Revision list and continuation candidate of a batch, and the batch's frames and observations as the
  // model sees them.
  struct Shape {
    std::vector<EvidenceFrame> frames;
    std::vector<ActivityObservation> observations;
    std::vector<ActivitySegment> revised;
    std::optional<ActivitySegment> previous;
    std::size_t first_new = 0;
  };

  Task<Result<Shape>> shape(std::string cursor_text, std::int64_t cursor, std::int64_t window_end,
                            std::string revision_since, std::vector<EvidenceFrame> frames,
                            std::vector<ActivityObservation> observations) {
    Shape out{.frames = std::move(frames), .observations = std::move(observations), .revised = {}, .previous = {}, .first_new = 0};
    TAVRIN_CO_ASSIGN_OR_RETURN(std::int64_t first, capture_instant(out.frames.front().timestamp));
    TAVRIN_CO_ASSIGN_OR_RETURN(std::int64_t since, capture_instant(revision_since));
    const std::int64_t floor = std::max(recap_day_start_ns(services.time, first), since);
    const std::int64_t look_back = std::max(floor, window_end - kLookBackNs);
    bool given_up = false;
    if (look_back < cursor) {
      auto list = [from = pass_utc(look_back), cursor_text](database::Connection& c) {
        return db::list_activities_in_range(c, from, cursor_text, 2000);
      };
      TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ActivitySegment> rows, co_await query(std::move(list)));
      std::size_t count = out.frames.size();
      std::int64_t follows = first;
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        Result<std::int64_t> start = capture_instant(row->start_at);
        Result<std::int64_t> end = capture_instant(row->end_at);
        if (!start) co_return fail(start.error());
        if (!end) co_return fail(end.error());
        if (row->title_edited || *start < floor || *end <= look_back || *end > cursor || *end < follows - kActivityGapNs ||
            count + row->source_frame_ids.size() > kRevisionFrames) {
          break;
        }
        count += row->source_frame_ids.size();
        follows = *start;
        out.revised.push_back(*row);
      }
      std::reverse(out.revised.begin(), out.revised.end());
    }
    if (!out.revised.empty()) {
      std::set<std::int64_t> ids;
      for (const ActivitySegment& row : out.revised) ids.insert(row.source_frame_ids.begin(), row.source_frame_ids.end());
      auto load = [from = out.revised.front().start_at, cursor_text](database::Connection& c) {
        return db::load_activity_evidence_frames(c, from, cursor_text, kEvidenceRows);
      };
      TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<EvidenceFrame> earlier, co_await query(std::move(load)));
      std::erase_if(earlier, [&](const EvidenceFrame& f) { return !ids.contains(f.id); });
      if (earlier.size() != ids.size()) {
        out.revised.clear();
        given_up = true;
      } else {
        out.first_new = earlier.size();
        earlier.insert(earlier.end(), out.frames.begin(), out.frames.end());
        out.frames = std::move(earlier);
        std::size_t k = 0;
        while (k < out.frames.size()) {
          TAVRIN_CO_ASSIGN_OR_RETURN(std::int64_t at, capture_instant(out.frames[k].timestamp));
          if (at >= look_back) break;
          ++k;
        }
        std::vector<EvidenceFrame> recent(out.frames.begin() + static_cast<std::ptrdiff_t>(k), out.frames.end());
        TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<ActivityObservation> minutes, group_by_minute(recent));
        out.observations.clear();
        if (k > 0) {
          const ActivitySegment& draft = out.revised.front();
          out.observations.push_back({.label = fmt::format("Earlier portion of this session. Previous draft: {}. {}",
                                                           normalize_text(draft.title, 140),
                                                           normalize_text(draft.summary, 160)),
                                      .first_frame = 0,
                                      .last_frame = k - 1});
        }
        for (ActivityObservation& minute : minutes) {
          minute.first_frame += k;
          minute.last_frame += k;
          out.observations.push_back(minute);
        }
      }
    }
    if (out.revised.empty() && !given_up) {
      auto latest = [cursor_text](database::Connection& c) { return db::latest_activity_ending_by(c, cursor_text); };
      TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<ActivitySegment> p, co_await query(std::move(latest)));
      if (p && !p->title_edited) {
        Result<std::int64_t> start = capture_instant(p->start_at);
        Result<std::int64_t> end = capture_instant(p->end_at);
        if (start && end && floor <= *start && *start < look_back && look_back < *end &&
            continues_activity(services.time, *p, out.frames.front())) {
          out.previous = std::move(p);
        }
      }
    }
    co_return out;
  }

  // Cards of one batch by the model, or by local labels; none with `stop` set when the pass should end.
  struct Cards {
    std::vector<ActivityCard> cards;
    std::vector<ActivitySegment> revised;
    bool stop = false;
  };

  Result<Cards> local_cards(const Shape& shape, std::int64_t window_end, std::string_view reason) {
    activity_log_line(fmt::format("activity summaries: labeling new captures locally after {}", reason));
    ++report.local_fallbacks;
    std::vector<EvidenceFrame> fresh(shape.frames.begin() + static_cast<std::ptrdiff_t>(shape.first_new),
                                     shape.frames.end());
    TAVRIN_ASSIGN_OR_RETURN(std::vector<ActivityCard> cards, label_locally(fresh, window_end));
    return Cards{.cards = std::move(cards), .revised = {}, .stop = false};
  }

  Task<std::expected<Cards, Kind>> batch_cards(const Shape& shape, const std::string& cursor_text,
                                               std::int64_t window_end, const ActivityProcessingState& snapshot) {
    auto local = [&](std::string_view reason) -> std::expected<Cards, Kind> {
      Result<Cards> cards = local_cards(shape, window_end, reason);
      if (!cards) return std::unexpected(storage_failure(cards.error().what()).error());
      return std::move(*cards);
    };
    std::optional<std::filesystem::path> marker;
    if (managed) {
      Result<std::pair<std::filesystem::path, bool>> held =
          vault::jobs::managed_work_marker(kActivitiesOperation, cursor_text);
      if (!held) co_return std::unexpected(storage_failure(held.error().what()).error());
      if (held->second) {
        ++report.model_failures;
        co_return local(activity_failure_text(Kind::managed_request_unconfirmed));
      }
      marker = held->first;
    }
    // Before the request: a consent change while it runs leaves its result unreported.
    std::optional<std::uint64_t> analytics_snapshot;
    if (managed && services.consent_snapshot && services.report_unattended) analytics_snapshot = services.consent_snapshot();
    nlohmann::json body = build_activity_request(target, shape.frames, shape.observations, shape.previous, shape.revised);
    std::optional<ActivityFailure> failure;
    std::optional<std::vector<ActivityCard>> mapped;
    // Whether the last call produced a reply or a failure; the correction call may find the work no
    // longer wanted after the first one answered.
    bool answered = false;
    bool from_mapping = false;
    for (int round = 0; round < 2 && !mapped; ++round) {
      ActivityReply reply = co_await generate_activity_reply(services, body, handle, snapshot, target);
      if (reply && !*reply) {
        failure.reset();
        answered = false;
        break;
      }
      answered = true;
      from_mapping = false;
      if (!reply) {
        failure = ActivityFailure{reply.error(), 0, 0};
        break;
      }
      from_mapping = true;
      auto cards = map_generated_activities(services.time, **reply, shape.frames, shape.observations, shape.previous,
                                            window_end);
      if (cards) {
        mapped = std::move(*cards);
        failure.reset();
        break;
      }
      failure = cards.error();
      if (failure->kind != Kind::session_too_long) break;
      body["messages"].push_back(
          {{"role", "user"},
           {"content", fmt::format("The session at observations {}\u2013{} exceeds 60 minutes including any "
                                   "continuation. Choose a boundary supported by the evidence or start a new session.",
                                   failure->first_observation, failure->last_observation)}});
    }
    if (analytics_snapshot && answered) {
      services.report_unattended(*analytics_snapshot, "timeline_activities",
                                 failure && failure->kind == Kind::personal_sign_in_required);
    }
    const bool nothing = !answered;
    if (marker && (nothing || (failure && (failure->kind == Kind::provider_unavailable ||
                                           failure->kind == Kind::personal_sign_in_required ||
                                           failure->kind == Kind::provider_rejected)))) {
      if (Status cleared = vault::jobs::clear_managed_work_marker(*marker); !cleared) {
        co_return std::unexpected(storage_failure(cleared.error().what()).error());
      }
    }
    if (nothing) co_return Cards{.cards = {}, .revised = {}, .stop = true};
    if (mapped) co_return Cards{.cards = std::move(*mapped), .revised = shape.revised, .stop = false};
    ++report.model_failures;
    switch (failure->kind) {
      case Kind::managed_request_unconfirmed: co_return local(activity_failure_text(failure->kind));
      case Kind::timeout:
      case Kind::empty_response:
      case Kind::invalid_json:
      case Kind::invalid_assignment:
      case Kind::session_too_long:
        if (tracker.cursor == cursor_text) {
          ++tracker.count;
        } else {
          tracker = {cursor_text, 1};
        }
        if (tracker.count > 2) co_return local(activity_failure_text(failure->kind));
        co_return std::unexpected(failure->kind);
      case Kind::storage:
        // The model call logged its own storage failure; the mapping's is an unparseable frame time.
        if (from_mapping) activity_log_line("activity summaries: storage failure: invalid capture timestamp");
        co_return std::unexpected(Kind::storage);
      default: co_return std::unexpected(failure->kind);
    }
  }

  // Stored: the new cursor; none when the pass should end quietly.
  Task<std::expected<std::optional<std::string>, Kind>> store(const std::string& cursor_text, std::int64_t window_end,
                                                              std::vector<ActivitySegment> revised,
                                                              std::vector<ActivityCard> cards) {
    if (!co_await activity_generation_allowed(services, target)) co_return std::nullopt;
    const std::string new_cursor = pass_utc(window_end);
    auto apply = [cursor_text, new_cursor, revised = std::move(revised), drafts = std::move(cards),
                  now = pass_utc(services.time.now_ms() * kPassMsNs)](database::Connection& c) mutable {
      return db::replace_activity_segments(c, cursor_text, new_cursor, revised, std::move(drafts), now);
    };
    Result<db::ActivityCommit> commit = co_await query(std::move(apply));
    if (!commit) co_return std::unexpected(storage_failure(commit.error().what()).error());
    if (!commit->applied) co_return std::nullopt;
    report.cards_created += commit->created;
    co_return new_cursor;
  }

  Task<ActivityPassOutcome> run() {
    const std::int64_t now = services.time.now_ms() * kPassMsNs;
    const std::string boundary = pass_utc(recap_day_start_ns(services.time, now));
    auto load = [boundary](database::Connection& c) { return db::load_activity_processing_state(c, boundary); };
    Result<ActivityProcessingState> loaded = co_await query(std::move(load));
    if (!loaded) co_return storage_failure(loaded.error().what());
    ActivityProcessingState state = std::move(*loaded);
    const std::int64_t settle =
        now - std::chrono::duration_cast<std::chrono::nanoseconds>(services.timings.settle).count();
    services.status->set("running");

    for (int batch = 0; batch < kBatchesPerPass; ++batch) {
      const std::string cursor_text = state.cursor;
      Result<std::int64_t> cursor = capture_instant(cursor_text);
      if (!cursor) co_return storage_failure(cursor.error().what());
      if (*cursor >= settle) break;
      std::int64_t window_end = std::min(*cursor + kBatchWindowNs, settle);
      if (const std::int64_t day = recap_day_start_ns(services.time, window_end); *cursor < day) window_end = day;

      auto evidence = [cursor_text](std::string end, std::int64_t limit) {
        return [cursor_text, end = std::move(end), limit](database::Connection& c) {
          return db::load_activity_evidence_frames(c, cursor_text, end, limit);
        };
      };
      Result<std::vector<EvidenceFrame>> loaded_frames = co_await query(evidence(pass_utc(window_end), kEvidenceRows));
      if (!loaded_frames) co_return storage_failure(loaded_frames.error().what());
      std::vector<EvidenceFrame> frames = std::move(*loaded_frames);
      if (frames.empty()) {
        Result<std::vector<EvidenceFrame>> next = co_await query(evidence(pass_utc(settle), 1));
        if (!next) co_return storage_failure(next.error().what());
        window_end = settle;
        if (!next->empty()) {
          Result<std::int64_t> at = capture_instant(next->front().timestamp);
          if (!at) co_return storage_failure(at.error().what());
          window_end = *at;
        }
      } else if (frames.size() == static_cast<std::size_t>(kEvidenceRows)) {
        Result<std::int64_t> last = capture_instant(frames.back().timestamp);
        if (!last) co_return storage_failure(last.error().what());
        std::erase_if(frames, [&](const EvidenceFrame& f) {
          Result<std::int64_t> at = capture_instant(f.timestamp);
          return !at || *at >= *last;
        });
        window_end = *last > *cursor ? *last : *cursor + kPassMsNs;
      }

      std::vector<ActivityCard> cards;
      std::vector<ActivitySegment> revised;
      if (!frames.empty()) {
        Result<std::vector<ActivityObservation>> observations = group_by_minute(frames);
        if (!observations) co_return storage_failure(observations.error().what());
        if (observations->size() > kObservationsPerBatch) {
          const std::size_t cut = (*observations)[kObservationsPerBatch].first_frame;
          Result<std::int64_t> at = capture_instant(frames[cut].timestamp);
          if (!at) co_return storage_failure(at.error().what());
          window_end = *at;
          frames.resize(cut);
          observations->resize(kObservationsPerBatch);
        }
        Result<Shape> shaped =
            co_await shape(cursor_text, *cursor, window_end, state.revision_since, std::move(frames), std::move(*observations));
        if (!shaped) co_return storage_failure(shaped.error().what());
        std::expected<Cards, Kind> made = co_await batch_cards(*shaped, cursor_text, window_end, state);
        if (!made) co_return std::unexpected(made.error());
        if (made->stop) break;
        cards = std::move(made->cards);
        revised = std::move(made->revised);
      }
      std::expected<std::optional<std::string>, Kind> stored =
          co_await store(cursor_text, window_end, std::move(revised), std::move(cards));
      if (!stored) co_return std::unexpected(stored.error());
      if (!*stored) break;
      state.cursor = **stored;  // the snapshot follows what this pass itself wrote
    }
    services.status->set("waiting");
    co_return ActivityPassOutcome{};
  }
};

}  // namespace

Task<ActivityPassOutcome> summarize_activities(const ActivityServices& services, ActivityFailureTracker& tracker,
                                               ActivityPassReport& report) {
  if (!services.status->try_begin_pass()) co_return ActivityPassOutcome{};
  struct Release {
    ActivitySummaryStatus& status;
    ~Release() { status.end_pass(); }
  } release{*services.status};
  if (!services.capture_active() || services.paused() || !services.summaries_enabled()) co_return ActivityPassOutcome{};
  Result<std::optional<std::string>> target = co_await services.resolve_target();
  if (!target || !*target) co_return ActivityPassOutcome{};
  report.processor = (*target)->starts_with("local:") ? "local" : "cloud";
  Result<database::DatabaseHandle> handle = co_await services.timeline_db();
  if (!handle) {
    activity_log_line("activity summaries: storage failure: " + handle.error().what());
    co_return std::unexpected(Kind::storage);
  }
  Pass pass{.services = services,
            .tracker = tracker,
            .report = report,
            .handle = std::move(*handle),
            .target = **target,
            .managed = (*target)->substr(0, (*target)->find(':')) == "tavrin"};
  co_return co_await pass.run();
}

std::optional<nlohmann::json> activity_run_properties(const ActivityPassReport& report,
                                                      const ActivityPassOutcome& outcome) {
  if (outcome && report.model_failures == 0) return std::nullopt;
  nlohmann::json properties = {{"window_count", report.model_failures},
                               {"labeled_window_count", report.local_fallbacks},
                               {"activity_count", report.cards_created},
                               {"outcome", outcome ? "success" : "failure"}};
  if (report.processor) properties["processor"] = *report.processor;
  if (!outcome) properties["failure_type"] = std::string(activity_failure_text(outcome.error()));
  return properties;
}

std::chrono::milliseconds activity_pass_interval(const ActivityTimings& timings, std::uint32_t failures) {
  return timings.interval * (failures == 0 ? 1 : failures == 1 ? 2 : 4);
}

Task<void> run_activity_job(ActivityServices services) {
  std::optional<std::chrono::steady_clock::time_point> last_run;
  std::uint32_t failures = 0;
  ActivityFailureTracker tracker;
  for (;;) {
    status::record_status_heartbeat(kActivityJobCell);
    const auto now = services.time.clock->monotonic_now();
    if (last_run && std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_run) <
                        activity_pass_interval(services.timings, failures)) {
      co_await services.sleep(services.timings.job_tick);
      if (co_await aborted()) co_return;
      continue;
    }
    last_run = now;
    ActivityPassReport report;
    ActivityPassOutcome outcome = co_await summarize_activities(services, tracker, report);
    // Aborted by the quit: a pass it cut short is no failure to report, and no further pass follows.
    if (co_await aborted()) co_return;
    if (outcome) {
      failures = 0;
      if (report.processor) status::record_status_ok(kActivityJobCell);
    } else {
      if (failures != UINT32_MAX) ++failures;
      const std::string_view kind = activity_failure_text(outcome.error());
      activity_log_line(fmt::format("activity summaries: processing failed ({}); the same capture window will retry", kind));
      services.status->set("error", outcome.error() == Kind::personal_sign_in_required
                                        ? "Sign in to resume automations and cloud access."
                                        : "Activity summaries could not update. Your captures are saved; processing "
                                          "will retry.");
      status::record_status_error(kActivityJobCell, kind);
    }
    if (std::optional<nlohmann::json> properties = activity_run_properties(report, outcome);
        properties && services.capture_run_event) {
      if (Status sent = services.capture_run_event(*properties); !sent) {
        activity_log_line("Activity summary analytics capture failed: " + sent.error().what());
      }
    }
    co_await services.sleep(services.timings.job_tick);
    if (co_await aborted()) co_return;
  }
}

}  // namespace tavrin::memory::recall
