// The messaging channels' status for the status report: which channels count as configured, the live
// checks of the three bot platforms side by side, WhatsApp's state from its pairing, and one answer
// shared by every report that asks within 20 seconds.
//
//   Result<nlohmann::json> answer = co_await messaging_channel_status();  // {discord, slack, telegram, whatsapp}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::status {

inline constexpr std::chrono::seconds kChannelStatusLife{20};
inline constexpr std::string_view kChannelCheckBusy = "channel integration check is already in progress";

enum class HeartbeatAge { fresh, stale, ahead, never };

// The adapters' heartbeat table, keyed by adapter name ("telegram", "discord", "slack").
void record_adapter_heartbeat(std::string_view adapter, std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> channel_heartbeat_at(std::string_view adapter);
std::pair<HeartbeatAge, std::int64_t> channel_heartbeat_age(std::string_view adapter);
// Empties the table (the supervisor's stop of every adapter).
void clear_adapter_heartbeats();

// {"status", "detail", "detail_code", "error"}.
nlohmann::json whatsapp_channel_status(bool numbers_allowed, bool paired);

// One platform's live check: given its heartbeat age, its token (none when it does not count) and the
// shared client; answers the channel status object and never fails.
using PlatformCheck = std::function<Task<nlohmann::json>(std::pair<HeartbeatAge, std::int64_t> age,
                                                          std::optional<std::string> token, HttpClient client)>;

// What the check reads of the channel settings, registered at start-up; a member left empty reads as
// nothing stored (and an unverified check for a platform). The configuration gives the Telegram token
// when it holds one as a string.
struct ChannelStatusSources {
  std::function<Task<Result<std::optional<std::string>>>()> telegram_token;
  std::function<Task<Result<std::map<std::string, std::string>>>()> channel_env;
  // The WhatsApp pairing's own snapshot when empty.
  std::function<bool()> whatsapp_paired;
  PlatformCheck telegram;
  PlatformCheck discord;
  PlatformCheck slack;
  // Ages the stored answer; the real clocks when empty.
  std::shared_ptr<const Clock> clock{};
};
void register_channel_status_sources(ChannelStatusSources sources);

[[nodiscard]] Task<Result<nlohmann::json>> messaging_channel_status();

// Tests clear the stored answer.
void reset_channel_status_for_testing();

}  // namespace tavrin::channels::status
