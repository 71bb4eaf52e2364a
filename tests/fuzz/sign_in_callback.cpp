// The two ways a sign-in comes back. The first byte picks one.
// - The one-shot loopback listener's request head, cut as the listener reads it (up to the blank line,
//   at most 8192 bytes, UTF-8 only), judged against one of a few redirect URIs, or against a redirect
//   URI that is part of the input. Only a GET to the redirect's path and host with the expected state
//   and a non-empty code is authorised.
// - The ai.tavrin:// callback link handed to the program on its command line, checked against an attempt
//   with a fixed state. A link read as a callback is one the launch recognises as one, and an authorised
//   one carries a non-empty code.
#include <array>
#include <variant>

#include "auth/deep_link.hpp"
#include "auth/loopback.hpp"
#include "auth/oauth.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"

namespace auth = tavrin::auth;

namespace {

constexpr std::string_view kState = "desktop:tavrin:0123456789abcdef";

// The head as the listener hands it on, or nothing when it would answer 400 without looking.
std::optional<std::string_view> as_read(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, end + 4);
  if (head.size() > auth::kMaxCallbackHead || !tavrin::is_valid_utf8(head)) return std::nullopt;
  return head;
}

void judge_head(std::string_view head, std::string_view redirect) {
  const auto outcome = auth::parse_callback_request(head, redirect, kState);
  if (const auto* authorized = std::get_if<auth::CallbackAuthorized>(&outcome)) {
    FUZZ_CHECK(!authorized->code.empty());
    // The request line is split on white space, so some may come before the method.
    FUZZ_CHECK(tavrin::trim_unicode_space(head).starts_with("GET"));
  }
}

}  // namespace

TAVRIN_FUZZ_TARGET(sign_in_callback) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input = tavrin::fuzz::as_text(data + 1, size - 1);
  static constexpr std::array<std::string_view, 4> kRedirects = {
      "http://127.0.0.1:1455/auth/callback", "http://localhost:1455/auth/callback", "http://[::1]:8080/cb/",
      "https://Example.test/a/./b/../oauth"};
  switch (mode % 3) {
    case 0: {
      if (const auto head = as_read(input)) judge_head(*head, kRedirects[(mode / 3) % kRedirects.size()]);
      break;
    }
    case 1: {
      const auto [redirect, rest] = tavrin::fuzz::split_once(input, "\n");
      if (const auto head = as_read(rest)) judge_head(*head, redirect);
      break;
    }
    default: {
      const auth::ExpectedAttempt attempt{
          .state = std::string(kState),
          .provider = (mode / 3) % 2 ? auth::OAuthProvider::microsoft : auth::OAuthProvider::google};
      const bool recognised = auth::is_sign_in_callback_url(input);
      for (const bool with_attempt : {false, true}) {
        const auto parsed =
            auth::parse_sign_in_callback(input, with_attempt ? std::optional(attempt) : std::nullopt);
        if (!parsed || !*parsed) continue;
        FUZZ_CHECK(recognised && with_attempt);
        FUZZ_CHECK(!(*parsed)->value.empty());
      }
      break;
    }
  }
  return 0;
}
