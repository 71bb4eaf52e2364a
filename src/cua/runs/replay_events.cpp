#include "cua/runs/replay_events.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace tavrin::cua {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kPhaseNames = {"start", "substep", "done", "skipped"};
constexpr std::array<std::string_view, 3> kModeNames = {"fast", "agent", "corrected"};

Json run_header(std::int64_t run_id, std::string_view name) {
  Json out = Json::object();
  out["runId"] = run_id;
  out["name"] = std::string(name);
  return out;
}

}  // namespace

std::string_view step_phase_name(std::uint8_t phase) {
  return kPhaseNames[std::min<std::size_t>(phase, kPhaseNames.size() - 1)];
}

std::string_view step_mode_name(std::uint8_t mode) {
  return kModeNames[std::min<std::size_t>(mode, kModeNames.size() - 1)];
}

Json progress_payload(std::int64_t run_id, std::string_view name, std::string_view message) {
  Json out = run_header(run_id, name);
  out["message"] = std::string(message);
  return out;
}

Json step_payload(std::int64_t run_id, std::string_view name, const StepProgress& progress) {
  Json out = run_header(run_id, name);
  out["index"] = progress.index;
  out["total"] = progress.count;
  out["phase"] = std::string(step_phase_name(progress.phase));
  out["mode"] = std::string(step_mode_name(progress.mode));
  return out;
}

Json adjusted_payload(std::int64_t run_id, std::string_view name, const std::vector<ReplayDisposition>& dispositions,
                      const std::vector<ReplayInsertion>& insertions) {
  Json out = run_header(run_id, name);
  Json kept = Json::array();
  for (const ReplayDisposition& d : dispositions) {
    kept.push_back(Json{{"index", d.index}, {"disposition", d.disposition}, {"hint", d.hint}, {"kind", d.kind}});
  }
  Json added = Json::array();
  for (const ReplayInsertion& i : insertions) {
    added.push_back(Json{{"afterIndex", i.after_index}, {"hint", i.hint}, {"kind", i.kind}});
  }
  out["dispositions"] = std::move(kept);
  out["insertions"] = std::move(added);
  return out;
}

Json loop_body_item(std::string_view hint, std::string_view kind) {
  return Json{{"hint", std::string(hint)}, {"kind", std::string(kind)}};
}

}  // namespace tavrin::cua
