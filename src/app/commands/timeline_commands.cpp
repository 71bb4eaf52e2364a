// The timeline database's commands: where the Time machine keeps its data and whether it holds any, and
// the frames of the timeline view. Each reads through the shared timeline handle.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/setup.hpp"
#include "core/text.hpp"
#include "database/recall/frames.hpp"
#include "database/recall/timeline_db.hpp"

namespace tavrin::app::commands {

namespace recall = database::recall;

namespace {

// The program's shared handle; a host that registered none opens on each call.
std::shared_ptr<recall::SharedTimelineDb> shared_timeline(const CommandContext& ctx) {
  auto shared = ctx.app().try_state<recall::SharedTimelineDb>();
  return shared ? shared : std::make_shared<recall::SharedTimelineDb>();
}

std::optional<std::uint32_t> optional_u32(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::uint32_t>();
}

template <class Query>
Task<CommandReply> frames_reply(CommandContext ctx, Query query) {
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  Result<std::vector<recall::RecallHit>> frames = co_await db->call(std::move(query));
  if (!frames) co_return command_failure(recall::timeline_call_error(frames.error()).what());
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
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  Result<bool> has_data = co_await db->call([](database::Connection& c) { return recall::timeline_has_data(c); });
  if (!has_data) co_return command_failure(recall::timeline_call_error(has_data.error()).what());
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
  auto shared = shared_timeline(ctx);
  Result<database::DatabaseHandle> db = co_await shared->get();
  if (!db) co_return command_failure(db.error().what());
  auto count = [start = args.at("startTs").get<std::string>(), end = args.at("endTs").get<std::string>(),
                buckets](database::Connection& c) { return recall::query_frame_bucket_counts(c, start, end, buckets); };
  auto rows = co_await db->call(std::move(count));
  if (!rows) co_return command_failure(recall::timeline_call_error(rows.error()).what());
  co_return nlohmann::ordered_json(recall::frame_coverage(*rows, buckets));
}

}  // namespace tavrin::app::commands
