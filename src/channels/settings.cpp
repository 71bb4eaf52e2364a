#include "channels/settings.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>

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

// A chat id written as a YAML number: its decimal text.
std::optional<std::string> integer_text(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() == "!" || node.Tag() == kStrTag) return std::nullopt;
  std::string_view s = node.Scalar();
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  std::string out = s.front() == '-' ? "-" : "";
  const std::size_t first = digits.find_first_not_of('0');
  out += first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
  return out == "-0" ? "0" : out;
}

bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A plain scalar that the core schema would not read as a string.
bool reads_as_other_kind(const std::string& text) {
  YAML::Node plain(text);
  plain.SetTag("?");
  return !string_of(plain).has_value();
}

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emit_node(out, entry.first);
        out << YAML::Value;
        emit_node(out, entry.second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "?") {
        out << node.Scalar();
      } else if (tag.empty() || tag == "!" || tag == kStrTag) {
        // A string stays a string: quoted when its plain form would read as a number, boolean or null.
        if (reads_as_other_kind(node.Scalar())) out << YAML::DoubleQuoted;
        out << node.Scalar();
      } else {
        out << YAML::VerbatimTag(tag) << node.Scalar();
      }
      return;
    }
    default:
      out << YAML::Null;
      return;
  }
}

YAML::Node plain_scalar(std::string text) {
  YAML::Node node(std::move(text));
  node.SetTag("?");
  return node;
}

YAML::Node string_scalar(std::string text) {
  YAML::Node node(std::move(text));
  node.SetTag("!");
  return node;
}

Task<Result<std::shared_ptr<const database::app::SecretStore>>> open_store_of(database::app::AppDatabaseSource database) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppSecretStore store,
                             database::app::secret_store_on(database::app::database_from(database)));
  co_return std::make_shared<const database::app::AppSecretStore>(std::move(store));
}

}  // namespace

std::shared_ptr<ChannelSettings> profile_channel_settings(database::app::AppDatabaseSource database) {
  auto settings = std::make_shared<ChannelSettings>();
  settings->open_store = [database = std::move(database)]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
    return open_store_of(database);
  };
  return settings;
}

std::shared_ptr<ChannelSettings> channel_settings_on(std::shared_ptr<const database::app::SecretStore> store) {
  auto settings = std::make_shared<ChannelSettings>();
  settings->open_store = [store]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> { co_return store; };
  return settings;
}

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

Task<Result<std::optional<std::string>>> load_telegram_token(std::shared_ptr<const ChannelSettings> settings) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto store, co_await settings->open_store());
  co_return co_await read_telegram_token(*store);
}

Task<Result<ChannelEnv>> load_channels_env(std::shared_ptr<const ChannelSettings> settings) {
  co_return co_await load_channels_env(*settings);
}

Task<Result<ChannelEnv>> load_channels_env(const ChannelSettings& settings) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto store, co_await settings.open_store());
  co_return co_await read_channels_env(*store);
}

std::string merge_channels_env(std::string_view stored, const std::vector<ChannelEnvChange>& changes) {
  std::map<std::string, std::optional<std::string>> pending;
  for (const ChannelEnvChange& change : changes) pending.insert_or_assign(change.key, change.value);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < stored.size()) {
    std::size_t end = stored.find('\n', at);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = stored.size();
    std::string_view line = stored.substr(at, end - at);
    at = end + 1;
    // A CR belongs to the line end only before an LF; a last line's own CR is kept as stored.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view look = trim_unicode_space(line);
    const std::size_t equals = look.find('=');
    if (look.empty() || look.front() == '#' || equals == std::string_view::npos) {
      lines.emplace_back(line);
      continue;
    }
    auto change = pending.find(std::string(trim_unicode_space(look.substr(0, equals))));
    if (change == pending.end()) {
      lines.emplace_back(line);
      continue;
    }
    if (change->second) lines.push_back(change->first + "=" + *change->second);
    pending.erase(change);
  }
  std::vector<std::string> added;
  for (const auto& [key, value] : pending) {
    if (value) added.push_back(key + "=" + *value);
  }
  std::sort(added.begin(), added.end());
  lines.insert(lines.end(), added.begin(), added.end());
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Task<Status> save_channels_env(const ChannelSettings& settings, std::vector<ChannelEnvChange> changes) {
  for (const ChannelEnvChange& change : changes) {
    if (has_line_break(change.key) || (change.value && has_line_break(*change.value))) co_return fail(std::string(kSettingsLineBreak));
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(auto store, co_await settings.open_store());
  AsyncMutex::Lock held = co_await settings.env_lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> stored, co_await store->read_secret(std::string(kChannelsEnvSecret)));
  const std::string text = merge_channels_env(stored.value_or(""), changes);
  Status written;
  if (text.empty()) {
    written = co_await store->remove_secret(std::string(kChannelsEnvSecret));
  } else {
    written = co_await store->set_secret(std::string(kChannelsEnvSecret), text + "\n");
  }
  // Only a save that landed changes what the adapters run on: counting a failed one would restart them.
  if (written) settings.saves->fetch_add(1);
  co_return written;
}

Result<ChannelsConfig> parse_channels_config(std::string_view yaml_text) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    if (!root.IsDefined() || root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
    return ChannelsConfig{std::move(root)};
  } catch (const std::exception& e) {
    return fail(std::string("Failed to parse stored channel config: ") + e.what());
  }
}

Task<Result<ChannelsConfig>> read_channels_config(const database::app::SecretStore& store) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> text, co_await store.read_secret(std::string(kChannelsConfigSecret)));
  if (!text) co_return ChannelsConfig{YAML::Node(YAML::NodeType::Map)};
  co_return parse_channels_config(*text);
}

Task<Result<ChannelsConfig>> load_channels_config(const ChannelSettings& settings) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto store, co_await settings.open_store());
  co_return co_await read_channels_config(*store);
}

std::optional<std::string> telegram_config_token(const ChannelsConfig& config) {
  auto token = string_of(member(member(member(config.root, "platforms"), "telegram"), "token"));
  if (!token) return std::nullopt;
  return std::string(trim_unicode_space(*token));
}

std::optional<std::string> telegram_config_home_chat(const ChannelsConfig& config) {
  const YAML::Node chat = member(member(member(member(config.root, "platforms"), "telegram"), "home_channel"), "chat_id");
  if (auto text = string_of(chat)) return std::string(trim_unicode_space(*text));
  return integer_text(chat);
}

std::optional<TelegramHomeTarget> telegram_home_target_from_config(const ChannelsConfig& config) {
  auto token = telegram_config_token(config);
  auto chat = telegram_config_home_chat(config);
  if (!token || !chat || token->empty() || chat->empty()) return std::nullopt;
  return TelegramHomeTarget{std::move(*token), std::move(*chat)};
}

Result<std::string> render_channels_config(const ChannelsConfig& config) {
  try {
    YAML::Emitter out;
    emit_node(out, config.root);
    if (!out.good()) return fail("Failed to render channel config: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return fail(std::string("Failed to render channel config: ") + e.what());
  }
}

Task<Status> write_telegram_channel_block(const ChannelSettings& settings, std::string token, std::string chat_id) {
  YAML::Node home(YAML::NodeType::Map);
  home["platform"] = string_scalar("telegram");
  home["chat_id"] = string_scalar(std::move(chat_id));
  home["name"] = string_scalar("Tavrin");
  YAML::Node block(YAML::NodeType::Map);
  block["enabled"] = plain_scalar("true");
  block["token"] = string_scalar(std::move(token));
  block["home_channel"] = home;

  TAVRIN_CO_ASSIGN_OR_RETURN(auto store, co_await settings.open_store());
  AsyncMutex::Lock held = co_await settings.config_lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(ChannelsConfig config, co_await read_channels_config(*store));
  std::string text;
  try {
    if (!config.root.IsMap()) config.root = YAML::Node(YAML::NodeType::Map);
    YAML::Node platforms;
    bool found = false;
    for (auto entry : config.root) {
      if (auto name = string_of(entry.first); name && *name == "platforms") {
        if (!entry.second.IsMap()) entry.second = YAML::Node(YAML::NodeType::Map);
        platforms = entry.second;
        found = true;
        break;
      }
    }
    if (!found) {
      config.root["platforms"] = YAML::Node(YAML::NodeType::Map);
      platforms = config.root["platforms"];
    }
    bool replaced = false;
    for (auto entry : platforms) {
      if (auto name = string_of(entry.first); name && *name == "telegram") {
        entry.second = block;
        replaced = true;
        break;
      }
    }
    if (!replaced) platforms["telegram"] = block;
  } catch (const std::exception& e) {
    co_return fail(std::string("Failed to render channel config: ") + e.what());
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(text, render_channels_config(config));
  Status written = co_await store->set_secret(std::string(kChannelsConfigSecret), std::move(text));
  if (written) settings.saves->fetch_add(1);
  co_return written;
}

std::vector<std::string> split_allow_list(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view piece = trim_unicode_space(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool allow_list_has_entry(const ChannelEnv& env, const std::string& key) {
  auto it = env.find(key);
  return it != env.end() && !split_allow_list(it->second).empty();
}

bool env_allow_list_names(const ChannelEnv& env, const std::string& key, std::string_view name) {
  auto it = env.find(key);
  if (it == env.end()) return false;
  for (const std::string& allowed : split_allow_list(it->second)) {
    if (allowed == name) return true;
  }
  return false;
}

bool env_value_is(const ChannelEnv& env, const std::string& key, std::string_view value) {
  auto it = env.find(key);
  return it != env.end() && it->second == value;
}

bool whatsapp_enabled_in_env(const ChannelEnv& env) {
  auto value = [&](const char* key) -> std::string_view {
    auto it = env.find(key);
    return it == env.end() ? std::string_view() : trim_unicode_space(it->second);
  };
  if (value("WHATSAPP_ENABLED") != "true") return false;
  if (value("WHATSAPP_MODE") == "bot") return !split_allow_list(value("WHATSAPP_ALLOWED_NUMBERS")).empty();
  return true;
}

}  // namespace tavrin::channels
