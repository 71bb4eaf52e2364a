// The recent chat errors the user may send feedback about: at most the 128 newest of this process, each
// kept with the account it happened under, its message already redacted by whoever recorded it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/personal_credential.hpp"

namespace tavrin::status {

inline constexpr std::size_t kMaxSupportErrors = 128;

struct SupportErrorRecord {
  std::string thread_id;
  std::string occurred_at;
  std::string message;
  std::string code;
  auth::personal::Uuid error_id;
  bool truncated = false;

  bool operator==(const SupportErrorRecord&) const = default;
};

// Keeps the record under the signed-in account; nothing when nobody is signed in. The oldest record
// goes once 128 are kept.
void record_support_error(SupportErrorRecord record);

// A copy of the oldest record of the signed-in account with that thread and error id.
std::optional<SupportErrorRecord> find_recent_support_error(std::string_view thread_id,
                                                            const auth::personal::Uuid& error_id);

}  // namespace tavrin::status
