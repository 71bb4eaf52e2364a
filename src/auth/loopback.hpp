// The one-shot loopback listener of an OAuth redirect: it waits for the first request that is a valid
// callback of this wait (GET on the redirect path, exactly one Host header equal to the redirect's
// host and port, the expected state, a code or an error), answers it and ends; everything else gets a
// 400 and the wait goes on. Connections from another account of the machine are closed unread. At most
// 32 connections are served at once (a 33rd pushes out the oldest one that has sent nothing, else the
// oldest one still sending its head), each head
// must arrive within 3 s and fit 8192 bytes, and the whole wait ends after 300 s (both from the sign-in
// timings).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {

inline constexpr std::string_view kRefusedCallbackText = "Authorization was cancelled or denied. Connect again to retry.";
inline constexpr std::size_t kMaxCallbackHead = 8192;
inline constexpr std::size_t kMaxCallbackHandlers = 32;

struct LoopbackListenerState;

// A TCP listener already bound and listening; closed when the last copy goes.
struct LoopbackListener {
  std::shared_ptr<LoopbackListenerState> state;
  std::uint16_t port = 0;
};

// Binds `address:port` (port 0: any free one); the listener accepts on a strand of `executor`'s pool.
[[nodiscard]] Result<LoopbackListener> bind_loopback_listener(const Executor& executor, std::string_view address,
                                                              std::uint16_t port);

// The code of a failure to bind [::1] because another program holds that port.
inline constexpr std::string_view kLoopbackPortHeldCode = "loopback_port_held";
// For a redirect to `localhost`, which a browser may resolve to 127.0.0.1 or to ::1: binds 127.0.0.1:port
// (port 0: any free one) and [::1] on the same port, so that no other program can take the redirect on the
// address left free. A [::1] port held elsewhere fails with kLoopbackPortHeldCode and names the port; a machine
// without IPv6 loopback gets 127.0.0.1 alone.
[[nodiscard]] Result<LoopbackListener> bind_localhost_listener(const Executor& executor, std::uint16_t port);

struct CallbackAuthorized {
  std::string code;
};
struct CallbackRefused {};
struct NotACallback {};
using CallbackOutcome = std::variant<CallbackAuthorized, CallbackRefused, NotACallback>;

// The judgement of one request head (terminator included) for this redirect URI and state.
CallbackOutcome parse_callback_request(std::string_view head, std::string_view redirect_uri,
                                       std::string_view expected_state);

// The authorization code, or "Invalid OAuth redirect URI", "Timed out waiting for browser sign-in",
// "Authorization callback failed" or the refusal text. The listener is closed when this returns or is
// cancelled.
// The waits are `timings`' loopback ones.
[[nodiscard]] Task<Result<std::string>> serve_loopback_callback(
    LoopbackListener listener, std::string redirect_uri, std::string expected_state,
    const SignInTimings& timings = program_auth_services().timings);

}  // namespace tavrin::auth
