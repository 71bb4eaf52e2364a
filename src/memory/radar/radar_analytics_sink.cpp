#include "memory/radar/radar_analytics_sink.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::memory::radar {

RadarAnalyticsSink::RadarAnalyticsSink(std::shared_ptr<database::app::AnalyticsSink> sink,
                                       std::shared_ptr<const integrations::google::GoogleServiceGenerations> accounts)
    : app_(std::move(sink)), accounts_(std::move(accounts)) {
  if (!app_) return;
  capture_ = [app = app_](std::string name, nlohmann::json properties,
                          const std::optional<database::app::CaptureContext>& started) {
    // An operation begun before analytics was reachable reports nothing, even once it is.
    if (started) app->capture_under(std::move(name), std::move(properties), *started);
  };
}

void RadarAnalyticsSink::operator()(std::string name, nlohmann::json properties,
                                    const std::optional<database::app::CaptureContext>& started) const {
  if (capture_) capture_(std::move(name), std::move(properties), started);
}

std::optional<database::app::CaptureContext> RadarAnalyticsSink::start_context() const {
  return app_ ? app_->capture_context() : std::nullopt;
}

}  // namespace tavrin::memory::radar
