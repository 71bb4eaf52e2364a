#include "accounts/personal_credential.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "core/json.hpp"
#include "platform/account_context.hpp"

namespace tavrin::accounts {
namespace {

using nlohmann::json;

// Member names in declared order, with whether a missing one is allowed.
struct Member {
  std::string_view name;
  bool optional;
};
constexpr Member kProfile[] = {{"user", false}, {"verified_at", false}, {"cloud", true}};
constexpr Member kCredentials[] = {{"key", false},          {"session_id", false},       {"refresh_token", false},
                                   {"revocation_handle", false}, {"rotation_pending", false}, {"key_lost", true}};

// The members of an object or array record by name; null where absent. Fails on a missing required one.
template <std::size_t N>
Result<std::array<const json*, N>> members(const json& record, const Member (&names)[N]) {
  std::array<const json*, N> out{};
  if (record.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = record.find(std::string(names[i].name));
      if (it != record.end()) out[i] = &*it;
    }
  } else if (record.is_array()) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!names[i].optional) required = i + 1;
    }
    if (record.size() < required || record.size() > N) return fail("stored credential has the wrong shape");
    for (std::size_t i = 0; i < record.size(); ++i) out[i] = &record[i];
  } else {
    return fail("stored credential is not a record");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (out[i] != nullptr && out[i]->is_null() && names[i].optional) out[i] = nullptr;
    if (out[i] == nullptr && !names[i].optional) return fail("stored credential lacks a member");
  }
  return out;
}

bool is_record(const json* value) { return value != nullptr && (value->is_object() || value->is_array()); }

}  // namespace

Result<std::string> personal_cloud_account() {
  if (!is_credential_owner()) return fail("The main Tavrin app must be running for managed cloud access");
  TAVRIN_ASSIGN_OR_RETURN(auto id, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(auto stored, read_current_user());
  if (!stored || *stored != id) return fail("Sign in before accessing personal data");
  return id;
}

Result<StoredCredential> parse_stored_credential(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail("stored credential is not JSON");
  TAVRIN_ASSIGN_OR_RETURN(auto profile, members(*parsed, kProfile));
  if (!is_record(profile[0])) return fail("stored credential has no account");
  if (!profile[1]->is_number_unsigned()) return fail("stored credential has no verification time");
  StoredCredential out;
  if (profile[2] == nullptr) return out;
  TAVRIN_ASSIGN_OR_RETURN(auto cloud, members(*profile[2], kCredentials));
  if (!is_record(cloud[0]) || !cloud[1]->is_string() || !cloud[2]->is_string() || !cloud[3]->is_string() ||
      !cloud[4]->is_boolean() || (cloud[5] != nullptr && !cloud[5]->is_boolean())) {
    return fail("stored cloud credential is malformed");
  }
  out.enrolled = true;
  out.key_lost = cloud[5] != nullptr && cloud[5]->get<bool>();
  return out;
}

std::mutex& sign_out_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace tavrin::accounts
