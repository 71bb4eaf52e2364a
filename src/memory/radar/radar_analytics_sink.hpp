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
#include "memory/radar/account_epochs.hpp"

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
  // A recorder whose operations read the account epochs of `accounts`.
  RadarAnalyticsSink(Capture capture, std::shared_ptr<const integrations::google::GoogleServiceGenerations> accounts)
      : capture_(std::move(capture)), accounts_(std::move(accounts)) {}
  // The application's sink; none gives an empty one. `accounts` are the application's Google account
  // counters, none when it has no Google account code.
  explicit RadarAnalyticsSink(std::shared_ptr<database::app::AnalyticsSink> sink,
                              std::shared_ptr<const integrations::google::GoogleServiceGenerations> accounts = {});

  explicit operator bool() const { return static_cast<bool>(capture_); }
  void operator()(std::string name, nlohmann::json properties,
                  const std::optional<database::app::CaptureContext>& started) const;
  // The identity an operation beginning now takes; none without the application's sink.
  std::optional<database::app::CaptureContext> start_context() const;
  // The Google account epochs the events of an operation are scoped to, as they are now; 0 and 0 without
  // account counters.
  AccountEpochs epochs() const { return account_epochs(accounts_.get()); }

 private:
  Capture capture_;
  std::shared_ptr<database::app::AnalyticsSink> app_;
  std::shared_ptr<const integrations::google::GoogleServiceGenerations> accounts_;
};

}  // namespace tavrin::memory::radar
