#include "auth/sign_in_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/timing_overrides.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace tavrin::auth {
namespace {


constexpr TimingMember<SignInTimings> kMembers[] = {
    {"sign_in_maintenance_pause_ms", &SignInTimings::maintenance_pause},
    {"sign_in_exchange_timeout_ms", &SignInTimings::exchange_timeout},
    {"sign_out_request_timeout_ms", &SignInTimings::logout_timeout},
    {"browser_opener_wait_ms", &SignInTimings::opener_wait},
    {"loopback_callback_deadline_ms", &SignInTimings::loopback_deadline},
    {"loopback_head_read_ms", &SignInTimings::loopback_head},
    {"loopback_reply_write_ms", &SignInTimings::loopback_reply},
    {"chatgpt_await_login_ms", &SignInTimings::chatgpt_await},
    {"loopback_bind_retry_ms", &SignInTimings::bind_retry_pause},
    {"codex_client_timeout_ms", &SignInTimings::codex_client_timeout},
};

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_sign_in_timing(std::string_view member) {
  return lists_timing(kMembers, member);
}

SignInTimings sign_in_timings(const TimingOverrides& overrides) {
  return overrides.shortened<SignInTimings>(kMembers);
}


Result<std::string> checked_auth_origin(std::string url) {
  constexpr std::string_view kRefused = "Sign-in origins must use https";
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("https://")) return url;
  if (!lower.starts_with("http://")) return fail(std::string(kRefused));
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail(std::string(kRefused));
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!is_loopback_host(host)) return fail(std::string(kRefused));
  return url;
}

Status open_url_in_browser(const std::string& url, std::chrono::milliseconds wait) {
  if (url.empty() || url.front() == '-') return fail("invalid target to open");
  const std::vector<std::string> command = platform::opener_command(url);
  platform::ProcessOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::null;
  options.breakaway = true;
  TAVRIN_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::spawn_process(options));
  // A browser that stays in the foreground is running, so opened; only a refusal ends it early.
  auto exit_code = child.wait_for(wait);
  if (exit_code && *exit_code != 0) return fail("the opener exited with status " + std::to_string(*exit_code));
  return {};
}

std::vector<std::pair<std::string, std::string>> form_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    pairs.emplace_back(form_decode_lenient(field.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode_lenient(field.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace tavrin::auth
