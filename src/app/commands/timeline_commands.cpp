// The timeline database's commands: where the Time machine keeps its data and whether it holds any, and
// the frames of the timeline view. Each reads through the shared timeline handle.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/setup.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/recall/activities.hpp"
#include "database/recall/frames.hpp"
#include "database/recall/media_queries.hpp"
#include "database/recall/meetings.hpp"
#include "database/recall/timeline_db.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/recall/capture_files.hpp"
#include "memory/recall/meetings.hpp"
#include "memory/recall/timeline.hpp"
#include "memory/recall/waveform.hpp"

namespace tavrin::app::commands {

namespace recall = database::recall;

namespace {

// The program's shared handle; a host that registered none opens on each call.
std::shared_ptr<recall::SharedTimelineDb> shared_timeline(const CommandContext& ctx) {
  auto shared = ctx.app().try_state<recall::SharedTimelineDb>();
  return shared ? shared : std::make_shared<recall::SharedTimelineDb>();
}

std::optional<std::string> optional_text(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint32_t> optional_u32(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::uint32_t>();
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
  const std::uint32_t limit = recall::timeline_row_limit(optional_u32(args, "limit"));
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
  const std::uint32_t limit = recall::timeline_range_row_limit(optional_u32(args, "limit"));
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
  const std::uint32_t limit = recall::app_list_limit(optional_u32(args, "limit"));
  auto list = [limit](database::Connection& c) { return recall::query_recent_apps(c, limit); };
  Result<std::vector<std::string>> apps = co_await timeline_query(ctx, std::move(list));
  if (!apps) co_return command_failure(apps.error().what());
  co_return nlohmann::ordered_json(*apps);
}

Task<CommandReply> recall_screenshot(CommandContext ctx, json args) {
  auto lookup = [id = args.at("id").get<std::int64_t>()](database::Connection& c) {
    return recall::frame_snapshot_path(c, id);
  };
  Result<std::optional<std::string>> path = co_await timeline_query(ctx, std::move(lookup));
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
  auto lookup = [id = args.at("id").get<std::int64_t>()](database::Connection& c) {
    return recall::query_activity_frame(c, id);
  };
  Result<std::optional<recall::RecallHit>> frame = co_await timeline_query(ctx, std::move(lookup));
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
  Result<std::string> now = recall::normalize_activity_timestamp(format_rfc3339(now_epoch_ms()));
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
  auto list = [limit = recall::recent_meetings_limit(optional_u32(args, "limit"))](database::Connection& c) {
    return recall::list_recent_meetings(c, limit);
  };
  Result<std::vector<recall::MeetingRecord>> meetings = co_await timeline_query(ctx, std::move(list));
  if (!meetings) co_return command_failure(meetings.error().what());
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  for (const recall::MeetingRecord& meeting : *meetings) {
    nlohmann::ordered_json row;
    row["id"] = meeting.id;
    row["app_name"] = text(meeting.app_name);
    row["title"] = text(meeting.title);
    row["started_at"] = text(meeting.started_at);
    row["ended_at"] = text(meeting.ended_at);
    answer.push_back(std::move(row));
  }
  co_return answer;
}

Task<CommandReply> recall_meeting_transcript(CommandContext ctx, json args) {
  const std::int64_t id = args.at("meetingId").get<std::int64_t>();
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  auto find = [id](database::Connection& c) { return recall::find_meeting(c, id); };
  Result<std::optional<recall::MeetingRecord>> meeting = co_await db->call(std::move(find));
  if (!meeting) co_return command_failure(recall::timeline_call_error(meeting.error()).what());
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  if (!*meeting || !(*meeting)->app_name) co_return answer;
  const recall::MeetingRecord& found = **meeting;
  std::vector<memory::recall::MeetingRow> rows{{.app_name = found.app_name,
                                                .title = found.title,
                                                .started_at = found.started_at,
                                                .ended_at = found.ended_at,
                                                .id = found.id}};
  auto transcripts = co_await memory::recall::load_meeting_transcripts(*db, std::move(rows));
  if (!transcripts) co_return command_failure(recall::timeline_call_error(transcripts.error()).what());
  for (const auto& line : (*transcripts)[id]) answer.push_back(memory::recall::to_json(line));
  co_return answer;
}

Task<CommandReply> recall_search(CommandContext ctx, json args) {
  std::string query = args.at("query").get<std::string>();
  const std::int64_t limit = optional_u32(args, "limit").value_or(25);
  const bool relevance = optional_text(args, "order") == "relevance";
  memory::recall::TimelineSearchFilter filter;
  if (auto apps = args.find("apps"); apps != args.end() && !apps->is_null()) {
    filter.apps = apps->get<std::vector<std::string>>();
  }
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  // The bounds take the stored frames' shape so that they compare as text; an unreadable one opens the window.
  filter.start = memory::infra::bridge::normalize_rfc3339_opt(optional_text(args, "start"));
  filter.end = memory::infra::bridge::normalize_rfc3339_opt(optional_text(args, "end"));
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
