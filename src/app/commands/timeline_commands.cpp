// The timeline database's commands: where the Time machine keeps its data and whether it holds any, and
// the frames of the timeline view. Each reads through the shared timeline handle.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/setup.hpp"
#include "app/capture_pause.hpp"
#include "app/timeline_export.hpp"
#include "capture/timeline_capture.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_optional.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/recall/activities.hpp"
#include "database/recall/frames.hpp"
#include "database/recall/media_queries.hpp"
#include "database/recall/meetings.hpp"
#include "database/recall/timeline_db.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/recall/activity_status.hpp"
#include "memory/recall/capture_files.hpp"
#include "memory/recall/export_archive.hpp"
#include "memory/recall/export_partial.hpp"
#include "memory/recall/meetings.hpp"
#include "memory/recall/timeline.hpp"
#include "memory/recall/waveform.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "models/providers/registry.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::app::commands {

namespace recall = database::recall;

namespace {

// The program's shared handle; a host that registered none opens on each call.
std::shared_ptr<recall::SharedTimelineDb> shared_timeline(const CommandContext& ctx) {
  auto shared = ctx.app().try_state<recall::SharedTimelineDb>();
  return shared ? shared : std::make_shared<recall::SharedTimelineDb>();
}

std::optional<std::string> timeline_text_argument(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// A row limit as given: any unsigned size, which each command then holds to its own cap.
std::optional<std::uint64_t> optional_limit(const json& args) {
  auto it = args.find("limit");
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// One query on the shared handle, its failure worded as the timeline's commands word it.
template <class Query>
auto timeline_query(CommandContext ctx, Query query)
    -> Task<Result<typename std::invoke_result_t<Query&, database::Connection&>::value_type>> {
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return fail(std::move(db).error());
  auto answer = co_await db->call(std::move(query));
  if (!answer) co_return fail(recall::timeline_call_error(answer.error()));
  co_return std::move(*answer);
}

// The row of one id, none when there is no such row.
template <class Row>
Task<Result<std::optional<Row>>> timeline_row(CommandContext ctx, std::int64_t id,
                                              Result<std::optional<Row>> (*lookup)(database::Connection&,
                                                                                   std::int64_t)) {
  return timeline_query(std::move(ctx), [lookup, id](database::Connection& c) { return lookup(c, id); });
}

// Every byte in file order, as the interface reads images and clips.
nlohmann::ordered_json byte_array(ByteView bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::uint8_t byte : bytes) out.push_back(byte);
  return out;
}

template <class Query>
Task<CommandReply> frames_reply(CommandContext ctx, Query query) {
  Result<std::vector<recall::RecallHit>> frames = co_await timeline_query(ctx, std::move(query));
  if (!frames) co_return command_failure(frames.error().what());
  co_return recall::recall_hits_json(*frames);
}

}  // namespace

Task<CommandReply> get_timeline_data_status(CommandContext ctx, json /*args*/) {
  auto timeline = timeline_dir();
  if (!timeline) co_return command_failure(timeline.error().what());
  const std::filesystem::path data = *timeline / "data";
  nlohmann::ordered_json status;
  status["path"] = lossy_utf8(data.string());
  // No database is opened, or made, for a profile that never captured anything.
  Result<bool> exists = recall::timeline_db_exists(data / ".db");
  if (!exists) co_return command_failure(exists.error().what());
  if (!*exists) {
    status["has_data"] = false;
    co_return status;
  }
  auto ask = [](database::Connection& c) { return recall::timeline_has_data(c); };
  Result<bool> has_data = co_await timeline_query(ctx, std::move(ask));
  if (!has_data) co_return command_failure(has_data.error().what());
  status["has_data"] = *has_data;
  co_return status;
}

// The lambdas are named before each co_await: GCC 12 may destroy a temporary of a co_await expression twice.
Task<CommandReply> recall_timeline(CommandContext ctx, json args) {
  const std::uint32_t limit = recall::timeline_row_limit(optional_limit(args));
  auto around = args.find("around");
  if (around == args.end() || around->is_null()) {
    auto latest = [limit](database::Connection& c) { return recall::query_latest_frames(c, limit); };
    co_return co_await frames_reply(std::move(ctx), std::move(latest));
  }
  // As many on each side: an odd limit gives one frame less.
  const std::uint32_t per_side = std::max<std::uint32_t>(limit / 2, 1);
  auto both_sides = [moment = around->get<std::string>(), per_side](database::Connection& c) {
    return recall::query_frames_around(c, moment, per_side);
  };
  co_return co_await frames_reply(std::move(ctx), std::move(both_sides));
}

Task<CommandReply> recall_timeline_range(CommandContext ctx, json args) {
  const std::uint32_t limit = recall::timeline_range_row_limit(optional_limit(args));
  auto window = [start = args.at("start").get<std::string>(), end = args.at("end").get<std::string>(),
                 limit](database::Connection& c) { return recall::query_frames_in_range(c, start, end, limit); };
  co_return co_await frames_reply(std::move(ctx), std::move(window));
}

Task<CommandReply> recall_frame_coverage(CommandContext ctx, json args) {
  const std::uint32_t buckets = recall::coverage_bucket_count(args.at("numBuckets").get<std::uint32_t>());
  auto count = [start = args.at("startTs").get<std::string>(), end = args.at("endTs").get<std::string>(),
                buckets](database::Connection& c) { return recall::query_frame_bucket_counts(c, start, end, buckets); };
  Result<std::vector<recall::BucketCount>> rows = co_await timeline_query(ctx, std::move(count));
  if (!rows) co_return command_failure(rows.error().what());
  co_return nlohmann::ordered_json(recall::frame_coverage(*rows, buckets));
}

Task<CommandReply> recall_apps(CommandContext ctx, json args) {
  const std::uint32_t limit = recall::app_list_limit(optional_limit(args));
  auto list = [limit](database::Connection& c) { return recall::query_recent_apps(c, limit); };
  co_return result_reply(co_await timeline_query(ctx, std::move(list)));
}

Task<CommandReply> recall_screenshot(CommandContext ctx, json args) {
  Result<std::optional<std::string>> path =
      co_await timeline_row(ctx, args.at("id").get<std::int64_t>(), recall::frame_snapshot_path);
  if (!path) co_return command_failure(path.error().what());
  if (!*path) co_return nullptr;
  std::optional<Result<SecretBytes>> image;
  try {
    auto read = [file = std::filesystem::path(**path)] { return memory::recall::read_capture_file(file); };
    image = co_await run_blocking(std::move(read));
  } catch (const std::exception&) {
    co_return command_failure("Frame worker failed");
  }
  if (!*image) co_return command_failure(image->error().what());
  co_return byte_array((*image)->view());
}

Task<CommandReply> recall_activity_frame(CommandContext ctx, json args) {
  Result<std::optional<recall::RecallHit>> frame =
      co_await timeline_row(ctx, args.at("id").get<std::int64_t>(), recall::query_activity_frame);
  if (!frame) co_return command_failure(frame.error().what());
  if (!*frame) co_return nullptr;
  co_return recall::recall_hit_json(**frame);
}

Task<CommandReply> recall_waveform_peaks(CommandContext ctx, json args) {
  std::string start = args.at("startTs").get<std::string>();
  std::string end = args.at("endTs").get<std::string>();
  const std::uint32_t buckets = memory::recall::waveform_bucket_count(args.at("numBuckets").get<std::uint32_t>());
  auto in_range = [start, end](database::Connection& c) { return recall::query_audio_chunks_in_range(c, start, end); };
  Result<std::vector<recall::AudioChunkRef>> rows = co_await timeline_query(ctx, std::move(in_range));
  if (!rows) co_return command_failure(rows.error().what());
  if (rows->empty()) co_return nlohmann::ordered_json(std::vector<float>(buckets, 0.0F));
  const std::int64_t start_ms = memory::recall::waveform_time_ms(start);
  const std::int64_t end_ms = memory::recall::waveform_time_ms(end);
  const double span_ms = end_ms - start_ms >= 2 ? static_cast<double>(end_ms - start_ms) : 1.0;
  std::vector<memory::recall::WaveformChunk> chunks;
  chunks.reserve(rows->size());
  for (recall::AudioChunkRef& row : *rows) {
    chunks.push_back({.file_path = std::move(row.file_path), .end_ms = memory::recall::waveform_time_ms(row.timestamp)});
  }
  // One cache for the program's requests; a host that registered none decodes afresh.
  auto cache = ctx.app().try_state<memory::recall::WaveformEnvelopeCache>();
  if (!cache) cache = std::make_shared<memory::recall::WaveformEnvelopeCache>();
  std::optional<std::vector<float>> peaks;
  try {
    auto fill = [chunks = std::move(chunks), buckets, start_ms, span_ms, cache] {
      return memory::recall::fill_waveform_peaks(chunks, buckets, start_ms, span_ms, *cache,
                                                 [](const std::filesystem::path& file) {
                                                   return memory::recall::read_capture_file(file);
                                                 });
    };
    peaks = co_await run_blocking(std::move(fill));
  } catch (const std::exception&) {
    co_return command_failure("Waveform worker failed");
  }
  co_return nlohmann::ordered_json(*peaks);
}

Task<CommandReply> recall_activities(CommandContext ctx, json args) {
  std::string start = args.at("start").get<std::string>();
  std::string end = args.at("end").get<std::string>();
  if (Status range = recall::check_activity_range(start, end); !range) co_return command_failure(range.error().what());
  auto list = [start, end](database::Connection& c) { return recall::list_activities_in_range(c, start, end, 2000); };
  Result<std::vector<recall::ActivitySegment>> cards = co_await timeline_query(ctx, std::move(list));
  if (!cards) co_return command_failure(cards.error().what());
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const recall::ActivitySegment& card : *cards) answer.push_back(recall::activity_segment_json(card));
  co_return answer;
}

Task<CommandReply> recall_rename_activity(CommandContext ctx, json args) {
  const std::int64_t id = args.at("id").get<std::int64_t>();
  const std::string given = args.at("title").get<std::string>();
  // The database is had before the title is judged, so a title error always comes from a working one.
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  Result<std::string> title = recall::user_activity_title(given);
  if (!title) co_return command_failure(title.error().what());
  Result<std::string> now = recall::normalize_activity_timestamp(format_rfc3339(now_epoch_ms(shared->clock())));
  if (!now) co_return command_failure(now.error().what());
  auto rename = [id, title = std::move(*title), updated_at = std::move(*now)](database::Connection& c) {
    return recall::rename_activity(c, id, title, updated_at);
  };
  Result<std::optional<recall::ActivitySegment>> card = co_await db->call(std::move(rename));
  if (!card) co_return command_failure(recall::timeline_call_error(card.error()).what());
  if (!*card) co_return command_failure("This activity is no longer available");
  co_return recall::activity_segment_json(**card);
}

Task<CommandReply> recall_meetings(CommandContext ctx, json args) {
  auto list = [limit = recall::recent_meetings_limit(optional_limit(args))](database::Connection& c) {
    return recall::list_recent_meetings(c, limit);
  };
  Result<std::vector<recall::MeetingRecord>> meetings = co_await timeline_query(ctx, std::move(list));
  if (!meetings) co_return command_failure(meetings.error().what());
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const recall::MeetingRecord& meeting : *meetings) {
    nlohmann::ordered_json row;
    row["id"] = meeting.id;
    row["app_name"] = value_or_null(meeting.app_name);
    row["title"] = value_or_null(meeting.title);
    row["started_at"] = value_or_null(meeting.started_at);
    row["ended_at"] = value_or_null(meeting.ended_at);
    answer.push_back(std::move(row));
  }
  co_return answer;
}

// The meeting and its lines come from one read, so that a meeting ended meanwhile is not read with the
// window it had before.
Task<CommandReply> recall_meeting_transcript(CommandContext ctx, json args) {
  const std::int64_t id = args.at("meetingId").get<std::int64_t>();
  auto read = [id](database::Connection& c) -> Result<std::vector<memory::recall::MeetingTranscriptLine>> {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<recall::MeetingRecord> meeting, recall::find_meeting(c, id));
    if (!meeting || !meeting->app_name) return std::vector<memory::recall::MeetingTranscriptLine>{};
    const std::vector<memory::recall::MeetingRow> rows{{.app_name = meeting->app_name,
                                                        .title = meeting->title,
                                                        .started_at = meeting->started_at,
                                                        .ended_at = meeting->ended_at,
                                                        .id = meeting->id}};
    TAVRIN_ASSIGN_OR_RETURN(auto transcripts, memory::recall::read_meeting_transcripts(c, rows));
    return std::move(transcripts[id]);
  };
  Result<std::vector<memory::recall::MeetingTranscriptLine>> lines = co_await timeline_query(ctx, std::move(read));
  if (!lines) co_return command_failure(lines.error().what());
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& line : *lines) answer.push_back(memory::recall::to_json(line));
  co_return answer;
}

Task<CommandReply> recall_search(CommandContext ctx, json args) {
  std::string query = args.at("query").get<std::string>();
  // The retriever caps the limit; one past the signed range is simply a large one.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(optional_limit(args).value_or(25), std::numeric_limits<std::int64_t>::max()));
  const bool relevance = timeline_text_argument(args, "order") == "relevance";
  memory::recall::TimelineSearchFilter filter;
  if (auto apps = args.find("apps"); apps != args.end() && !apps->is_null()) {
    filter.apps = apps->get<std::vector<std::string>>();
  }
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  // The bounds take the stored frames' shape so that they compare as text; an unreadable one opens the window.
  filter.start = memory::infra::bridge::normalize_rfc3339_opt(timeline_text_argument(args, "start"));
  filter.end = memory::infra::bridge::normalize_rfc3339_opt(timeline_text_argument(args, "end"));
  Result<std::vector<memory::recall::TimelineHit>> hits =
      co_await memory::recall::search_timeline(*db, std::move(filter), std::move(query), limit, relevance);
  if (!hits) co_return command_failure(hits.error().what());
  std::vector<recall::RecallHit> answer;
  answer.reserve(hits->size());
  for (memory::recall::TimelineHit& hit : *hits) {
    answer.push_back({.id = hit.id,
                      .timestamp = std::move(hit.timestamp),
                      .app_name = std::move(hit.app_name),
                      .window_name = std::move(hit.window_name),
                      .full_text = std::move(hit.full_text),
                      .snapshot_path = std::nullopt,
                      .source = std::move(hit.source),
                      .score = hit.score});
  }
  co_return recall::recall_hits_json(answer);
}

Task<CommandReply> recall_audio_near(CommandContext ctx, json args) {
  auto nearest = [moment = args.at("timestamp").get<std::string>()](database::Connection& c) {
    return recall::query_nearest_audio_chunks(c, moment);
  };
  Result<std::vector<recall::AudioChunkRef>> chunks = co_await timeline_query(ctx, std::move(nearest));
  if (!chunks) co_return command_failure(chunks.error().what());
  // The nearest readable chunk answers; an unreadable one is passed over with a line saying why.
  for (const recall::AudioChunkRef& chunk : *chunks) {
    auto read = [file = std::filesystem::path(chunk.file_path)] { return memory::recall::read_capture_file(file); };
    Result<SecretBytes> clip = co_await run_blocking(std::move(read));
    if (!clip) {
      print_stderr_line("recall_audio_near: skipping unreadable chunk " + chunk.file_path + ": " + clip.error().what());
      continue;
    }
    nlohmann::ordered_json answer;
    answer["bytes"] = byte_array(clip->view());
    answer["chunk_timestamp"] = chunk.timestamp;
    answer["duration_ms"] = memory::recall::wav_duration_ms(clip->view());
    co_return answer;
  }
  co_return nullptr;
}

}  // namespace tavrin::app::commands

// ---- the Time machine export ---------------------------------------------------------------------------

namespace tavrin::app::commands {

namespace {

namespace rc = memory::recall;

std::optional<std::string> export_refusal(const CommandContext& ctx) {
  if (!ctx.window() || ctx.window()->label() != "main") return "Open export in the main Tavrin window.";
  if (auto account = platform::current_account_id(); !account) return account.error().what();
  return std::nullopt;
}

struct ExportPaths {
  std::filesystem::path database;
  std::filesystem::path data;
};

Result<ExportPaths> export_paths() {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path db_dir, recall::timeline_db_dir());
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path timeline, timeline_dir());
  return ExportPaths{.database = db_dir / "timeline.sqlite", .data = timeline / "data"};
}

Result<std::pair<rc::ExportRequest, rc::ExportInterval>> export_period(std::string_view command, const json& args,
                                                                       const Clock& clock) {
  auto range = args.find("range");
  if (range == args.end()) return fail("missing field `range`");
  // A date-time that does not read is refused like every other malformed argument.
  Result<rc::ExportRequest> read = rc::read_export_request(*range);
  if (!read) {
    return fail(fmt::format("invalid args `range` for command `{}`: {}", command, read.error().message()),
                "invalid_args");
  }
  rc::ExportRequest request = std::move(*read);
  Result<rc::ExportInterval> interval = rc::validate_export_request(request, now_epoch_ns(clock));
  if (!interval) return fail(Error(std::string(rc::kInvalidExportPeriodText), "invalid_period"));
  return std::pair{std::move(request), *interval};
}

// Whether the timeline database opens at all; the run and the preview open their own connections.
Task<bool> timeline_opens(const CommandContext& ctx) {
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  co_return db.has_value();
}

// A dialog's answer as a path: a path as it is, a file URL of this machine decoded; "Choose a local ZIP
// file." for any other location (another host, another scheme, a name no file system can hold).
Result<std::filesystem::path> dialog_path(const std::string& chosen) {
  const std::size_t scheme_end = chosen.find("://");
  const bool url = !chosen.empty() && std::isalpha(static_cast<unsigned char>(chosen.front())) &&
                   scheme_end != std::string::npos &&
                   std::all_of(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                   });
  if (!url) return std::filesystem::path(chosen);
  const auto refused = [] { return fail("Choose a local ZIP file."); };
  std::string scheme = chosen.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "file") return refused();
  const std::string rest = chosen.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (slash == std::string::npos || !(host.empty() || host == "localhost")) return refused();
  const std::string path = url_decode_lenient(std::string_view(rest).substr(slash));
  if (path.find('\0') != std::string::npos) return refused();
  return std::filesystem::path(path);
}

struct DialogSlot {
  std::mutex mutex;
  std::optional<Result<std::optional<std::string>>> answer;
};

}  // namespace

Task<CommandReply> preview_timeline_export(CommandContext ctx, json args) {
  if (auto refused = export_refusal(ctx)) co_return command_failure(*refused);
  auto period = export_period(ctx.command(), args, shared_timeline(ctx)->clock());
  if (!period) co_return command_failure(period.error().message());
  const bool opens = co_await timeline_opens(ctx);
  if (!opens) co_return command_failure("Could not open Time Machine history.");
  Result<ExportPaths> paths = export_paths();
  if (!paths) co_return command_failure("Time Machine storage is unavailable.");
  auto state = ctx.app().try_state<TimelineExportState>();
  std::function<rc::RunningMeetingId()> running = state ? state->services().running_meeting : nullptr;
  std::optional<Result<rc::ExportPreview>> preview;
  try {
    auto work = [paths = *paths, interval = period->second, running = std::move(running)] {
      return rc::compute_export_preview(paths.database, paths.data, interval, running);
    };
    preview = co_await run_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return command_failure("Could not preview this export.");
  }
  if (!*preview) co_return command_failure("Could not preview this export.");
  const rc::ExportPreview& figures = **preview;
  nlohmann::ordered_json answer;
  answer["frames"] = figures.counts.frames;
  answer["recordings"] = figures.counts.recordings;
  answer["meetings"] = figures.counts.meetings;
  answer["activities"] = figures.counts.activities;
  answer["estimatedBytes"] =
      value_or_null(figures.estimated_bytes);
  co_return answer;
}

Task<CommandReply> start_timeline_export(CommandContext ctx, json args) {
  if (auto refused = export_refusal(ctx)) co_return command_failure(*refused);
  auto period = export_period(ctx.command(), args, shared_timeline(ctx)->clock());
  if (!period) co_return command_failure(period.error().message());
  auto state = ctx.app().try_state<TimelineExportState>();
  if (!state) co_return command_failure("Could not complete the Time Machine export.");
  auto permit = state->operation_lock().try_lock();
  if (!permit) co_return command_failure("Another Time Machine operation is in progress.");
  std::shared_ptr<ExportJob> job = state->begin_job();
  if (!job) co_return command_failure(std::string(kTimelineClosingText));

  using State = ExportStatus::State;
  // Every export past this point ends here: the status is stored before the permit goes back.
  auto finish = [&](ExportStatus status, std::optional<std::filesystem::path> saved = std::nullopt) -> CommandReply {
    state->end_job(status, saved);
    permit->reset();
    if (status.state == State::failed) return command_failure(status.error);
    return export_status_json(status);
  };
  auto ended = [](State s) { return ExportStatus{.state = s, .processed = 0, .total = 0, .summary = {}, .error = {}}; };
  auto failed = [](std::string text) {
    return ExportStatus{.state = State::failed, .processed = 0, .total = 0, .summary = {}, .error = std::move(text)};
  };

  // The dialog may outlive the export (a cancel ends the wait, not the dialog); its answer is then dropped.
  auto slot = std::make_shared<DialogSlot>();
  auto dialog = [dialog = state->services().save_dialog, name = rc::export_file_name(period->first), slot,
                 job](std::stop_token stop) {
    Result<std::optional<std::string>> answer =
        dialog ? dialog(name, stop) : Result<std::optional<std::string>>(fail("no save dialog"));
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(answer);
    }
    job->wake.set();
  };
  if (Status started = state->start_dialog(std::move(dialog)); !started) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = fail(std::move(started.error()));
    }
    job->wake.set();
  }
  std::optional<Result<std::optional<std::string>>> answer;
  for (;;) {
    Task<Status> waiting = job->wake.wait();
    (void)co_await std::move(waiting);
    if (job->cancelled.load()) break;
    std::lock_guard lock(slot->mutex);
    if (slot->answer) {
      answer = std::move(slot->answer);
      break;
    }
  }
  if (job->cancelled.load()) co_return finish(ended(State::cancelled));
  if (!*answer) {
    // The user's sentence stays short; the log keeps which dialog failed and what shows one here.
    log_warn("recall",
             "Time machine export: the save dialog could not be shown: {} (a desktop portal's file chooser, or "
             "zenity: apt install zenity)",
             answer->error().what());
    co_return finish(failed("The save dialog closed unexpectedly."));
  }
  if (!**answer) co_return finish(ended(State::cancelled));
  Result<std::filesystem::path> destination = dialog_path(***answer);
  if (!destination) co_return finish(failed(destination.error().message()));
  if (job->cancelled.load()) co_return finish(ended(State::cancelled));

  state->set_progress(0, 0);
  const bool opens = co_await timeline_opens(ctx);
  if (!opens) co_return finish(failed("Could not open Time Machine history."));
  Result<ExportPaths> paths = export_paths();
  Result<std::filesystem::path> profile = platform::current_profile_dir();
  Result<std::filesystem::path> app_root = platform::app_data_root();
  if (!paths || !profile) co_return finish(failed("Time Machine storage is unavailable."));

  rc::ExportRun run{
      .destination = *destination,
      .database = paths->database,
      .capture_root = paths->data,
      .app_data_root = app_root ? std::optional<std::filesystem::path>(*app_root) : std::nullopt,
      .journal_folder = *profile / rc::kExportJournalFolder,
      .interval = period->second,
      .selection = rc::export_request_value(period->first),
      .cancelled = &job->cancelled,
      .progress = [state](std::uint64_t processed, std::uint64_t total) { state->set_progress(processed, total); },
      .free_space = state->services().free_space,
      .running_meeting = state->services().running_meeting,
  };
  std::optional<rc::ExportOutcome> outcome;
  try {
    // The job stays referenced by the worker until it ends: the flag it reads lives there.
    auto work = [run = std::move(run), job] { return rc::run_timeline_export(run); };
    outcome = co_await run_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return finish(failed("The export worker stopped unexpectedly."));
  }
  switch (outcome->kind) {
    case rc::ExportOutcome::Kind::completed:
      co_return finish(ExportStatus{.state = State::saved, .processed = 0, .total = 0, .summary = outcome->summary, .error = {}},
                       *destination);
    case rc::ExportOutcome::Kind::nothing_to_export: co_return finish(ended(State::empty));
    case rc::ExportOutcome::Kind::canceled: co_return finish(ended(State::cancelled));
    case rc::ExportOutcome::Kind::failed: break;
  }
  log_warn("recall", "Time machine export failed: {}", outcome->error.what());
  co_return finish(failed(rc::export_failure_text(outcome->error)));
}

CommandReply open_timeline_data_folder(const CommandContext& ctx, const json& /*args*/) {
  // Taken before the folder is made: a refused call changes nothing.
  auto opener = ctx.app().try_state<platform::framework::Opener>();
  if (!opener) return state_not_managed(ctx.command());
  auto timeline = timeline_dir();
  if (!timeline) return command_failure(timeline.error().what());
  const std::filesystem::path data = *timeline / "data";
  // The screen history's own folder: owner-only, as when capture makes it first.
  if (auto made = ensure_private_dir_through_link(data); !made) return command_failure(made.error().what());
  if (Status opened = opener->open_path(data); !opened) return command_failure(opened.error().what());
  return nullptr;
}

CommandReply cancel_timeline_export(const CommandContext& ctx, const json& /*args*/) {
  if (auto refused = export_refusal(ctx)) return command_failure(*refused);
  if (auto state = ctx.app().try_state<TimelineExportState>()) state->cancel(false);
  return nullptr;
}

CommandReply get_timeline_export_status(const CommandContext& ctx, const json& /*args*/) {
  if (auto refused = export_refusal(ctx)) return command_failure(*refused);
  auto state = ctx.app().try_state<TimelineExportState>();
  return export_status_json(state ? state->status() : ExportStatus{});
}

Task<CommandReply> reveal_timeline_export(CommandContext ctx, json /*args*/) {
  if (auto refused = export_refusal(ctx)) co_return command_failure(*refused);
  auto state = ctx.app().try_state<TimelineExportState>();
  std::optional<std::filesystem::path> saved = state ? state->last_saved() : std::nullopt;
  if (!saved) co_return command_failure("No saved export is available.");
  std::optional<Status> shown;
  try {
    auto work = [reveal = state->services().reveal, file = *saved]() -> Status {
      struct stat st {};
      if (!file.is_absolute() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail("Saved export unavailable");
      }
      if (!reveal) return fail("no file manager");
      return reveal(file);
    };
    shown = co_await run_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return command_failure("Could not show the saved export.");
  }
  if (!*shown) co_return command_failure("Could not show the saved export.");
  co_return nullptr;
}

}  // namespace tavrin::app::commands

// ---- activity summaries' switch and status ----------------------------------------------------------------

namespace tavrin::app::commands {

CommandReply get_activity_summaries_enabled(const CommandContext& /*ctx*/, const json& /*args*/) {
  return nlohmann::ordered_json(memory::vault::jobs::activity_summaries_active());
}

Task<CommandReply> set_activity_summaries_enabled(CommandContext ctx, json args) {
  const bool enabled = args.at("enabled").get<bool>();
  // Switched on after a while off: nothing captured meanwhile is summarised.
  if (enabled && !memory::vault::jobs::activity_summaries_active()) {
    auto shared = shared_timeline(ctx);
    Result<database::DatabaseHandle> db = co_await shared->get();
    if (db) {
      auto raise = [now = format_rfc3339(now_epoch_ms(shared->clock()))](database::Connection& c) {
        return recall::advance_activity_cursor(c, now);
      };
      Status raised = co_await db->call(std::move(raise));
      if (!raised) co_return command_failure(recall::timeline_call_error(raised.error()).what());
    }
  }
  if (Status stored = memory::vault::jobs::store_activity_summaries_enabled(enabled); !stored) {
    co_return command_failure(stored.error().what());
  }
  if (auto status = ctx.app().try_state<memory::recall::ActivitySummaryStatus>()) status->set("waiting");
  co_return nlohmann::ordered_json(enabled);
}

Task<CommandReply> get_activity_summary_status(CommandContext ctx, json /*args*/) {
  auto reply = [](bool enabled, std::string_view state, std::optional<std::string> message) {
    nlohmann::ordered_json out;
    out["enabled"] = enabled;
    out["state"] = std::string(state);
    out["message"] = value_or_null(message);
    return out;
  };
  if (!memory::vault::jobs::activity_summaries_active()) {
    co_return reply(false, "off", "Activity summaries are turned off.");
  }
  if (!ctx.app().state<capture::CaptureState>()->active.load()) {
    co_return reply(true, "waiting", "Turn on Time Machine to generate activity summaries.");
  }
  Task<Result<std::optional<std::string>>> resolving = memory::vault::jobs::resolve_recap_model_target(models::providers::provider_store_of(ctx.app()));
  Result<std::optional<std::string>> target = co_await std::move(resolving);
  if (!target) co_return reply(true, "unavailable", target.error().message());
  if (!*target) co_return reply(true, "off", "Time Machine summary processing is turned off.");
  if (capture_pause_state(ctx.app()).paused) co_return reply(true, "waiting", "Time Machine is paused.");
  auto status = ctx.app().try_state<memory::recall::ActivitySummaryStatus>();
  const memory::recall::ActivityPhase phase = status ? status->get() : memory::recall::ActivityPhase{};
  co_return reply(true, phase.phase, phase.message);
}

}  // namespace tavrin::app::commands
