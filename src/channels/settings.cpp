#include "channels/settings.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <yaml-cpp/yaml.h>

#include "core/text.hpp"
#include "database/app/secret_store.hpp"

namespace tavrin::channels {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// A plain scalar that the YAML core schema reads as a number.
bool number_text(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  auto all = [](std::string_view digits, auto is_digit) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
  };
  if (s.starts_with("0x")) return all(s.substr(2), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (s.starts_with("0o")) return all(s.substr(2), [](unsigned char c) { return c >= '0' && c <= '7'; });
  // Digits with at most one point and an optional exponent.
  const std::size_t exponent = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = s.substr(exponent + 1);
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    if (!all(power, [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
  }
  const std::size_t point = mantissa.find('.');
  std::string whole(mantissa.substr(0, point));
  if (point != std::string_view::npos) whole += mantissa.substr(point + 1);
  return all(whole, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A string scalar: quoted or tagged as a string, or any other scalar whose text is no null, boolean or
// number (a tag of another kind is looked through).
std::optional<std::string> string_of(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& s = node.Scalar();
  if (node.Tag() == "!" || node.Tag() == kStrTag) return s;
  for (std::string_view word : {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"}) {
    if (s == word) return std::nullopt;
  }
  if (number_text(s)) return std::nullopt;
  return s;
}

// The mapping member `key` of `node`; an undefined node when `node` is no mapping or lacks it.
YAML::Node member(const YAML::Node& node, const char* key) {
  if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& entry : node) {
    if (auto name = string_of(entry.first); name && *name == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

ChannelEnv parse_channels_env(std::string_view text) {
  ChannelEnv env;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_space(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    env.insert_or_assign(std::string(trim_unicode_space(line.substr(0, equals))),
                         std::string(trim_unicode_space(line.substr(equals + 1))));
  }
  return env;
}

Task<Result<ChannelEnv>> read_channels_env(const database::app::SecretStore& store) {
  Task<Result<std::optional<std::string>>> reading = store.read_secret(std::string(kChannelsEnvSecret));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> text, co_await std::move(reading));
  co_return parse_channels_env(text.value_or(""));
}

Task<Result<ChannelEnv>> load_channels_env() {
  Task<Result<database::app::AppSecretStore>> opening = database::app::open_secrets_database();
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store, co_await std::move(opening));
  co_return co_await read_channels_env(store);
}

Result<std::optional<std::string>> telegram_token_from_config(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to parse stored channel config: ") + e.what());
  }
  return string_of(member(member(member(root, "platforms"), "telegram"), "token"));
}

Task<Result<std::optional<std::string>>> read_telegram_token(const database::app::SecretStore& store) {
  Task<Result<std::optional<std::string>>> reading = store.read_secret(std::string(kChannelsConfigSecret));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> text, co_await std::move(reading));
  if (!text) co_return std::optional<std::string>{};
  co_return telegram_token_from_config(*text);
}

Task<Result<std::optional<std::string>>> load_telegram_token() {
  Task<Result<database::app::AppSecretStore>> opening = database::app::open_secrets_database();
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store, co_await std::move(opening));
  co_return co_await read_telegram_token(store);
}

}  // namespace tavrin::channels
