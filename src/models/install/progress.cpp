#include "models/install/progress.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/install/download.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::install {
namespace {

std::shared_ptr<RuntimeUpdateRecord> runtime_update_record(const AppHandle& app) {
  return app.try_state<RuntimeUpdateRecord>();
}

float clamp_percent(float percent) { return std::isnan(percent) ? percent : std::clamp(percent, 0.0f, 100.0f); }

}  // namespace

std::string_view phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::preparing: return "preparing";
    case InstallPhase::verifying: return "verifying";
    case InstallPhase::downloading: return "downloading";
    case InstallPhase::extracting: return "extracting";
    case InstallPhase::finalizing: return "finalizing";
    case InstallPhase::done: return "done";
    case InstallPhase::cancelled: return "cancelled";
    case InstallPhase::error: return "error";
  }
  return "error";
}

ModelInstallProgress ModelInstallProgress::make(std::string component, std::string stage, float percent) {
  ModelInstallProgress progress;
  progress.stage = std::move(stage);
  progress.percent = clamp_percent(percent);
  progress.component = std::move(component);
  return progress;
}

ModelInstallProgress ModelInstallProgress::for_context(const DownloadProgressContext& context, std::string stage,
                                                       float percent) {
  return make(context.component, std::move(stage), percent).with_model(context.model_id, context.model_name);
}

ModelInstallProgress& ModelInstallProgress::with_model(std::optional<std::string> id, std::optional<std::string> name) {
  model_id = std::move(id);
  model_name = std::move(name);
  return *this;
}

nlohmann::ordered_json percent_json(float percent) {
  if (!std::isfinite(percent)) return nullptr;
  // fmt writes a float as its shortest round-trip text; the double read back from that text is written
  // the same way, so 22.222223f goes out as 22.222223 and not as its longer double expansion.
  return std::stod(fmt::format("{}", percent));
}

nlohmann::ordered_json to_json(const ModelInstallProgress& progress) {
  nlohmann::ordered_json out;
  out["stage"] = progress.stage;
  out["percent"] = percent_json(progress.percent);
  out["detail"] = progress.detail;
  out["component"] = progress.component ? nlohmann::ordered_json(*progress.component) : nlohmann::ordered_json(nullptr);
  out["phase"] = std::string(phase_name(progress.phase));
  if (progress.model_id) out["model_id"] = *progress.model_id;
  if (progress.model_name) out["model_name"] = *progress.model_name;
  if (progress.downloaded_bytes) out["downloaded_bytes"] = *progress.downloaded_bytes;
  if (progress.total_bytes) out["total_bytes"] = *progress.total_bytes;
  if (progress.bytes_per_sec) {
    out["bytes_per_sec"] = std::isfinite(*progress.bytes_per_sec) ? nlohmann::ordered_json(*progress.bytes_per_sec)
                                                                   : nlohmann::ordered_json(nullptr);
  }
  return out;
}

void emit_model_install_progress(ModelInstallProgress progress, const AppHandle& app) {
  if (progress.component && *progress.component == kRuntimeUpdateComponent) {
    publish_runtime_update(app, LocalRuntimeUpdate::updating(progress.stage, progress.percent));
    return;
  }
  ignore_error(app.emit(kModelInstallProgressEvent, to_json(progress)), "no listener is no fault");
}

void emit_install_progress(const AppHandle& app, std::string_view stage, float percent,
                           std::optional<std::string> detail) {
  nlohmann::ordered_json out;
  out["stage"] = std::string(stage);
  out["percent"] = percent_json(percent);
  out["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  ignore_error(app.emit(kInstallProgressEvent, out), "no listener is no fault");
}

nlohmann::ordered_json to_json(const LocalRuntimeUpdate& update) {
  nlohmann::ordered_json out;
  switch (update.state) {
    case LocalRuntimeUpdate::State::idle:
      out["state"] = "idle";
      break;
    case LocalRuntimeUpdate::State::updating:
      out["state"] = "updating";
      out["stage"] = update.stage;
      out["percent"] = percent_json(update.percent);
      break;
    case LocalRuntimeUpdate::State::complete:
      out["state"] = "complete";
      break;
    case LocalRuntimeUpdate::State::failed:
      out["state"] = "failed";
      out["message"] = update.message;
      break;
  }
  return out;
}

LocalRuntimeUpdate runtime_update_snapshot(const AppHandle& app) {
  const auto record = runtime_update_record(app);
  if (!record) return LocalRuntimeUpdate::idle();
  std::lock_guard lock(record->mutex);
  return record->update;
}

void publish_runtime_update(const AppHandle& app, LocalRuntimeUpdate update) {
  nlohmann::ordered_json payload = to_json(update);
  if (const auto record = runtime_update_record(app)) {
    std::lock_guard lock(record->mutex);
    record->update = std::move(update);
  }
  ignore_error(app.emit(kLocalRuntimeUpdateEvent, payload), "no listener is no fault");
}

void clear_failed_runtime_update(const AppHandle& app) {
  if (runtime_update_snapshot(app).state == LocalRuntimeUpdate::State::failed) {
    publish_runtime_update(app, LocalRuntimeUpdate::complete());
  }
}

}  // namespace tavrin::models::install
