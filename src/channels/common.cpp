#include "channels/common.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tavrin::channels {
namespace {

std::string base_from(std::string_view variable, std::string_view fallback) {
  const char* set = std::getenv(std::string(variable).c_str());
  std::string base = set && *set ? std::string(set) : std::string(fallback);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::string telegram_api_base() { return base_from(kTelegramBaseVariable, "https://api.telegram.org"); }
std::string slack_api_base() { return base_from(kSlackBaseVariable, "https://slack.com"); }
std::string discord_api_base() { return base_from(kDiscordBaseVariable, "https://discord.com"); }

std::optional<std::string> json_string_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool json_true_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found && found->is_boolean() && found->get<bool>();
}

bool json_false_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found && found->is_boolean() && !found->get<bool>();
}

}  // namespace tavrin::channels
