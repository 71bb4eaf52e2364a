// The stored personal credential record (secret `auth.tavrin`): the signed-in account, when sign-in
// last verified it, and this device's enrolment in the maker cloud (device key, server-side session,
// refresh token, revocation handle and two state flags). Also `Tokens`, the maker API's session answer.
// JSON is compact, members in declared order; readers take any order, skip unknown members, refuse
// repeated ones, and accept the array form of Profile and Credentials.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/personal/key.hpp"
#include "auth/personal/user.hpp"
#include "core/error.hpp"

namespace tavrin::auth::personal {

inline constexpr std::string_view kSignInRequiredText =
    "personal_sign_in_required: Sign in to resume automations and cloud access.";
inline constexpr std::string_view kCannotSaveCloudSession = "Cannot save cloud session";

// A UUID as 16 bytes; read from any standard textual form, written lower-case hyphenated.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool is_nil() const noexcept;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The enrolled cloud credential. Dropping it wipes its secrets.
struct Credentials {
  Key key;
  Uuid session_id;
  std::string refresh_token;
  std::string revocation_handle;
  bool rotation_pending = false;
  bool key_lost = false;

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials();
};

struct Profile {
  User user;
  std::uint64_t verified_at = 0;
  std::optional<Credentials> cloud;
};

// The maker API's session answer, read only.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::uint64_t expires_at = 0;
  Uuid session_id;
  Uuid user_id;
  std::optional<std::string> revocation_handle;

  ~Tokens();
  Tokens() = default;
  Tokens(const Tokens&) = default;
  Tokens(Tokens&&) noexcept = default;
  Tokens& operator=(const Tokens&) = default;
  Tokens& operator=(Tokens&&) noexcept = default;
};

// The compact JSON text, or "Cannot save cloud session".
[[nodiscard]] Result<std::string> serialize_personal_credential(const Profile& profile);
// A read failure carries no user text (and quotes nothing of the record); callers word it.
[[nodiscard]] Result<Profile> parse_stored_credential(std::string_view text);
[[nodiscard]] Result<Tokens> parse_session_tokens(std::string_view text);
// The session answer from a document already parsed, for a caller that reads more of it.
[[nodiscard]] Result<Tokens> read_session_tokens(const nlohmann::ordered_json& value);

}  // namespace tavrin::auth::personal
