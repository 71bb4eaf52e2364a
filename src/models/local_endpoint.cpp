#include "models/local_endpoint.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "local_tls/local_tls.hpp"
#include "models/chat_models.hpp"
#include "models/install/sources.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::models {
namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

struct EndpointTable {
  std::mutex mutex;
  std::map<LocalServerRole, LocalServerPort> entries;
};

EndpointTable& endpoint_table() {
  static EndpointTable table;
  return table;
}

std::string origin_of(const LocalServerPort& endpoint) {
  return fmt::format("{}://127.0.0.1:{}", endpoint.plain_http ? "http" : "https", endpoint.port);
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

std::string_view local_server_role_name(LocalServerRole role) {
  switch (role) {
    case LocalServerRole::chat:
      return "chat";
    case LocalServerRole::embed:
      return "embed";
    case LocalServerRole::asr:
      return "asr";
  }
  return "chat";
}

std::uint16_t env_port(std::string_view name, std::uint16_t fallback) {
  const std::string variable(name);
  const char* raw = std::getenv(variable.c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return fallback;
  std::uint16_t port = 0;
  if (parse_port(trim_unicode_space(raw), port)) return port;
  print_stderr_line(fmt::format("[sre] {}=\"{}\" is not a valid port number; falling back to {}", name, raw, fallback));
  return fallback;
}

LocalServerPort local_server_port(LocalServerRole role) {
  {
    EndpointTable& table = endpoint_table();
    std::lock_guard lock(table.mutex);
    if (auto it = table.entries.find(role); it != table.entries.end()) return it->second;
  }
  switch (role) {
    case LocalServerRole::chat:
      return {env_port("TAVRIN_CHAT_PORT", 41101), false};
    case LocalServerRole::embed:
      return {env_port("TAVRIN_EMBED_PORT", 41102), false};
    case LocalServerRole::asr:
      return {env_port("TAVRIN_ASR_PORT", 41104), false};
  }
  return {};
}

std::uint16_t local_server_port_number(LocalServerRole role) { return local_server_port(role).port; }

std::string local_server_origin(LocalServerRole role) { return origin_of(local_server_port(role)); }

void record_local_endpoint(LocalServerRole role, std::uint16_t port) {
  record_local_server_port(role, LocalServerPort{port, false});
}

void record_local_server_port(LocalServerRole role, std::optional<LocalServerPort> port) {
  EndpointTable& table = endpoint_table();
  std::lock_guard lock(table.mutex);
  if (port) {
    table.entries[role] = *port;
  } else {
    table.entries.erase(role);
  }
}

const std::string& local_api_key() {
  static const std::string key = [] {
    auto bytes = random_bytes(32);
    if (!bytes) fatal("OS randomness unavailable");
    return hex_encode(*bytes);
  }();
  return key;
}

std::optional<std::string> local_server_api_key(std::string_view origin) {
  EndpointTable& table = endpoint_table();
  std::lock_guard lock(table.mutex);
  for (const auto& [role, endpoint] : table.entries) {
    // The key never goes out in the clear: a plain-HTTP entry (a test's fake) gets none.
    if (!endpoint.plain_http && origin_of(endpoint) == origin) return local_api_key();
  }
  return std::nullopt;
}

const HttpClient& local_http_client() {
  static const HttpClient client = [] {
    auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
    if (!config) fatal("Local TLS trust anchor");
    config->https_only = false;  // tests reach plain-HTTP fakes through the same client
    config->proxy = ProxyMode::none;
    config->follow_redirects = false;
    config->min_tls = TlsVersion::v1_2;
    config->total_timeout = std::chrono::seconds(300);
    // The local authority is the only trust anchor: a server on a local port signed by the extra CA file's
    // authority would be handed the API key.
    config->environment = HttpEnvironment{};
    config->environment_addresses = false;
    auto built = HttpClient::create(std::move(*config));
    if (!built) fatal("local HTTP client");
    return std::move(*built);
  }();
  return client;
}

std::optional<std::filesystem::path> llama_runtime_dir() {
  auto root = platform::app_data_root();
  if (!root) return std::nullopt;
  return *root / "llama";
}

std::optional<std::filesystem::path> llama_server_path() {
  auto dir = llama_runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / kLlamaServerFileName;
}

std::string pinned_runtime_archive_digest() { return install::install_sources().llama_archive.sha256; }

bool runtime_receipt_matches(const std::filesystem::path& runtime_dir, std::string_view expected_digest) {
  auto text = read_state_file(runtime_dir / kRuntimeReceiptFileName, 4096);
  if (!text || !is_valid_utf8(*text)) return false;
  std::string_view trimmed = trim_unicode_space(*text);
  return trimmed.size() == 64 && trimmed == expected_digest;
}

std::optional<std::string> verify_runtime_binary(const std::filesystem::path& program, std::string_view expected_digest) {
  auto managed = llama_server_path();
  // Only the managed runtime is held to its receipt; a program elsewhere is the user's own choice.
  if (!managed || program.lexically_normal() != managed->lexically_normal()) return std::nullopt;
  if (program.has_parent_path() && runtime_receipt_matches(program.parent_path(), expected_digest)) {
    return std::nullopt;
  }
  return std::string(kRuntimeReinstallMessage);
}

}  // namespace tavrin::models
