// Time machine capture control: start, stop and whether capture runs.
#include <nlohmann/json.hpp>

#include "app/capture_start.hpp"
#include "app/commands/bodies.hpp"
#include "capture/timeline_capture.hpp"

namespace tavrin::app::commands {

CommandReply start_recall_capture(const CommandContext& ctx, const json& /*args*/) {
  if (Status started = start_recall_capture_in(ctx.app()); !started) return command_failure(started.error().what());
  return nullptr;
}

CommandReply stop_recall_capture(const CommandContext& ctx, const json& /*args*/) {
  stop_recall_capture_in(ctx.app());
  return nullptr;
}

CommandReply is_recall_capture_active(const CommandContext& /*ctx*/, const json& /*args*/) {
  return nlohmann::ordered_json(capture::capture_active_flag().load());
}

}  // namespace tavrin::app::commands
