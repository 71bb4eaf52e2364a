#include "models/routing/chatgpt_token.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;

// The identity provider's claim object that carries the ChatGPT account id.
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

std::mutex g_source_mutex;
std::optional<CodexTokenSource> g_source_registered;
std::optional<CodexTokenSource> g_source_override;

AsyncMutex& codex_refresh_lock() {
  static AsyncMutex lock;
  return lock;
}

std::uint64_t wall_clock_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool still_valid(const CodexAuth& auth, std::uint64_t now) { return auth.expires_at > now + kCodexTokenMarginSeconds; }

std::string form_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void register_codex_token_source(CodexTokenSource source) {
  if (!source.now_seconds) source.now_seconds = wall_clock_seconds;
  std::lock_guard lock(g_source_mutex);
  g_source_registered = std::move(source);
}

std::optional<std::string> account_id_from_id_token(std::string_view id_token) {
  auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = id_token.substr(first + 1);
  auto payload_text = rest.substr(0, rest.find('.'));
  if (payload_text.find('=') != std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(payload_text);
  if (!payload) return std::nullopt;
  auto claims = parse_json_strict(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return std::nullopt;
  if (auto claim = claims->find(kAuthClaim); claim != claims->end() && claim->is_object()) {
    if (auto id = claim->find("chatgpt_account_id"); id != claim->end()) {
      if (id->is_string()) return id->get<std::string>();
      return std::nullopt;
    }
  }
  if (auto id = claims->find("chatgpt_account_id"); id != claims->end() && id->is_string()) {
    return id->get<std::string>();
  }
  return std::nullopt;
}

Result<CodexAuth> build_refreshed_codex_auth(std::string_view reply_body, const std::string& previous_refresh_token,
                                             std::uint64_t now_seconds) {
  TAVRIN_ASSIGN_OR_RETURN(json reply, parse_json_strict(reply_body));
  if (!reply.is_object()) return fail("invalid type: expected a token response object");
  auto text = [&](const char* name, bool required) -> Result<std::string> {
    auto it = reply.find(name);
    if (it == reply.end()) {
      if (required) return fail(std::string("missing field `") + name + "`");
      return std::string();
    }
    if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
    return it->get<std::string>();
  };
  CodexAuth auth;
  TAVRIN_ASSIGN_OR_RETURN(auth.access_token, text("access_token", true));
  TAVRIN_ASSIGN_OR_RETURN(std::string refresh, text("refresh_token", false));
  TAVRIN_ASSIGN_OR_RETURN(std::string id_token, text("id_token", false));
  std::uint64_t expires_in = 0;
  if (auto it = reply.find("expires_in"); it != reply.end()) {
    if (!it->is_number_unsigned()) return fail("invalid type for `expires_in`: expected an unsigned integer");
    expires_in = it->get<std::uint64_t>();
  }
  auth.refresh_token = refresh.empty() ? previous_refresh_token : refresh;
  auth.expires_at = now_seconds + (expires_in == 0 ? kCodexDefaultLifetimeSeconds : expires_in);
  if (!id_token.empty()) auth.account_id = account_id_from_id_token(id_token).value_or("");
  return auth;
}

Task<Result<CodexAuth>> resolve_codex_token() {
  CodexTokenSource source;
  {
    std::lock_guard lock(g_source_mutex);
    if (g_source_override) {
      source = *g_source_override;
    } else if (g_source_registered) {
      source = *g_source_registered;
    } else {
      co_return fail("not signed in to ChatGPT");
    }
  }
  co_return co_await resolve_codex_token(source);
}

void set_codex_token_source_for_testing(std::optional<CodexTokenSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source_override = std::move(source);
}

Task<Result<CodexAuth>> resolve_codex_token(const CodexTokenSource& source) {
  auto loaded = co_await source.load();
  if (!loaded) co_return loaded;
  if (still_valid(*loaded, source.now_seconds())) co_return loaded;

  // Held across the second load, the refresh and the save, so that waiters find the new credential.
  AsyncMutex::Lock held = co_await codex_refresh_lock().lock();
  auto current = co_await source.load();
  if (!current) co_return current;
  if (still_valid(*current, source.now_seconds())) co_return current;
  if (current->refresh_token.empty()) co_return fail("ChatGPT sign-in expired — reconnect in Settings");

  auto client = codex_http_client();
  if (!client) co_return fail("token refresh: " + client.error().what());
  HttpClientRequest request("POST", source.token_url);
  request.set_header("Accept", "application/json");
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = "grant_type=refresh_token&refresh_token=" + form_escape(current->refresh_token) +
                 "&client_id=" + form_escape(source.client_id);
  auto response = co_await client->open(std::move(request));
  if (!response) co_return fail("token refresh: " + response.error().what());
  if (response->status() < 200 || response->status() > 299) {
    co_return fail(fmt::format("ChatGPT token refresh failed (HTTP {:03}) — reconnect in Settings", response->status()));
  }
  auto body = co_await response->read_all();
  if (!body) co_return fail("refresh parse: " + body.error().what());
  auto refreshed = build_refreshed_codex_auth(*body, current->refresh_token, source.now_seconds());
  if (!refreshed) co_return fail("refresh parse: " + refreshed.error().what());
  if (refreshed->account_id.empty()) refreshed->account_id = current->account_id;

  auto saved = co_await source.save(*refreshed);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return refreshed;
}

}  // namespace tavrin::models::routing
