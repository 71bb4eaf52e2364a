// What the sign-in flows share: their long waits in one record (so tests never wait real seconds),
// the check that a configured sign-in or token origin may carry codes and tokens, the browser opener,
// and the form decoding of a redirect's query.
//
// The program uses the default waits, shortened by the start-up's timing overrides (auth/services.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"

namespace tavrin::auth {

struct SignInTimings {
  std::chrono::milliseconds maintenance_pause{std::chrono::seconds(15)};  // "sign_in_maintenance_pause_ms"
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(45)};   // "sign_in_exchange_timeout_ms"
  std::chrono::milliseconds logout_timeout{std::chrono::seconds(5)};      // "sign_out_request_timeout_ms"
  std::chrono::milliseconds opener_wait{std::chrono::seconds(5)};         // "browser_opener_wait_ms"
  std::chrono::milliseconds loopback_deadline{std::chrono::seconds(300)}; // "loopback_callback_deadline_ms"
  std::chrono::milliseconds loopback_head{std::chrono::seconds(3)};       // "loopback_head_read_ms"
  std::chrono::milliseconds loopback_reply{std::chrono::seconds(1)};      // "loopback_reply_write_ms"
  std::chrono::milliseconds chatgpt_await{std::chrono::seconds(300)};     // "chatgpt_await_login_ms"
  std::chrono::milliseconds bind_retry_pause{100};                       // "loopback_bind_retry_ms"
  std::chrono::milliseconds codex_client_timeout{std::chrono::seconds(30)};  // "codex_client_timeout_ms"
  // Waits out the loopback callback's deadline: a timer. A test ends it at once instead.
  std::function<Task<void>(std::chrono::milliseconds)> loopback_deadline_wait = [](std::chrono::milliseconds limit) {
    return sleep_for(limit);
  };
};

// The defaults, shortened where `overrides` names a member.
SignInTimings sign_in_timings(const TimingOverrides& overrides);
bool is_sign_in_timing(std::string_view member);

// Opens a URL in the user's browser. Failure means the browser did not open.
using BrowserOpener = std::function<Status(const std::string& url)>;

// The URL itself when it is https, or http to a loopback host (127.0.0.0/8, ::1, localhost); refused
// otherwise, so that a setting cannot send codes or refresh tokens in clear.
[[nodiscard]] Result<std::string> checked_auth_origin(std::string url);

// Starts the opener (platform::opener_program()) detached, with no shell, and waits for it at most
// `wait`: an exit other than 0 fails, still running counts as opened.
[[nodiscard]] Status open_url_in_browser(const std::string& url, std::chrono::milliseconds wait);

// application/x-www-form-urlencoded pairs as browsers read them: '+' is a space, %XX escapes are
// decoded, malformed escapes stay as written, empty fields are skipped.
std::vector<std::pair<std::string, std::string>> form_query_pairs(std::string_view query);

}  // namespace tavrin::auth
