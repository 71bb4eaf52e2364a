// The messaging channels' state in two forms: the live probes of the three bot platforms (the service's
// identity method with the stored token, limited to 3 seconds and 64 KiB, joined with the adapter's
// heartbeat), and the offline setup summary of `check_channel_integrations_status`.
//
//   nlohmann::json entry = co_await probe_telegram(heartbeats.age("telegram", clock), token, client);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "channels/inbound/whatsapp_pairing.hpp"
#include "channels/settings.hpp"
#include "channels/status/channel_status.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::status {

// 59 -> "59s", 60 -> "1m", 3599 -> "59m", 86399 -> "23h", 90000 -> "1d"; negative counts as 0.
std::string heartbeat_age_text(std::int64_t seconds);

// {"detail", "detail_args"?, "detail_code", "error", "status"}; never fail. A blank or missing token is
// "disconnected" without a request; the token never appears in an entry.
[[nodiscard]] Task<nlohmann::json> probe_telegram(std::pair<HeartbeatAge, std::int64_t> age,
                                                  std::optional<std::string> token, HttpClient client);
[[nodiscard]] Task<nlohmann::json> probe_discord(std::pair<HeartbeatAge, std::int64_t> age,
                                                 std::optional<std::string> token, HttpClient client);
[[nodiscard]] Task<nlohmann::json> probe_slack(std::pair<HeartbeatAge, std::int64_t> age,
                                               std::optional<std::string> token, HttpClient client);

// What the setup summary reads besides the stored settings.
struct SetupSummarySources {
  // Slack's file access: granted, refused, or unknown (none, the key left out).
  std::optional<bool> slack_files_read{};
  // The WhatsApp pairing's snapshot; by default not paired and no session.
  inbound::WhatsAppPairingState whatsapp_pairing{};
};

// {"discord", "slack", "telegram", "whatsapp"}, each {"status", "detail", "configured", "files_read"?};
// fails only when `channels.env` cannot be read. It tells what is stored, not whether an adapter runs: the
// live check of the status report says that.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> check_channel_integrations_status(const ChannelSettings& settings,
                                                                                     SetupSummarySources sources = {});

}  // namespace tavrin::channels::status
