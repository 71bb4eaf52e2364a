#include "channels/common.hpp"
#include "core/json.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tavrin::channels {
namespace {

void replace_from(std::string_view variable, std::string& base) {
  const char* set = std::getenv(std::string(variable).c_str());
  if (set && *set) base = set;
  while (base.ends_with('/')) base.pop_back();
}

}  // namespace

ChannelEndpoints channel_endpoints_from_environment(std::shared_ptr<ExtraCaFiles> ca_files) {
  ChannelEndpoints endpoints;
  replace_from(kTelegramBaseVariable, endpoints.telegram_api_base);
  replace_from(kSlackBaseVariable, endpoints.slack_api_base);
  replace_from(kDiscordBaseVariable, endpoints.discord_api_base);
  // The Gateway's address is used as given.
  if (const char* set = std::getenv(std::string(kDiscordGatewayVariable).c_str()); set && *set) {
    endpoints.discord_gateway_url = set;
  }
  endpoints.http = read_http_environment(std::move(ca_files));
  return endpoints;
}

std::string telegram_api_base() { return channel_endpoints_from_environment(nullptr).telegram_api_base; }
std::string slack_api_base() { return channel_endpoints_from_environment(nullptr).slack_api_base; }
std::string discord_api_base() { return channel_endpoints_from_environment(nullptr).discord_api_base; }

std::string url_path_escaped(std::string_view text) {
  static constexpr std::string_view kEscaped = " \"<>`{}";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || kEscaped.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> json_string_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = json_member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool json_true_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = json_member(value, key);
  return found && found->is_boolean() && found->get<bool>();
}

bool json_false_at(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = json_member(value, key);
  return found && found->is_boolean() && !found->get<bool>();
}

}  // namespace tavrin::channels
