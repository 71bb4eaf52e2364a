// The start every bot adapter (Discord, Slack, Telegram) shares: its REST client (the adapter's request
// limit, no redirects, the adapter's stand-ins), the identity step under back-off until it succeeds or the
// stop fires, and the registration of the transport the identity step gave.
//
//   BotStart start = bot_start_of("slack", limit, services, log);
//   auto started = co_await start_bot<SlackTransport>(std::move(start), stop, std::move(verify), register_adapter);
// The start and the identity step are named locals, not temporaries of the co_await expression: GCC 12
// destroys such temporaries wrongly in a coroutine.
//   if (!started) co_return;
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/conversations/admission.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/inbound/mod.hpp"
#include "channels/status/channel_status.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {

struct BotStart {
  // "discord", "slack", "telegram": the back-off's log names it.
  std::string platform;
  std::chrono::milliseconds request_timeout{};
  std::optional<HttpEnvironment> http{};
  BackoffTimings backoff{};
  // The services' own line writer, for the back-off's lines.
  std::function<void(std::string)> log_line;
  // The adapter's prefixed log, for a client or registration failure.
  std::function<void(std::string)> log;
  // Put before a client failure's text.
  std::string client_failure_prefix{};
};

// The start as an adapter's services give it: their stand-ins, back-off and line writer; `log` is the
// adapter's prefixed one.
template <class Services>
BotStart bot_start_of(std::string platform, std::chrono::milliseconds request_timeout, const Services& services,
                      std::function<void(std::string)> log) {
  return BotStart{.platform = std::move(platform),
                  .request_timeout = request_timeout,
                  .http = services.endpoints.http,
                  .backoff = services.backoff,
                  .log_line = services.log_line,
                  .log = std::move(log)};
}

// What the running program gives every bot adapter alike: the registration, admission and close through the
// conversation workers of `app`, the heartbeat stamped in its table under `platform` by the services' clock,
// and lines in the log, each condition said on the terminal once until it changes (a failure retried every
// few seconds is one line there; the heartbeat of a working connection ends it). An adapter that says
// "connected" itself, when the service has accepted its session, passes `heartbeat_says_connected` false: an
// open socket that the service then closes is no connection to announce.
template <class Services>
void use_program_adapter_services(Services& services, const platform::framework::AppHandle& app, std::string platform,
                                  bool heartbeat_says_connected = true) {
  auto said = std::make_shared<StateChangeLog>(Logger::plain());
  services.register_adapter = [app](std::shared_ptr<ChannelTransport> transport) {
    return register_channel_adapter(app, std::move(transport));
  };
  services.admit = [app](AdapterHandlePtr handle, RemoteMessage message) {
    return admit_inbound_message(app, std::move(handle), std::move(message));
  };
  services.close = [](AdapterHandlePtr handle) { return close_adapter_registration(std::move(handle)); };
  services.heartbeat = [heartbeats = app.try_state<status::AdapterHeartbeats>(), clock = services.clock, said,
                        platform, heartbeat_says_connected] {
    if (heartbeats) heartbeats->record(platform, clock->system_now());
    if (heartbeat_says_connected) said->enter(LogLevel::info, "connected", "channels::" + platform + ": connected");
  };
  services.log_line = [said](std::string line) {
    // An adapter's start and stop are no condition for the user: the log keeps them.
    if (line.ends_with(": listening") || line.ends_with(": stopped")) {
      log_line(LogLevel::info, "", line, LogReach::log_only);
      return;
    }
    const LogLevel level = line.ends_with(": connected") ? LogLevel::info : LogLevel::warn;
    said->report(level, repeating_condition_of(line), line);
  };
}

// The identity step: the transport of a bot whose token the service accepts.
template <class Transport>
using BotVerify = std::function<Task<Result<std::shared_ptr<Transport>>>(const HttpClient&)>;

template <class Transport>
struct StartedBot {
  HttpClient client;
  std::shared_ptr<Transport> transport;
  AdapterHandlePtr handle;
};

// None once the stop fired, or after logging why the client could not be built or the registration failed.
template <class Transport>
Task<std::optional<StartedBot<Transport>>> start_bot(
    BotStart start, StopSignal stop, BotVerify<Transport> verify,
    std::function<Task<Result<AdapterHandlePtr>>(std::shared_ptr<ChannelTransport>)> register_adapter) {
  HttpClientConfig config;
  config.total_timeout = start.request_timeout;
  config.follow_redirects = false;
  config.environment = start.http;
  auto client = HttpClient::create(std::move(config));
  if (!client) {
    start.log(start.client_failure_prefix + client.error().what());
    co_return std::nullopt;
  }
  std::chrono::seconds delay = start.backoff.first;
  std::function<Task<Result<std::shared_ptr<Transport>>>()> attempt = [&verify, &client] { return verify(*client); };
  std::optional<std::shared_ptr<Transport>> transport = co_await connect_with_backoff<std::shared_ptr<Transport>>(
      start.platform, stop, delay, std::move(attempt), start.backoff, start.log_line);
  if (!transport) co_return std::nullopt;
  auto registered = co_await register_adapter(*transport);
  if (!registered) {
    start.log(registered.error().what());
    co_return std::nullopt;
  }
  co_return StartedBot<Transport>{std::move(*client), std::move(*transport), std::move(*registered)};
}

}  // namespace tavrin::channels
