#include "channels/status/integrations.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "channels/common.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "web/fetch.hpp"

namespace tavrin::channels::status {
namespace {

using nlohmann::json;

constexpr std::uint64_t kProbeBodyLimit = 65536;
constexpr auto kProbeTimeout = std::chrono::seconds(3);

struct ProbeLabels {
  std::string name;  // "Telegram"
  std::string api;   // "Telegram API"
};

json entry(std::string_view status, json detail, std::string_view code, json error) {
  json out = json::object();
  out["status"] = status;
  out["detail"] = std::move(detail);
  out["detail_code"] = code;
  out["error"] = std::move(error);
  return out;
}

json timed_out() { return entry("timed_out", nullptr, "probe_timed_out", nullptr); }

std::string redacted(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10)) {
    text.replace(at, token.size(), "[redacted]");
  }
  return text;
}

// The first `count` Unicode scalar values of `text`.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    std::size_t length = 1;
    if (!decode_utf8_at(text, at, length)) length = 1;
    at += length;
  }
  return std::string(text.substr(0, at));
}

json verified(const std::string& identity, std::pair<HeartbeatAge, std::int64_t> age) {
  const std::string age_text = heartbeat_age_text(age.second);
  json args = {{"identity", identity}};
  json out;
  switch (age.first) {
    case HeartbeatAge::fresh:
      out = entry("connected", identity + "; adapter last seen " + age_text + " ago", "integration_live_verified", nullptr);
      break;
    case HeartbeatAge::stale:
      out = entry("configured_unverified", identity + "; adapter heartbeat is " + age_text + " old", "adapter_stale",
                  "adapter heartbeat is " + age_text + " old");
      break;
    case HeartbeatAge::ahead:
      out = entry("configured_unverified", identity + "; adapter heartbeat is " + age_text + " in the future",
                  "adapter_future_skew", "adapter heartbeat timestamp is " + age_text + " in the future");
      break;
    case HeartbeatAge::never:
      out = entry("connected", identity + "; the messaging adapter has not reported yet",
                  "integration_verified_adapter_unknown", nullptr);
      out["detail_args"] = std::move(args);
      return out;
  }
  args["age"] = age_text;
  out["detail_args"] = std::move(args);
  return out;
}

enum class Verdict { verified, rejected, unexpected };

// What one platform makes of a reply: the verdict, the identity when verified, the reason when rejected.
struct Judgement {
  Verdict verdict = Verdict::unexpected;
  std::string identity;
  std::string reason;
};
using Judge = Judgement (*)(int status, const json& reply);

Task<json> probe(ProbeLabels labels, std::pair<HeartbeatAge, std::int64_t> age, std::optional<std::string> token,
                 HttpClient client, HttpClientRequest request, Judge judge) {
  if (!token || trim_unicode_space(*token).empty()) {
    co_return entry("disconnected", nullptr, "integration_disconnected", nullptr);
  }
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  auto opened = co_await client.open(std::move(request));
  if (!opened) {
    // A connection not made in time is a time-out too, not a failed check.
    if (opened.error().code() == "timeout" || opened.error().code() == "connect_timeout") co_return timed_out();
    // The cause alone: the request's context names its address, and a Telegram address holds the token.
    co_return entry("configured_unverified", labels.name + " is configured, but the live check failed.",
                    "configured_unverified",
                    labels.name + " request failed: " + redacted(opened.error().message(), *token));
  }
  const int status = opened->status();
  auto body = co_await web::read_body_limited(*opened, kProbeBodyLimit);
  std::string text;
  json reply;
  if (!body) {
    const std::string& error = body.error().what();
    if (error.starts_with("response exceeds ")) {
      co_return entry("configured_unverified", labels.api + " response exceeded the 64 KiB status limit.",
                      "configured_unverified", labels.api + " response exceeded the 64 KiB limit");
    }
    if (error.starts_with("body read timed out: ")) co_return timed_out();
    text = "failed to read response body: " + error;
  } else {
    text = lossy_utf8(*body);
    reply = tavrin::parse_json_or_discarded(*body);
    if (reply.is_discarded()) reply = nullptr;
  }
  const Judgement judgement = body ? judge(status, reply) : Judgement{};
  if (judgement.verdict == Verdict::verified) co_return verified(judgement.identity, age);
  if (judgement.verdict == Verdict::rejected) {
    co_return entry("error", labels.name + " rejected the configured credentials.", "integration_auth_rejected",
                    labels.api + ": " + redacted(judgement.reason, *token));
  }
  co_return entry("configured_unverified", labels.api + " is configured, but the live check could not be verified.",
                  "configured_unverified",
                  labels.api + " returned HTTP " + std::to_string(status) + ": " +
                      first_characters(redacted(text, *token), 200));
}

bool success(int status) { return status >= 200 && status <= 299; }

Judgement judge_telegram(int status, const json& reply) {
  if (success(status) && json_true_at(reply, "ok")) {
    const json result = reply.is_object() && reply.contains("result") ? reply["result"] : json();
    auto name = json_string_at(result, "username");
    return {Verdict::verified, name ? "@" + *name : "Telegram bot", {}};
  }
  if (status == 401 || status == 403)
    return {Verdict::rejected, {}, json_string_at(reply, "description").value_or("Telegram rejected the bot token")};
  return {};
}

Judgement judge_discord(int status, const json& reply) {
  if (success(status)) return {Verdict::verified, json_string_at(reply, "username").value_or("Discord bot"), {}};
  if (status == 401 || status == 403)
    return {Verdict::rejected, {}, json_string_at(reply, "message").value_or("Discord rejected the bot token")};
  return {};
}

Judgement judge_slack(int status, const json& reply) {
  if (success(status) && json_true_at(reply, "ok")) {
    return {Verdict::verified,
            json_string_at(reply, "user").value_or("Slack bot") + " in " +
                json_string_at(reply, "team").value_or("Slack workspace"),
            {}};
  }
  const auto error = json_string_at(reply, "error");
  for (std::string_view refused : {"not_authed", "invalid_auth", "token_revoked", "token_expired", "missing_scope",
                                   "account_inactive"}) {
    if (error == refused) return {Verdict::rejected, {}, *error};
  }
  return {};
}

json setup_state(bool connected, std::optional<std::string> detail, bool configured) {
  if (!connected) return json{{"status", "disconnected"}, {"detail", nullptr}, {"configured", false}};
  return json{{"status", "connected"}, {"detail", *detail}, {"configured", configured}};
}

nlohmann::ordered_json ordered_state(const json& state, std::optional<bool> files_read = std::nullopt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = state["status"];
  out["detail"] = state["detail"];
  out["configured"] = state["configured"];
  if (files_read) out["files_read"] = *files_read;
  return out;
}

}  // namespace

std::string heartbeat_age_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

Task<json> probe_telegram(std::pair<HeartbeatAge, std::int64_t> age, std::optional<std::string> token, HttpClient client) {
  HttpClientRequest request("GET", telegram_api_base() + "/bot" + url_path_escaped(token.value_or("")) + "/getMe");
  ProbeLabels labels{"Telegram", "Telegram API"};
  co_return co_await probe(std::move(labels), age, std::move(token), std::move(client), std::move(request),
                           judge_telegram);
}

Task<json> probe_discord(std::pair<HeartbeatAge, std::int64_t> age, std::optional<std::string> token, HttpClient client) {
  HttpClientRequest request("GET", discord_api_base() + "/api/v10/users/@me");
  request.set_header("Authorization", "Bot " + token.value_or(""), HeaderValue::sensitive);
  ProbeLabels labels{"Discord", "Discord API"};
  co_return co_await probe(std::move(labels), age, std::move(token), std::move(client), std::move(request),
                           judge_discord);
}

Task<json> probe_slack(std::pair<HeartbeatAge, std::int64_t> age, std::optional<std::string> token, HttpClient client) {
  HttpClientRequest request("POST", slack_api_base() + "/api/auth.test");
  request.set_header("Authorization", "Bearer " + token.value_or(""), HeaderValue::sensitive);
  ProbeLabels labels{"Slack", "Slack auth.test"};
  co_return co_await probe(std::move(labels), age, std::move(token), std::move(client), std::move(request),
                           judge_slack);
}

Task<Result<nlohmann::ordered_json>> check_channel_integrations_status(const ChannelSettings& settings,
                                                                      SetupSummarySources sources) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelEnv env, co_await load_channels_env(settings));
  auto config = co_await load_channels_config(settings);
  auto has = [&](const char* key) { return env.contains(key); };
  auto filled = [&](const char* key) { return has(key) && !trim_unicode_space(env.at(key)).empty(); };

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const bool discord = has("DISCORD_BOT_TOKEN") && (has("DISCORD_ALLOWED_USERS") || has("DISCORD_ALLOWED_ROLES"));
  const bool discord_configured = filled("DISCORD_BOT_TOKEN") && allow_list_has_entry(env, "DISCORD_ALLOWED_USERS");
  out["discord"] = ordered_state(setup_state(discord, "Bot token configured", discord_configured));
  const bool slack = has("SLACK_BOT_TOKEN") && has("SLACK_APP_TOKEN") && has("SLACK_ALLOWED_USERS");
  const bool slack_configured =
      filled("SLACK_BOT_TOKEN") && filled("SLACK_APP_TOKEN") && allow_list_has_entry(env, "SLACK_ALLOWED_USERS");
  out["slack"] = ordered_state(setup_state(slack, "Socket Mode configured", slack_configured), sources.slack_files_read);
  bool telegram = false;
  bool telegram_configured = false;
  if (config) {
    auto token = telegram_config_token(*config);
    telegram = token && !token->empty();
    telegram_configured = telegram_home_target_from_config(*config).has_value();
  }
  out["telegram"] = ordered_state(setup_state(telegram, "Configured", telegram_configured));

  const inbound::WhatsAppPairingState& pairing = sources.whatsapp_pairing;
  std::optional<std::string> detail;
  if (pairing.paired) {
    detail = "Paired";
  } else if (pairing.error) {
    detail = *pairing.error;
  } else if (filled("WHATSAPP_ALLOWED_NUMBERS")) {
    detail = "Waiting for pairing";
  }
  nlohmann::ordered_json whatsapp = nlohmann::ordered_json::object();
  whatsapp["status"] = pairing.paired ? "connected" : "disconnected";
  whatsapp["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  // A linked session is what the adapter needs to start serving; being connected right now is not.
  whatsapp["configured"] = whatsapp_enabled_in_env(env) && pairing.session_present;
  out["whatsapp"] = std::move(whatsapp);
  co_return out;
}

}  // namespace tavrin::channels::status
