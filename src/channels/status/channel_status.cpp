#include "channels/status/channel_status.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "channels/settings.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "web/search.hpp"

namespace tavrin::channels::status {
namespace {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

json channel_object(std::string_view status, std::optional<std::string> detail, std::string_view code) {
  json out = json::object();
  out["status"] = status;
  out["detail"] = detail ? json(*detail) : json(nullptr);
  out["detail_code"] = code;
  out["error"] = nullptr;
  return out;
}

// Until the bot platforms' own checks are registered: a token alone is configured but unverified.
Task<json> unverified_check(std::pair<HeartbeatAge, std::int64_t> /*age*/, std::optional<std::string> token,
                            HttpClient /*client*/) {
  if (!token) co_return channel_object("disconnected", std::nullopt, "integration_disconnected");
  co_return channel_object("configured_unverified", std::nullopt, "configured_unverified");
}

struct RunningGuard {
  std::atomic<bool>* flag;
  ~RunningGuard() { flag->store(false); }
};

// The platforms' answers by name, the three checks run as one parallel group.
Task<json> join_channel_probes(Task<json> telegram, Task<json> discord, Task<json> slack) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(telegram), asio::deferred),
                                                       asio::co_spawn(executor, std::move(discord), asio::deferred),
                                                       asio::co_spawn(executor, std::move(slack), asio::deferred));
  auto results = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  auto answer_of = [](const std::exception_ptr& failure, json value) {
    // A check that threw counts as a failed check of that platform, not of the whole answer.
    if (failure) return channel_object("error", std::nullopt, "integration_check_failed");
    return value;
  };
  json out = json::object();
  out["discord"] = answer_of(std::get<3>(results), std::move(std::get<4>(results)));
  out["slack"] = answer_of(std::get<5>(results), std::move(std::get<6>(results)));
  out["telegram"] = answer_of(std::get<1>(results), std::move(std::get<2>(results)));
  co_return out;
}

Task<Result<json>> check_channels(ChannelStatusSources sources) {
  std::optional<std::string> telegram;
  if (sources.telegram_token) {
    auto token = co_await sources.telegram_token();
    if (!token) co_return std::unexpected(token.error());
    telegram = std::move(*token);
  }
  std::map<std::string, std::string> env;
  if (sources.channel_env) {
    auto loaded = co_await sources.channel_env();
    if (!loaded) co_return std::unexpected(loaded.error());
    env = std::move(*loaded);
  }
  auto value = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::optional<std::string> discord;
  if (env.contains("DISCORD_ALLOWED_USERS") || env.contains("DISCORD_ALLOWED_ROLES")) discord = value("DISCORD_BOT_TOKEN");
  std::optional<std::string> slack;
  if (env.contains("SLACK_APP_TOKEN") && env.contains("SLACK_ALLOWED_USERS")) slack = value("SLACK_BOT_TOKEN");
  // The bot tokens go to their platforms over HTTPS only (a base URL given as http:// is refused, not
  // sent in the clear), with redirects never followed.
  HttpClientConfig config = web::no_redirect_http_client_builder();
  config.environment = read_http_environment(sources.ca_files);
  auto client = HttpClient::create(std::move(config));
  if (!client) co_return std::unexpected(Error("Could not initialize messaging status transport"));
  PlatformCheck telegram_check = sources.telegram ? sources.telegram : PlatformCheck(unverified_check);
  PlatformCheck discord_check = sources.discord ? sources.discord : PlatformCheck(unverified_check);
  PlatformCheck slack_check = sources.slack ? sources.slack : PlatformCheck(unverified_check);
  auto age = [&sources](std::string_view adapter) -> std::pair<HeartbeatAge, std::int64_t> {
    if (!sources.heartbeats) return {HeartbeatAge::never, 0};
    return sources.heartbeats->age(adapter, *sources.clock);
  };
  // The three run side by side and are all waited for.
  Task<json> telegram_task = telegram_check(age("telegram"), telegram, *client);
  Task<json> discord_task = discord_check(age("discord"), discord, *client);
  Task<json> slack_task = slack_check(age("slack"), slack, *client);
  Task<json> side_by_side = on_own_strand_when_bare(
      join_channel_probes(std::move(telegram_task), std::move(discord_task), std::move(slack_task)));
  json out = co_await std::move(side_by_side);
  const auto numbers = value("WHATSAPP_ALLOWED_NUMBERS");
  const bool numbers_allowed = numbers && is_valid_utf8(*numbers) && !trim_unicode_space(*numbers).empty();
  const bool paired = sources.whatsapp_paired && sources.whatsapp_paired();
  std::optional<std::string> sidecar_problem;
  if (numbers_allowed && !paired && sources.whatsapp_sidecar_problem) sidecar_problem = sources.whatsapp_sidecar_problem();
  out["whatsapp"] = whatsapp_channel_status(numbers_allowed, paired, sidecar_problem);
  co_return out;
}

}  // namespace

void AdapterHeartbeats::record(std::string_view adapter, SystemTime at) {
  std::lock_guard lock(mutex_);
  table_[std::string(adapter)] = at;
}

void AdapterHeartbeats::clear() {
  std::lock_guard lock(mutex_);
  table_.clear();
}

std::optional<AdapterHeartbeats::SystemTime> AdapterHeartbeats::at(std::string_view adapter) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(adapter);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::pair<HeartbeatAge, std::int64_t> AdapterHeartbeats::age(std::string_view adapter, const tavrin::Clock& clock) const {
  auto at = this->at(adapter);
  if (!at) return {HeartbeatAge::never, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now() - *at).count();
  if (seconds < 0) return {HeartbeatAge::ahead, -seconds};
  return {seconds >= 601 ? HeartbeatAge::stale : HeartbeatAge::fresh, seconds};
}

json whatsapp_channel_status(bool numbers_allowed, bool paired, const std::optional<std::string>& sidecar_problem) {
  if (paired) return channel_object("connected", "Paired", "whatsapp_paired");
  if (numbers_allowed && sidecar_problem) {
    return channel_object("error", "WhatsApp cannot be paired: its sidecar cannot run. " + *sidecar_problem,
                          "whatsapp_sidecar_unavailable");
  }
  if (numbers_allowed) {
    return channel_object("error", "WhatsApp is configured but not paired. Scan the QR code to link this device.",
                          "whatsapp_unpaired");
  }
  return channel_object("disconnected", std::nullopt, "integration_disconnected");
}

void MessagingChannelStatus::set_sources(ChannelStatusSources sources) {
  std::lock_guard lock(mutex_);
  sources_ = std::move(sources);
  answer_.reset();
  ++generation_;
}

MessagingChannelStatus::SteadyTime MessagingChannelStatus::now() const {
  std::lock_guard lock(mutex_);
  return sources_.clock->monotonic_now();
}

Task<Result<json>> messaging_channel_status(std::shared_ptr<MessagingChannelStatus> status) {
  MessagingChannelStatus& c = *status;
  std::optional<Result<json>> stale;
  ChannelStatusSources sources;
  std::uint64_t generation = 0;
  const auto now = c.now();
  {
    std::lock_guard lock(c.mutex_);
    if (c.answer_) {
      if (now - c.answer_->second <= kChannelStatusLife) co_return c.answer_->first;
      stale = c.answer_->first;
    }
    sources = c.sources_;
    generation = c.generation_;
  }
  bool expected = false;
  if (!c.running_.compare_exchange_strong(expected, true)) {
    if (stale) co_return std::move(*stale);
    co_return std::unexpected(Error(std::string(kChannelCheckBusy)));
  }
  // A check abandoned midway stores nothing and frees the flag.
  RunningGuard guard{&c.running_};
  Result<json> answer = co_await check_channels(std::move(sources));
  const auto stored_at = c.now();
  std::lock_guard lock(c.mutex_);
  if (c.generation_ == generation) c.answer_.emplace(answer, stored_at);
  co_return answer;
}

}  // namespace tavrin::channels::status
