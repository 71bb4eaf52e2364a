#include "channels/inbound/whatsapp_config.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::channels::inbound {
namespace {

std::optional<std::string_view> trimmed_value(const ChannelEnv& env, std::string_view key) {
  auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  return trim_unicode_space(it->second);
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

nlohmann::ordered_json whatsapp_settings_json(const WhatsAppSettings& settings) {
  nlohmann::ordered_json out;
  out["mode"] = settings.mode;
  out["allowed"] = settings.allowed;
  return out;
}

void RecentOutgoingIds::remember(std::string id) {
  std::lock_guard lock(mutex_);
  if (ids_.size() >= kCapacity) ids_.pop_front();
  ids_.push_back(std::move(id));
}

bool RecentOutgoingIds::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

std::vector<std::string> RecentOutgoingIds::ids() const {
  std::lock_guard lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

WhatsAppMode whatsapp_mode_from_env(const ChannelEnv& env) {
  auto mode = trimmed_value(env, kWhatsAppModeKey);
  return mode && *mode == "bot" ? WhatsAppMode::bot : WhatsAppMode::self_chat;
}

bool whatsapp_enabled_in_env(const ChannelEnv& env) {
  if (env.empty()) return false;
  auto enabled_value = trimmed_value(env, kWhatsAppEnabledKey);
  const bool enabled = enabled_value && *enabled_value == "true";
  if (whatsapp_mode_from_env(env) != WhatsAppMode::bot) return enabled;
  auto allowed = env.find(std::string(kWhatsAppAllowedKey));
  if (!enabled || allowed == env.end()) return false;
  for (std::string_view piece : split_commas(allowed->second)) {
    if (!trim_unicode_space(piece).empty()) return true;
  }
  return false;
}

std::string whatsapp_reduced_number(std::string_view address) {
  std::size_t cut = address.find_first_of("@:");
  std::string_view head = address.substr(0, cut);
  std::string digits;
  for (char c : head) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

WhatsAppSettings whatsapp_settings_from_env(const ChannelEnv& env) {
  WhatsAppSettings settings{.mode = whatsapp_mode_from_env(env) == WhatsAppMode::bot ? "bot" : "self-chat",
                            .allowed = {}};
  auto allowed = env.find(std::string(kWhatsAppAllowedKey));
  if (allowed == env.end()) return settings;
  for (std::string_view piece : split_commas(allowed->second)) {
    std::string digits = whatsapp_reduced_number(piece);
    if (!digits.empty()) settings.allowed.push_back(std::move(digits));
  }
  return settings;
}

std::vector<std::string> whatsapp_allowed_entries(const ChannelEnv& env) {
  std::vector<std::string> entries;
  auto allowed = env.find(std::string(kWhatsAppAllowedKey));
  if (allowed == env.end()) return entries;
  for (std::string_view piece : split_commas(allowed->second)) entries.emplace_back(trim_unicode_space(piece));
  return entries;
}

bool whatsapp_number_matches(std::string_view address, const std::vector<std::string>& entries) {
  const std::string reduced = whatsapp_reduced_number(address);
  if (reduced.empty()) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return whatsapp_reduced_number(entry) == reduced; });
}

bool whatsapp_sender_allowed(std::string_view primary, const std::optional<std::string>& alternate,
                             const std::vector<std::string>& entries) {
  if (whatsapp_number_matches(primary, entries)) return true;
  return alternate && whatsapp_number_matches(*alternate, entries);
}

std::optional<std::string> whatsapp_sender_alt(const nlohmann::json* metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("senderAlt");
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string WhatsAppAddress::bare_user() const { return user.substr(0, user.find(':')); }

std::optional<WhatsAppAddress> parse_whatsapp_address(std::string_view text) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return std::nullopt;
  std::string_view server = text.substr(at + 1);
  if (server.find('@') != std::string_view::npos) return std::nullopt;
  return WhatsAppAddress{std::string(text.substr(0, at)), std::string(server)};
}

bool whatsapp_is_own_chat(const WhatsAppMessageFacts& facts) {
  auto chat = parse_whatsapp_address(facts.chat);
  if (!chat) return false;
  for (const auto& own : {facts.own_phone, facts.own_lid}) {
    if (!own) continue;
    auto mine = parse_whatsapp_address(*own);
    if (mine && mine->bare_user() == chat->bare_user() && mine->server == chat->server) return true;
  }
  return false;
}

bool whatsapp_message_acceptable(const WhatsAppMessageFacts& facts, bool self_chat_mode,
                                 const RecentOutgoingIds& recent) {
  auto chat = parse_whatsapp_address(facts.chat);
  if (facts.is_group || (chat && chat->server == kGroupServer)) return false;
  if (chat && chat->server == kNewsletterServer) return false;
  if (chat && chat->server == kBroadcastServer && chat->user == "status") return false;
  if (!self_chat_mode) return !facts.from_me;
  if (!facts.from_me || !whatsapp_is_own_chat(facts)) return false;
  if (recent.contains(facts.id)) return false;
  std::string_view body = trim_unicode_space(facts.body);
  return !body.starts_with(kRobotPrefix);
}

}  // namespace tavrin::channels::inbound
