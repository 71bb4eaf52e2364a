// The one-shot loopback listener of a managed connection's OAuth authorization: it binds 127.0.0.1 on
// the port the provider's client setup asks for, names the redirect URI, reads one callback request at a
// time (3 s, 8192 bytes), checks it strictly against the redirect URI and the expected state, refuses
// every other request with a plain-text page and keeps waiting; the flow answers the valid one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/managed_providers.hpp"

namespace tavrin::integrations::managed {

struct CallbackRedirect {
  std::string host;  // written into the redirect URI: "127.0.0.1" or "localhost"
  std::string path;
  std::uint16_t port = 0;  // 0: any free one
};
CallbackRedirect callback_redirect_for(const OAuthClientSetup& setup);

struct CallbackTimings {
  std::chrono::milliseconds read{3000};
  std::chrono::milliseconds write{2000};
};

inline constexpr std::string_view kRefusedCallbackPage = "Invalid authorization callback.";
inline constexpr std::string_view kDeniedCallbackPage = "Authorization was cancelled or denied. Return to Tavrin.";
inline constexpr std::string_view kFailedCallbackPage = "Authorization failed. Return to Tavrin and connect again.";
inline constexpr std::string_view kReceivedCallbackPage = "Authorization received. Return to Tavrin to finish connecting.";

// The whole answer: head lines ended by CR LF, then the body.
std::string callback_reply_page(bool success, std::string_view body);

// The callback URL resolved against the redirect URI, or nothing when the request head is not a valid
// callback of this redirect and state.
std::optional<std::string> validate_oauth_callback(std::string_view head, std::string_view redirect_uri,
                                                   std::string_view expected_state);

// The browser connection that carried the valid callback; closed when dropped.
class CallbackConnection {
 public:
  struct Impl;
  CallbackConnection(std::string url, std::unique_ptr<Impl> impl);
  CallbackConnection(CallbackConnection&&) noexcept;
  ~CallbackConnection();
  const std::string& url() const { return url_; }
  // Writes the page within the write limit; a failure or time-out is absorbed.
  Task<void> reply(bool success, std::string_view body);

 private:
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

class OAuthCallbackListener {
 public:
  struct Impl;
  // Binds on the caller's executor; the failure is the flow's text.
  [[nodiscard]] static Task<Result<std::unique_ptr<OAuthCallbackListener>>> open(OAuthClientSetup setup,
                                                                                 CallbackTimings timings = {});
  explicit OAuthCallbackListener(std::unique_ptr<Impl> impl);
  ~OAuthCallbackListener();
  const std::string& redirect_uri() const;
  // Until one connection passes validation; only an accept failure ends it.
  [[nodiscard]] Task<Result<CallbackConnection>> wait_for_callback(std::string expected_state);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::integrations::managed
