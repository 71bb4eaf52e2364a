#include "channels/telegram.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/service_request.hpp"
#include "channels/common.hpp"
#include "codex/unattended.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

// Pieces end before a UTF-8 continuation byte, so a character never spans two messages.
std::size_t piece_end(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? limit : cut;
}

std::string description_or(const json& reply, std::string fallback) {
  return json_string_at(reply, "description").value_or(std::move(fallback));
}

constexpr std::size_t kMaxTelegramAnswer = 1u << 20;

}  // namespace

Task<Result<json>> telegram_bot_api_request(std::string token, std::string method, std::optional<json> body,
                                            ChannelEndpoints endpoints) {
  auto client = HttpClient::create({.total_timeout = std::chrono::seconds(10), .environment = endpoints.http});
  if (!client) co_return fail("Could not initialize the secure connection");
  HttpClientRequest request(body ? "POST" : "GET", endpoints.telegram_api_base + "/bot" + url_path_escaped(token) + "/" + method);
  // The bot API's answers to these calls are a few hundred bytes.
  request.max_body = kMaxTelegramAnswer;
  if (body) {
    request.set_header("Content-Type", "application/json");
    request.body = body->dump();
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(auto reply, co_await tavrin::send_service_request_json(*client, std::move(request)));
  auto& [status, value] = reply;
  if (status >= 200 && status <= 299) co_return std::move(value);
  if (json_false_at(value, "ok")) co_return std::move(value);
  co_return fail("Telegram request failed (HTTP " + std::to_string(status) + ")");
}

std::vector<std::string> telegram_message_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  text = trim_unicode_space(text);
  while (!text.empty()) {
    const std::size_t end = piece_end(text, kTelegramPieceBytes);
    pieces.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return pieces;
}

Task<Status> send_telegram_message(std::string token, std::string chat_id, std::string text, ChannelEndpoints endpoints) {
  const std::vector<std::string> pieces = telegram_message_pieces(text);
  if (pieces.empty()) co_return fail("nothing to send");
  for (const std::string& piece : pieces) {
    json body = {{"chat_id", chat_id}, {"text", piece}};
    TAVRIN_CO_ASSIGN_OR_RETURN(json reply, co_await telegram_bot_api_request(token, "sendMessage", std::move(body), endpoints));
    if (!json_true_at(reply, "ok")) co_return fail("Telegram sendMessage failed: " + description_or(reply, "Unknown error"));
  }
  co_return Status{};
}

Task<Result<std::optional<TelegramHomeTarget>>> load_telegram_home_target(const ChannelSettings& settings) {
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelsConfig config, co_await load_channels_config(settings));
  co_return telegram_home_target_from_config(config);
}

Task<std::optional<TelegramHomeTarget>> telegram_home_target(const ChannelSettings& settings) {
  auto target = co_await load_telegram_home_target(settings);
  if (!target) co_return std::nullopt;
  co_return std::move(*target);
}

Task<Result<nlohmann::ordered_json>> read_telegram_config(const ChannelSettings& settings) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<TelegramHomeTarget> target, co_await load_telegram_home_target(settings));
  if (!target) co_return nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bot_token"] = target->bot_token;
  out["chat_id"] = target->chat_id;
  co_return out;
}

Task<Status> send_telegram_connected_notice(std::string bot_token, std::string chat_id, ChannelEndpoints endpoints) {
  json body = {{"chat_id", chat_id}, {"text", kTelegramConnectedNotice}};
  TAVRIN_CO_ASSIGN_OR_RETURN(json reply, co_await telegram_bot_api_request(bot_token, "sendMessage", std::move(body), endpoints));
  if (!json_true_at(reply, "ok")) co_return fail("Could not send connected notice: " + description_or(reply, "Unknown error"));
  co_return Status{};
}

Task<Result<nlohmann::ordered_json>> verify_telegram(std::string bot_token, std::string chat_id, ChannelEndpoints endpoints) {
  TAVRIN_CO_ASSIGN_OR_RETURN(json me, co_await telegram_bot_api_request(bot_token, "getMe", std::nullopt, endpoints));
  if (!json_true_at(me, "ok")) co_return fail("Bot token rejected: " + description_or(me, "Invalid bot token"));
  const json result = me.is_object() && me.contains("result") ? me["result"] : json();
  const std::string username = json_string_at(result, "username").value_or("");
  const std::string name = json_string_at(result, "first_name").value_or("Tavrin bot");
  json action = {{"action", "typing"}, {"chat_id", chat_id}};
  TAVRIN_CO_ASSIGN_OR_RETURN(json typing, co_await telegram_bot_api_request(bot_token, "sendChatAction", std::move(action), endpoints));
  if (!json_true_at(typing, "ok")) {
    co_return fail("Could not reach this chat: " + description_or(typing, "Unknown error") +
                   ". Make sure you have started a chat with @" + username + " first.");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bot_username"] = username;
  out["bot_name"] = name;
  co_return out;
}

Task<Status> write_telegram_config(const ChannelSettings& settings, std::string bot_token, std::string chat_id) {
  std::vector<ChannelEnvChange> changes = {{"TELEGRAM_ALLOWED_USERS", chat_id}, {"TELEGRAM_BOT_TOKEN", std::nullopt}};
  TAVRIN_CO_RETURN_IF_ERROR(co_await save_channels_env(settings, std::move(changes)));
  co_return co_await write_telegram_channel_block(settings, std::move(bot_token), std::move(chat_id));
}

void install_unattended_telegram(codex::UnattendedServices& services, std::shared_ptr<ChannelSettings> settings,
                                 ChannelEndpoints endpoints) {
  services.telegram_target = [settings]() -> Task<std::optional<codex::TelegramHomeTarget>> {
    std::optional<TelegramHomeTarget> target = co_await telegram_home_target(*settings);
    if (!target) co_return std::nullopt;
    co_return codex::TelegramHomeTarget{target->bot_token, target->chat_id};
  };
  services.send_telegram = [endpoints = std::move(endpoints)](codex::TelegramHomeTarget target, std::string text) {
    return send_telegram_message(std::move(target.bot_token), std::move(target.chat_id), std::move(text), endpoints);
  };
}

}  // namespace tavrin::channels
