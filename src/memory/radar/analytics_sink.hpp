// Where Radar analytics events go. In the running program: the application's analytics sink, which also
// answers the identity an operation takes when it begins; events of an operation begun before analytics
// was reachable are dropped, even once it is. A test hands in a plain recorder, whose operations begin
// without an identity.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "database/app/analytics_outbox.hpp"
#include "database/app/analytics_sink.hpp"

namespace tavrin::memory::radar {

class RadarAnalyticsSink {
 public:
  // `started` is the analytics identity the operation took when it began (none: not reachable then).
  using Capture = std::function<void(std::string name, nlohmann::json properties,
                                     const std::optional<database::app::CaptureContext>& started)>;

  RadarAnalyticsSink() = default;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, RadarAnalyticsSink> && std::is_constructible_v<Capture, F>)
  RadarAnalyticsSink(F&& capture) : capture_(std::forward<F>(capture)) {}  // NOLINT: a recorder converts
  // The application's sink; none gives an empty one.
  explicit RadarAnalyticsSink(std::shared_ptr<database::app::AnalyticsSink> sink);

  explicit operator bool() const { return static_cast<bool>(capture_); }
  void operator()(std::string name, nlohmann::json properties,
                  const std::optional<database::app::CaptureContext>& started) const;
  // The identity an operation beginning now takes; none without the application's sink.
  std::optional<database::app::CaptureContext> start_context() const;

 private:
  Capture capture_;
  std::shared_ptr<database::app::AnalyticsSink> app_;
};

}  // namespace tavrin::memory::radar
