#include "codex/custom_mcp_import.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include <yaml-cpp/yaml.h>

#include "codex/custom_mcp_rules.hpp"
#include "core/log.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/app/settings.hpp"

namespace tavrin::codex {

namespace {
namespace custom_mcp_import_impl {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// A scalar written without quotes and without a tag is typed by its text (the YAML core schema).
bool plain(const YAML::Node& node) { return node.Tag() == "?"; }
bool tagged(const YAML::Node& node) { return node.Tag() != "?" && node.Tag() != "!"; }

bool null_text(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_text(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The decimal text of a core-schema number, or none.
std::optional<std::string> number_text(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto integer = [&](int base, std::string_view digits) -> std::optional<std::string> {
    if (digits.empty()) return std::nullopt;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return (negative && value != 0 ? "-" : "") + std::to_string(value);
  };
  if (body.starts_with("0x")) return s.front() == '0' ? integer(16, body.substr(2)) : std::nullopt;
  if (body.starts_with("0o")) return s.front() == '0' ? integer(8, body.substr(2)) : std::nullopt;
  if (!body.empty() && std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return integer(10, body);
  }
  // A float: digits with one point and an optional exponent.
  bool digit = false, point = false, exponent = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digit && !exponent) {
      exponent = true;
      digit = false;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(value)) return std::nullopt;
  char buffer[64];
  auto [out, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) return std::nullopt;
  return std::string(buffer, out);
}

// A string scalar: quoted, tagged as a string, or plain text that is no null, boolean or number.
// Other tags are looked through.
std::optional<std::string> string_of(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& s = node.Scalar();
  if (node.Tag() == "!" || node.Tag() == kStrTag) return s;
  if (null_text(s) || bool_text(s) || number_text(s)) return std::nullopt;
  return s;
}

std::optional<bool> boolean_of(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() == "!" || node.Tag() == kStrTag) return std::nullopt;
  return bool_text(node.Scalar());
}

// Strings unchanged, booleans and numbers as text; nulls, collections and tagged values have none.
std::optional<std::string> text_form(const YAML::Node& node) {
  if (!node.IsScalar() || tagged(node)) return std::nullopt;
  if (!plain(node)) return node.Scalar();
  const std::string& s = node.Scalar();
  if (null_text(s)) return std::nullopt;
  if (auto b = bool_text(s)) return *b ? "true" : "false";
  if (auto n = number_text(s)) return n;
  return s;
}

// The name inside a value that is exactly "${NAME}".
std::optional<std::string> whole_placeholder(std::string_view value) {
  if (value.size() < 4 || !value.starts_with("${") || !value.ends_with("}")) return std::nullopt;
  const std::string_view name = value.substr(2, value.size() - 3);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); })) {
    return std::nullopt;
  }
  return std::string(name);
}

CustomMcpServer server_from(std::string name, const YAML::Node& description) {
  CustomMcpServer server{.name = std::move(name)};
  auto field = [&](const char* key) -> YAML::Node {
    for (const auto& entry : description) {
      if (string_of(entry.first) == key) return entry.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  };
  if (auto url = field("url"); url.IsDefined()) server.url = string_of(url);
  server.transport = server.url ? CustomMcpTransport::Http : CustomMcpTransport::Stdio;
  if (auto command = field("command"); command.IsDefined()) server.command = string_of(command);
  if (auto cwd = field("cwd"); cwd.IsDefined()) server.cwd = string_of(cwd);
  if (auto enabled = field("enabled"); enabled.IsDefined()) server.enabled = boolean_of(enabled).value_or(true);

  if (auto headers = field("headers"); headers.IsMap()) {
    for (const auto& entry : headers) {
      auto key = string_of(entry.first);
      auto value = text_form(entry.second);
      if (!key || !value) continue;
      constexpr std::string_view kBearer = "Bearer ";
      if (!server.bearer_token_env && *key == "Authorization" && value->starts_with(kBearer)) {
        if (auto variable = whole_placeholder(std::string_view(*value).substr(kBearer.size()))) {
          server.bearer_token_env = std::move(*variable);
          continue;
        }
      }
      if (auto variable = whole_placeholder(*value)) {
        server.header_env_vars.push_back({*key, std::move(*variable)});
      } else {
        server.headers.push_back({*key, std::move(*value)});
      }
    }
  }
  if (auto args = field("args"); args.IsSequence()) {
    for (const auto& element : args) {
      if (auto text = text_form(element)) server.args.push_back(std::move(*text));
    }
  }
  if (auto env = field("env"); env.IsMap()) {
    for (const auto& entry : env) {
      auto key = string_of(entry.first);
      auto value = text_form(entry.second);
      if (!key || !value) continue;
      if (whole_placeholder(*value) == *key) {
        server.env_passthrough.push_back(*key);
      } else {
        server.env.push_back({*key, std::move(*value)});
      }
    }
  }
  return server;
}

}  // namespace custom_mcp_import_impl
}  // namespace

using namespace custom_mcp_import_impl;

std::vector<CustomMcpServer> parse_channel_config_servers(std::string_view yaml_text) {
  std::vector<CustomMcpServer> servers;
  try {
    const YAML::Node document = YAML::Load(std::string(yaml_text));
    if (!document.IsMap()) return servers;
    YAML::Node declared(YAML::NodeType::Undefined);
    for (const auto& entry : document) {
      if (string_of(entry.first) == "mcp_servers") declared = entry.second;
    }
    if (!declared.IsMap()) return servers;
    for (const auto& entry : declared) {
      auto name = string_of(entry.first);
      if (!name || *name == "tavrin" || *name == "tavrin-memory" || !entry.second.IsMap()) continue;
      servers.push_back(server_from(std::move(*name), entry.second));
    }
  } catch (const YAML::Exception&) {
    return {};
  }
  std::stable_sort(servers.begin(), servers.end(),
                   [](const CustomMcpServer& a, const CustomMcpServer& b) { return a.name < b.name; });
  // A mapping's keys are unique: a name the text repeats is one server, the last declaration of it
  // (as with a repeated `mcp_servers`), so the import never saves two servers under one name.
  std::vector<CustomMcpServer> unique;
  for (CustomMcpServer& server : servers) {
    if (!unique.empty() && unique.back().name == server.name) {
      unique.back() = std::move(server);
    } else {
      unique.push_back(std::move(server));
    }
  }
  return unique;
}

Task<Result<int>> import_channel_config_servers(ChannelImportSources sources) {
  // Checked before anything counts as done: without the lock the import could never merge, and a marker
  // written first would give the declared servers up for good.
  if (!sources.locks) co_return fail(std::string(kHostLocksMissingText));
  auto marker = co_await sources.read_marker();
  if (!marker) co_return std::unexpected(marker.error());
  if (marker->has_value()) co_return 0;
  auto config = co_await sources.store->read_secret(std::string(kChannelConfigSecret));
  if (!config) co_return std::unexpected(config.error());
  const std::vector<CustomMcpServer> parsed = parse_channel_config_servers(config->value_or(""));
  // Written first: from here the import counts as done, so a failing merge does not repeat at each start.
  if (Status written = co_await sources.write_marker(); !written) co_return std::unexpected(written.error());
  if (parsed.empty()) co_return 0;

  // Held from load to save, like every other change of the list, so a command racing the import keeps its change.
  AsyncMutex::Lock change = co_await sources.locks->custom_servers_change.lock();
  auto stored = co_await load_custom_mcp_servers(*sources.store);
  if (!stored) co_return std::unexpected(stored.error());
  std::set<std::string> names;
  for (const auto& server : *stored) names.insert(server.name);
  int added = 0;
  for (const auto& server : parsed) {
    if (names.contains(server.name)) continue;
    stored->push_back(server);
    ++added;
  }
  if (Status saved = co_await save_custom_mcp_servers(*sources.store, *stored); !saved) {
    co_return std::unexpected(saved.error());
  }
  co_return added;
}

Task<Result<int>> import_channel_config_servers(database::app::AppDatabase db, std::shared_ptr<CodexHostLocks> locks) {
  ChannelImportSources sources;
  sources.locks = std::move(locks);
  sources.read_marker = [db] { return database::app::get_setting(db, std::string(kChannelImportMarker)); };
  sources.write_marker = [db] { return database::app::set_setting(db, std::string(kChannelImportMarker), "1"); };
  sources.store = std::make_shared<const database::app::AppSecretStore>(db);
  co_return co_await import_channel_config_servers(std::move(sources));
}

Task<void> run_startup_server_import(Result<database::app::AppDatabase> database,
                                     std::shared_ptr<CodexHostLocks> locks, std::function<Task<void>()> then) {
  {
    auto db = std::move(database);
    if (!db) {
      print_stderr_line("codex: app database unavailable (" + db.error().what() + ")");
    } else {
      auto added = co_await import_channel_config_servers(std::move(*db), std::move(locks));
      if (!added) {
        print_stderr_line("codex: could not import custom MCP servers: " + added.error().what());
      } else if (*added > 0) {
        print_stderr_line("codex: imported " + std::to_string(*added) + " custom MCP server(s)");
      }
    }
  }
  co_await then();
}

}  // namespace tavrin::codex
